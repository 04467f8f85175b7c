// A real Prometheus for tests: Debian's `prometheus` started as a child
// process on loopback, scraping the targets a test names every second or
// receiving remote-write requests, and asked over its HTTP query API what it
// holds. Also the reader of the packaged Grafana dashboard that hands its
// expressions to such a server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine_server.h"

namespace dorvane::testing {

// One endpoint Prometheus scrapes, as a job of its own.
struct ScrapeTarget {
  std::string address;  // host:port
  std::string scheme = "http";  // or "https"
  std::string metrics_path = "/metrics";
  // Basic auth when `username` is not empty.
  std::string username;
  std::string password;
  // https: the CA file that verifies the target's certificate (the system's
  // trust store when empty) and the name verified when it is not the host of
  // `address`.
  std::string ca_file;
  std::string server_name;
  // The job label; "target-<n>" (n counting the targets from 0) when empty.
  std::string job;
};

class PrometheusServer : public EngineServer {
 public:
  struct Options {
    std::vector<ScrapeTarget> targets;
    // A job "prometheus" that scrapes the server itself.
    bool scrape_self = false;
    // Accepts remote-write requests at remote_write_url()
    // (--web.enable-remote-write-receiver).
    bool remote_write_receiver = false;
    // The storage's out-of-order window in seconds
    // (storage.tsdb.out_of_order_time_window); 0 leaves it off, as Prometheus
    // does by default. With a window, a sample older than the newest sample
    // of any series less the window is answered 500 "too old sample";
    // without one, a sample more than an hour older is answered 400 "out of
    // bounds".
    int out_of_order_window_sec = 0;
    // Longest wait for the server to report ready.
    double ready_timeout_sec = 60.0;
  };

  // Whether `prometheus` is on the PATH and runs; unavailable() says why not
  // (empty when it does), for a test's skip message:
  //   if (!PrometheusServer::available()) GTEST_SKIP() << PrometheusServer::unavailable();
  static bool available();
  static std::string unavailable();

  // Writes the configuration, starts the server on a free loopback port with
  // its storage in a temporary directory and waits until /-/ready answers.
  // Throws std::runtime_error, with the tail of the server's log, when it
  // exits or is not ready in time.
  explicit PrometheusServer(Options options);

  // Through an instant query of the range `selector[<n>ms]`. Prometheus keeps
  // a plain NaN and hides stale markers: a series' samples end where it went
  // stale, and an instant query no longer finds it.
  StoredSamples raw_samples(const std::string& selector, std::int64_t start_ms, std::int64_t end_ms) const override;

  // Every scrape target as Prometheus sees it, one a line: job, scrape URL,
  // health and the last scrape's error (/api/v1/targets).
  std::string scrape_report() const;

  // The configuration file it runs with.
  std::string config_file() const { return dir().file("prometheus.yml"); }

 private:
  std::vector<std::string> arguments() const override;
  void prepare() override;

  Options options_;
};

// The text of a Prometheus configuration scraping `targets` (and itself at
// `self_address` when that is not empty) every second, with an out-of-order
// window of `out_of_order_window_sec` when that is not 0.
std::string prometheus_config(const std::vector<ScrapeTarget>& targets, const std::string& self_address,
                              int out_of_order_window_sec = 0);

// ---- the Grafana dashboard ----

// The dashboard the package installs, in this source tree.
std::string dashboard_file();

struct DashboardPanel {
  std::string title;
  std::string type;
  std::string row;                 // the title of the row it sits in ("" above the first row)
  std::vector<std::string> exprs;  // its targets' expressions, as written
};

// Every panel of a dashboard's JSON text that is not a row, in order; the
// panels of a collapsed row (held inside it) in their place. Throws
// std::runtime_error when the text is not a dashboard.
std::vector<DashboardPanel> dashboard_panels_of(std::string_view json);
std::vector<DashboardPanel> dashboard_panels(const std::string& path);

// An expression with Grafana's variables filled in: $instance and
// ${instance} by `instance`, $__rate_interval by 1m, $__interval by 15s.
std::string fill_dashboard_variables(std::string expr, const std::string& instance);

struct DashboardExpression {
  std::string panel;  // the panel's title
  std::string expr;   // with the variables filled in
};

// Every panel's every expression in the dashboard at `path`, ready to query
// for the agent at `instance` (its host:port).
std::vector<DashboardExpression> dashboard_expressions(const std::string& path, const std::string& instance);

// A series selector of a PromQL expression: the metric name and the text
// between its braces (empty without them).
struct PromqlSelector {
  std::string metric;
  std::string matchers;
};

// The selectors that name a metric in `expr`: every identifier that is not a
// function, an aggregation, a keyword, a label name (inside braces or in the
// lists of by, without, on, ignoring, group_left, group_right), a string, a
// number or a duration.
std::vector<PromqlSelector> promql_selectors(std::string_view expr);

}  // namespace dorvane::testing

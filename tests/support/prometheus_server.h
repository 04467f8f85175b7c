// A real Prometheus for tests: Debian's `prometheus` started as a child
// process on loopback, scraping the targets a test names every second, and
// asked over its HTTP query API what it collected. Also the reader of the
// packaged Grafana dashboard that hands its expressions to such a server.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "test_support.h"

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

// One element of a query's result: the series' labels (with `__name__` where
// the expression keeps it) and its value.
struct QueryRow {
  std::map<std::string, std::string> labels;
  double value = 0;
};
using QueryResult = std::vector<QueryRow>;

// `{__name__="up", instance="127.0.0.1:9100", job="target-0"} 1`, one row a line.
std::string describe(const QueryResult& result);
void PrintTo(const QueryRow& row, std::ostream* out);

class PrometheusServer {
 public:
  struct Options {
    std::vector<ScrapeTarget> targets;
    // A job "prometheus" that scrapes the server itself.
    bool scrape_self = false;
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
  // SIGTERM, then SIGKILL when it has not ended after a while; reaped.
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>", the instance label of the server's own series.
  std::string address() const;
  pid_t pid() const { return pid_; }

  // Evaluates `promql` now (/api/v1/query). An instant vector gives one row
  // per series, a scalar one row without labels. Throws std::runtime_error
  // with Prometheus's error for an expression it refuses, and for a range
  // vector or a string.
  QueryResult query(const std::string& promql) const;

  // Queries every 200 ms until `done` holds for the result or `timeout_sec`
  // have passed, and returns the last result either way: the caller asserts
  // on it.
  QueryResult wait_for(const std::string& promql, const std::function<bool(const QueryResult&)>& done,
                       double timeout_sec = 30.0) const;

  // Every scrape target as Prometheus sees it, one a line: job, scrape URL,
  // health and the last scrape's error (/api/v1/targets).
  std::string scrape_report() const;

  // The last `lines` lines of the server's own log.
  std::string log_tail(std::size_t lines = 30) const;
  // The configuration file it runs with.
  std::string config_file() const { return dir_.file("prometheus.yml"); }

 private:
  bool start(std::string& failure);
  void stop();

  TempDir dir_;
  Options options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The text of a Prometheus configuration scraping `targets` (and itself at
// `self_address` when that is not empty) every second.
std::string prometheus_config(const std::vector<ScrapeTarget>& targets, const std::string& self_address);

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

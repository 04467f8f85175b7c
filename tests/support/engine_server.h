// Real time-series engines for tests: an engine's program started as a child
// process on a free loopback port with its storage in a temporary directory,
// stopped and started again on both, and asked over its HTTP API (the query
// API the engines share, and each one's way to its raw samples) what it holds.
// PrometheusServer (prometheus_server.h) and VictoriaMetricsServer
// (victoria_metrics_server.h) are the engines.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/value.h"
#include "test_support.h"

namespace dorvane::testing {

// ---- HTTP ----

struct HttpRequest {
  std::string method = "GET";
  std::string target;  // the path and query
  std::vector<std::pair<std::string, std::string>> headers;  // besides Host and Connection
  std::string body;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

// One request to `host`:`port` on a connection of its own, closed after the
// answer. Throws boost::system::system_error when nothing can be reached
// there (connection refused when nothing listens) and when the whole
// exchange takes longer than `timeout_sec` (beast's timeout).
HttpAnswer http_exchange(const std::string& host, std::uint16_t port, const HttpRequest& request,
                         double timeout_sec = 10.0);
// The same to an http:// URL (host, optional port, path), which gives the
// request's target; throws std::invalid_argument for a URL of another form.
HttpAnswer http_exchange(const std::string& url, HttpRequest request);

std::string url_encoded(std::string_view text);

// ---- the engines' JSON answers ----

// The member `key` of an object; throws std::runtime_error naming `context`
// when there is none.
const Value& json_member(const Value& object, std::string_view key, const std::string& context);
// A string as it is, anything else as JSON.
std::string json_text(const Value& value);
// The number of a sample's value written as text ("1.5", "NaN", "+Inf").
double sample_value_of(const std::string& text, const std::string& context);

// ---- what an engine holds ----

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

// The stale marker of remote write, the NaN 0x7ff0000000000002: a series
// ended at its timestamp. Other NaNs are plain values.
double stale_marker();
bool is_stale_marker(double value);

// One sample: milliseconds since the Unix epoch and the value. Equal when the
// timestamps are and the values are, any two NaNs of the same kind (stale
// marker or plain) counting as equal.
struct SamplePoint {
  std::int64_t timestamp_ms = 0;
  double value = 0;
  friend bool operator==(const SamplePoint& a, const SamplePoint& b);
};
// `1797523532757: 1.5`, `1797523533757: stale`
void PrintTo(const SamplePoint& point, std::ostream* out);

// One series an engine stores: its labels (with `__name__`) and its raw
// samples, oldest first.
struct StoredSeries {
  std::map<std::string, std::string> labels;
  std::vector<SamplePoint> samples;
  friend bool operator==(const StoredSeries&, const StoredSeries&) = default;
};
// Series in the order of their labels.
using StoredSamples = std::vector<StoredSeries>;

// One series a line, its samples after its labels.
std::string describe(const StoredSamples& stored);
void PrintTo(const StoredSeries& series, std::ostream* out);

// Milliseconds since the Unix epoch now.
std::int64_t unix_ms_now();
// Milliseconds since the Unix epoch as the engines' APIs take a time, in
// seconds: 1797523532757 -> "1797523532.757".
std::string api_seconds(std::int64_t ms);

// ---- the engines ----

// A program the tests run: where it is and whether it runs.
struct InstalledProgram {
  std::string path;
  std::string unavailable;  // why it cannot be used, or ""
};
// Looks `name` up on the PATH and runs it with `version_flag`; `package` is the
// Debian package that scripts/setup installs it from, for the message.
InstalledProgram find_installed_program(const std::string& name, const std::string& version_flag,
                                        const std::string& package);

class EngineServer {
 public:
  // SIGTERM, then SIGKILL when it has not ended after a while; reaped.
  virtual ~EngineServer();
  EngineServer(const EngineServer&) = delete;
  EngineServer& operator=(const EngineServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>"
  std::string address() const;
  // The child's process id; -1 while it is stopped.
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // http://127.0.0.1:<port>/api/v1/write, the same after a restart.
  std::string remote_write_url() const;

  // Ends the engine as a service manager does (SIGTERM, SIGKILL after 10 s),
  // keeping its storage and its port for start(). Nothing when it is stopped.
  void stop();
  // Starts it again on the same port and storage and waits until it is
  // ready. Throws std::runtime_error, with the tail of its log, when it exits
  // (another process took the port meanwhile, say) or is not ready in time.
  // Nothing when it runs.
  void start();

  // Evaluates `promql` now (/api/v1/query). An instant vector gives one row
  // per series, a scalar one row without labels. Throws std::runtime_error
  // with the engine's error for an expression it refuses, and for a range
  // vector or a string.
  QueryResult query(const std::string& promql) const;

  // Queries every 200 ms until `done` holds for the result or `timeout_sec`
  // have passed, and returns the last result either way: the caller asserts
  // on it.
  QueryResult wait_for(const std::string& promql, const std::function<bool(const QueryResult&)>& done,
                       double timeout_sec = 30.0) const;

  // Every sample the engine stores of the series `selector` (a PromQL series
  // selector: `name{label="value"}`) with a timestamp from `start_ms` to
  // `end_ms`, both included: per series oldest first, as stored, nothing
  // merged or left out but what the engine itself hides (its own kind of NaN,
  // see each engine). Throws std::runtime_error with the engine's error.
  virtual StoredSamples raw_samples(const std::string& selector, std::int64_t start_ms, std::int64_t end_ms) const = 0;

  // Reads raw_samples every 200 ms until `done` holds or `timeout_sec` have
  // passed, and returns the last result either way.
  StoredSamples wait_for_samples(const std::string& selector, std::int64_t start_ms, std::int64_t end_ms,
                                 const std::function<bool(const StoredSamples&)>& done,
                                 double timeout_sec = 30.0) const;

  // The last `lines` lines of the engine's own log, over all its starts.
  std::string log_tail(std::size_t lines = 30) const;

 protected:
  // `name` is the program's name, in messages and the log file's name;
  // `ready_path` answers 200 once the engine serves.
  EngineServer(std::string name, std::string program, std::string ready_path, double ready_timeout_sec);

  // The first start, for the derived constructor's last step: on a free
  // port, another one when a process took it before the engine bound it.
  // Throws std::runtime_error as start() does.
  void start_on_free_port();

  // The command-line arguments after the program, for a start on port().
  virtual std::vector<std::string> arguments() const = 0;
  // Before each start, on port(): configuration files, say.
  virtual void prepare() {}
  // Before each read: what the engine holds but does not show yet made
  // searchable.
  virtual void make_visible() const {}

  // A GET on the engine; the answer whatever its status.
  HttpAnswer get(const std::string& target) const;
  // The "data" member of the API's JSON answer; throws with the engine's
  // own error for a request that failed.
  static Value api_data(const HttpAnswer& answer, const std::string& context);
  // The series of a range vector ("data" of a matrix result) that have
  // samples from `start_ms` to `end_ms`, both included, with those samples;
  // NaNs become `nan`.
  static StoredSamples stored_samples(const Value& data, std::int64_t start_ms, std::int64_t end_ms, double nan,
                                      const std::string& context);

  const TempDir& dir() const { return dir_; }
  const std::string& name() const { return name_; }

 private:
  bool launch(bool first, std::string& failure);

  TempDir dir_;
  std::string name_;
  std::string program_;
  std::string ready_path_;
  double ready_timeout_sec_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace dorvane::testing

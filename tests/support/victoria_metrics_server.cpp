#include "victoria_metrics_server.h"

#include <cstdlib>
#include <stdexcept>

#include "core/json.h"

namespace dorvane::testing {

namespace {

const InstalledProgram& victoria_metrics_program() {
  static const InstalledProgram program = find_installed_program("victoria-metrics", "-version", "victoria-metrics");
  return program;
}

}  // namespace

bool VictoriaMetricsServer::available() { return victoria_metrics_program().unavailable.empty(); }
std::string VictoriaMetricsServer::unavailable() { return victoria_metrics_program().unavailable; }

VictoriaMetricsServer::VictoriaMetricsServer() : VictoriaMetricsServer(Options{}) {}

VictoriaMetricsServer::VictoriaMetricsServer(Options options)
    : EngineServer("victoria-metrics", victoria_metrics_program().path, "/health", options.ready_timeout_sec) {
  if (!available()) throw std::runtime_error(unavailable());
  start_on_free_port();
}

std::vector<std::string> VictoriaMetricsServer::arguments() const {
  return {
      "-storageDataPath=" + dir().file("data"),
      "-httpListenAddr=" + address(),
      // Queries see up to now, not only up to 30 s ago.
      "-search.latencyOffset=0s",
      // Every query reads the storage, never an earlier answer.
      "-search.disableCache",
      // Every sample is kept, also two with one timestamp.
      "-dedup.minScrapeInterval=0s",
  };
}

void VictoriaMetricsServer::make_visible() const {
  // Received samples wait in memory for up to a second before queries see
  // them; this makes them searchable now.
  const HttpAnswer answer = get("/internal/force_flush");
  if (answer.status != 200) {
    throw std::runtime_error("victoria-metrics refuses to flush: HTTP " + std::to_string(answer.status) + ": " +
                             answer.body.substr(0, 500));
  }
}

StoredSamples VictoriaMetricsServer::raw_samples(const std::string& selector, std::int64_t start_ms,
                                                 std::int64_t end_ms) const {
  const std::string context = "raw samples of " + selector;
  if (end_ms < start_ms) throw std::invalid_argument(context + ": a range that ends before it starts");
  make_visible();
  // The export as the query API's range vector: values as text ("+Inf"),
  // as the other formats do not all write them.
  const Value data = api_data(get("/api/v1/export?format=promapi&match[]=" + url_encoded(selector) +
                                  "&start=" + api_seconds(start_ms) + "&end=" + api_seconds(end_ms)),
                              context);
  // VictoriaMetrics drops a plain NaN when it receives it: a NaN it shows is
  // a stale marker.
  return stored_samples(data, start_ms, end_ms, stale_marker(), context);
}

}  // namespace dorvane::testing

/*
 * Keeps the latest samples of tracked collectors and, for each scrape, renders them together with
 * the agent's health and process stats into the body the HTTP server returns.
 */
#include "export/metrics_exporter.h"

#include <utility>

namespace dorvane {

// tls_ reads options.server before server_ moves it away. This works because tls_ is declared, and
// so initialized, before server_.
MetricsExporter::MetricsExporter(const asio::any_io_executor& executor, Options options, HealthSource health)
    : clock_(std::move(options.clock)),
      process_stats_(std::move(options.process_stats)),
      health_(std::move(health)),
      tls_(!options.server.tls_cert_file.empty()),
      server_(std::make_unique<HttpServer>(executor, std::move(options.server),
                                           [this](ExpositionFormat format) { return render(format); })) {}

std::string MetricsExporter::url() const {
  return (tls_ ? "https://" : "http://") + address() + "/metrics";
}

void MetricsExporter::track(std::string_view collector, double interval_sec) {
  latest_.track(collector, interval_sec);
}

void MetricsExporter::deliver(std::string_view collector, std::vector<Sample> samples) {
  // A collector never passed to track is dropped here.
  if (latest_.find(collector) == nullptr) return;
  latest_.deliver(collector, std::move(samples), clock_());
}

std::string MetricsExporter::render(ExpositionFormat format) {
  std::string body;
  // A little room over the last body, so that a scrape grows it at most once.
  body.reserve(last_size_ + last_size_ / 8);
  // Without a health source the scrape still renders, using default-constructed health metrics.
  render_exposition(latest_, health_ ? health_() : AgentHealthMetrics{}, process_stats_(), clock_(), format, body);
  last_size_ = body.size();
  return body;
}

}  // namespace dorvane

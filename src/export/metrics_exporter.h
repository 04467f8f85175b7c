// The exporter: the latest sample of each resource as the collectors deliver
// them, and the HTTP endpoint that renders them with the agent's own health
// at every scrape. A scrape never collects and never waits on a collector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/base.h"
#include "core/async.h"
#include "core/clock.h"
#include "export/exposition.h"
#include "export/http_server.h"

namespace dorvane {

// The agent's health as of now, asked at every scrape.
using HealthSource = std::function<AgentHealthMetrics()>;

class MetricsExporter {
 public:
  struct Options {
    HttpServer::Options server;
    Clock clock = monotonic_now;  // judges whether a collector is up
    std::function<ProcessStats()> process_stats = [] { return read_process_stats(); };
  };

  // Binds the endpoint at once; throws std::runtime_error as HttpServer does
  // when it cannot. `health` is asked at every scrape, on the event loop.
  MetricsExporter(const asio::any_io_executor& executor, Options options, HealthSource health);
  MetricsExporter(const MetricsExporter&) = delete;
  MetricsExporter& operator=(const MetricsExporter&) = delete;

  // A collector whose ticks will be delivered, with the interval of its ticks.
  void track(std::string_view collector, double interval_sec);
  // The samples of one completed tick of `collector`; they replace what its
  // previous tick delivered, also when there are none. A tick of a collector
  // not tracked changes nothing.
  void deliver(std::string_view collector, std::vector<Sample> samples);

  // One scrape's body.
  std::string render(ExpositionFormat format);

  // Answers scrapes until cancelled or closed.
  Task<void> serve() { return server_->serve(); }
  // Stops answering: closes the listener and every open connection.
  void close() { server_->close(); }
  // "127.0.0.1:9559", with the port bound.
  std::string address() const { return server_->address(); }
  std::uint16_t port() const { return server_->local_port(); }
  // "http://127.0.0.1:9559/metrics" (https with TLS).
  std::string url() const;

 private:
  LatestSamples latest_;
  Clock clock_;
  std::function<ProcessStats()> process_stats_;
  HealthSource health_;
  bool tls_;
  std::size_t last_size_ = 0;  // of the last body: the next one is reserved at once
  std::unique_ptr<HttpServer> server_;
};

}  // namespace dorvane

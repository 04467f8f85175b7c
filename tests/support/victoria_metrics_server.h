// A real VictoriaMetrics for tests: Debian's `victoria-metrics` (the single
// server) started as a child process on loopback, receiving remote-write
// requests at remote_write_url() and asked over its HTTP API what it holds.
// It shows every sample the moment its write was answered: no latency
// offset on queries, no result cache, no deduplication, and what it still
// buffers flushed before every read.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine_server.h"

namespace dorvane::testing {

class VictoriaMetricsServer : public EngineServer {
 public:
  struct Options {
    // Longest wait for the server to report healthy.
    double ready_timeout_sec = 60.0;
  };

  // Whether `victoria-metrics` is on the PATH and runs; unavailable() says
  // why not (empty when it does), for a test's skip message.
  static bool available();
  static std::string unavailable();

  // Starts the server on a free loopback port with its storage in a
  // temporary directory and waits until /health answers. Throws
  // std::runtime_error, with the tail of the server's log, when it exits or
  // is not ready in time.
  VictoriaMetricsServer();
  explicit VictoriaMetricsServer(Options options);

  // Through /api/v1/export. VictoriaMetrics drops a plain NaN when it
  // receives it and keeps stale markers (read back as stale_marker()); it
  // keeps a sample sent twice twice. It stores values as decimals, the
  // values of a block of one series with one exponent: a value with more
  // significant digits than that leaves comes back rounded (3.14159265358979
  // beside 12345678901234567 comes back as 3.14), so compare values with a
  // tolerance wherever they have many digits or one series spans many
  // magnitudes.
  StoredSamples raw_samples(const std::string& selector, std::int64_t start_ms, std::int64_t end_ms) const override;

 private:
  std::vector<std::string> arguments() const override;
  void make_visible() const override;
};

}  // namespace dorvane::testing

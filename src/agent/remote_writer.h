// Remote write: the durable queue pushed to a Prometheus-compatible engine
// as the queue's extra reader REMOTE_WRITE_READER, so that an outage of the
// engine leaves no gap as long as the queue holds the samples.
//
// - Rows are read in id order, a page at a time; a page becomes one request
//   and only one request is in flight, so every series goes out in time
//   order. A page ends at a whole tick of a collector.
// - A point's timestamp is the time its row was queued, in milliseconds:
//   the collection time the rows carry has whole seconds only, and two ticks
//   of a collector are queued in different turns of the loop.
// - 2xx: the page is done. 5xx, 429 or a fault of the network: the same page
//   again after a delay growing from 0.5 s to 30 s, fully jittered, or what
//   Retry-After asks within that cap. Any other 4xx: the page is dropped and
//   counted. Rows older than max_sample_age_sec are dropped and counted
//   before every attempt, so no engine that refuses old samples (with a 500,
//   as some do) can hold the queue back for ever.
// - When a resource leaves a collector's tick its series get a stale marker
//   at that tick; an orderly stop marks every series stale.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/buffer.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/logging.h"
#include "export/remote_write.h"
#include "net/http_client.h"

namespace dorvane {

inline constexpr std::string_view REMOTE_WRITE_READER = "remote_write";
inline constexpr std::int64_t REMOTE_WRITE_PAGE_ROWS = 500;
inline constexpr double REMOTE_WRITE_FIRST_DELAY_SEC = 0.5;
inline constexpr double REMOTE_WRITE_MAX_DELAY_SEC = 30.0;
// How long an orderly stop waits for the engine to take the stale markers.
inline constexpr double REMOTE_WRITE_STOP_SEC = 2.0;
// While pushes fail, a failure line is repeated at most this often.
inline constexpr double REMOTE_WRITE_REPEAT_SEC = 600.0;

class RemoteWriter {
 public:
  struct Options {
    std::string url;  // as the log lines show it (credentials masked)
    PostRequest post;
    HttpHeaders headers;  // authorization and the configured extra headers
    LabelSet labels;      // job, instance and the external labels, on every series
    double max_sample_age_sec = 3600.0;
    std::int64_t page_rows = REMOTE_WRITE_PAGE_ROWS;
    Clock wall_clock = wall_now;  // the age of the rows
    Clock clock = monotonic_now;  // spaces the failure lines
    Sleep sleep = loop_sleep;
    std::function<double()> random;  // uniform in [0, 1): the jitter of retries
    Logger* logger = nullptr;         // default: dorvane_agent.remote_write
    // Told the ids of each page remote write is done with (delivered,
    // refused or too old), after its progress was kept.
    std::function<void(const std::vector<std::int64_t>&)> on_done;
  };

  // What remote write did since the agent started, in points (one sample of
  // one series) except `failed`, which counts attempts.
  struct Totals {
    std::uint64_t sent = 0;
    std::uint64_t failed = 0;
    std::uint64_t dropped_too_old = 0;
    std::uint64_t dropped_rejected = 0;
  };

  // `buffer` must have REMOTE_WRITE_READER among its readers. Throws
  // std::invalid_argument without `post` or `random`.
  RemoteWriter(asio::any_io_executor loop, MetricBuffer& buffer, Options options);

  // Pushes until stop; a failure of the buffer costs a back-off, never the loop.
  Task<void> run();
  // Ends run at its next wait.
  void stop();
  // Rows were added to the queue.
  void rows_added() { rows_added_.set(); }
  // The last words of an orderly stop (after stop): pushes the rows still
  // queued, then marks every series pushed so far stale in one request, all
  // within `timeout_sec`; what does not go by then is left for the next
  // start, the markers too (stamped now, they would come before the rows
  // left, which an engine would then refuse as out of order).
  Task<void> mark_all_stale(double timeout_sec = REMOTE_WRITE_STOP_SEC);

  const Totals& totals() const { return totals_; }
  const std::string& url() const { return options_.url; }
  // Whether the last attempt failed and the page waits for another.
  bool failing() const { return failing_since_.has_value(); }
  // Rows remote write has not pushed yet, and how old the oldest of them is;
  // none when the buffer cannot tell.
  struct Pending {
    std::optional<std::int64_t> rows;
    std::optional<double> oldest_age_sec;
  };
  Pending pending();  // one query of the buffer
  std::optional<std::int64_t> pending_rows() { return pending().rows; }

 private:
  struct Prepared;
  struct Page;
  // The next page: whole ticks, their series and stale markers.
  Page next_page(std::vector<SampleQueue::StoredRow> rows);
  // Sends the page until it is done with (delivered, rejected or too old).
  Task<void> push(Page page);
  void failed(const std::string& cause, const std::string& hint);
  void recovered();
  double retry_delay(const HttpResponse* answer);

  MetricBuffer& buffer_;
  Options options_;
  Logger& logger_;
  Event rows_added_;
  bool stop_ = false;
  StalenessTracker staleness_;
  std::int64_t last_pushed_ms_ = 0;  // the newest point sent, for the stop's markers
  Totals totals_;
  int attempt_ = 0;                        // failed attempts of the current episode
  std::optional<double> failing_since_;    // monotonic
  std::optional<double> last_line_at_;     // of a failure line
  bool rejecting_ = false;                 // the engine refuses pages
};

}  // namespace dorvane

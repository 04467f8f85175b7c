// What a scrape answers: the latest sample of each resource, as the
// collectors delivered them, and the agent's own health, rendered as
// Prometheus text format 0.0.4 or OpenMetrics 1.0. Rendering never collects
// and never waits on a collector.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "collectors/base.h"
#include "export/exposition_format.h"

namespace dorvane {

// A collector that has not delivered for this many of its intervals has its
// series left out and counts as down.
inline constexpr double STALE_INTERVALS = 3.0;

// The latest tick of each collector. A delivered tick replaces the whole
// previous one, so a resource missing from it (a mount, an interface, a lost
// GPU) leaves the output.
class LatestSamples {
 public:
  struct Entry {
    std::string collector;
    double interval_sec;
    std::optional<double> delivered_at;  // monotonic seconds of the last tick
    std::vector<Sample> samples;
  };

  // Makes `collector` known, with the interval of its ticks; its series stay
  // out until it first delivers. Tracking a collector again sets its interval.
  void track(std::string_view collector, double interval_sec);
  // The samples of one completed tick of a tracked collector, at monotonic
  // time `now`. Throws std::invalid_argument for a collector not tracked.
  void deliver(std::string_view collector, std::vector<Sample> samples, double now);

  // Whether the collector delivered within STALE_INTERVALS of its intervals
  // before `now`; false for one not tracked or that never delivered.
  bool up(std::string_view collector, double now) const;
  const Entry* find(std::string_view collector) const;
  // In the order they were first tracked.
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  Entry* find_mutable(std::string_view collector);
  std::vector<Entry> entries_;
};

// Drop reasons the agent knows; each has a series from the first scrape.
inline constexpr std::array<std::string_view, 4> DROP_REASONS = {"disk_full", "evicted", "rejected", "write_failed"};

// The agent's own health as the renderer shows it; filled by its owner.
struct AgentHealthMetrics {
  struct CollectorTiming {
    std::string collector;
    std::optional<double> duration_sec;              // of its last tick
    std::optional<double> last_success_timestamp;    // Unix seconds
  };
  struct CommandCount {
    std::string command;
    std::string result;
    std::uint64_t count = 0;
  };

  std::string version;
  double start_time = 0;  // Unix seconds
  std::optional<std::int64_t> buffer_rows;
  std::optional<double> buffer_oldest_sample_age_sec;
  std::uint64_t samples_sent = 0;
  std::vector<std::pair<std::string, std::uint64_t>> samples_dropped;  // by reason
  bool connected = false;
  std::uint64_t connection_attempts = 0;
  std::vector<CollectorTiming> collectors;
  std::vector<CommandCount> commands;

  // Remote write, when the agent pushes to an engine.
  struct RemoteWrite {
    std::optional<std::int64_t> pending_samples;  // rows not yet pushed
    std::optional<double> oldest_pending_age_sec;
    std::uint64_t sent = 0;     // points
    std::uint64_t failed = 0;   // attempts
    std::uint64_t dropped_too_old = 0;
    std::uint64_t dropped_rejected = 0;
  };
  std::optional<RemoteWrite> remote_write;
};

// The process figures client libraries export as `process_*`; an empty
// member is one the system did not give.
struct ProcessStats {
  std::optional<double> cpu_seconds;
  std::optional<double> resident_bytes;
  std::optional<double> virtual_bytes;
  std::optional<double> start_time;  // Unix seconds
  std::optional<double> open_fds;
  std::optional<double> max_fds;
};

// Reads this process's figures under `proc_root` (self/stat, self/fd,
// self/limits and the boot time in stat).
ProcessStats read_process_stats(const std::filesystem::path& proc_root = "/proc");
// The parsers behind it, over file contents.
struct ProcSelfStat {
  double cpu_seconds;
  double start_time_since_boot;
  double virtual_bytes;
  double resident_bytes;
};
std::optional<ProcSelfStat> parse_proc_self_stat(std::string_view text, long clock_ticks, long page_size);
std::optional<double> parse_boot_time(std::string_view proc_stat);
std::optional<double> parse_max_open_files(std::string_view limits);

// Replaces `out` with one scrape: every up collector's series in the order of
// the name table, then the agent's health, then the process figures, then
// `# EOF` in OpenMetrics. `now` is the monotonic time the staleness is judged
// at. Appends to `out` only (its capacity is kept from scrape to scrape).
void render_exposition(const LatestSamples& samples, const AgentHealthMetrics& health, const ProcessStats& process,
                       double now, ExpositionFormat format, std::string& out);

}  // namespace dorvane

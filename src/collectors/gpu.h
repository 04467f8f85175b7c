// One sample per NVIDIA GPU, read through the NVML binding by the probe. A
// host where NVML cannot be used is normal: the collector says so once at
// INFO and stays silent and inactive for the rest of the process.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "collectors/base.h"
#include "collectors/gpu_reader.h"
#include "collectors/probe.h"
#include "core/clock.h"
#include "core/logging.h"

namespace dorvane {

// The name of the collector whose samples are a GPU's processes.
inline constexpr std::string_view GPU_PROCESSES_COLLECTOR = "gpu_processes";

// The sample of one process on one GPU: keyed "{gpu uuid}/{pid}", its NVML
// figures, and who runs it (empty texts for a process that ended before
// /proc was read).
Sample gpu_process_sample(const GpuReadings& gpu, const GpuProcess& process, double collected_at);

// How the GPU collector reads the processes on each GPU: at most once per
// `interval` seconds, within its own tick's NVML call.
struct GpuProcessReading {
  double interval = 2.0;
};

// The fabric state as the sample's meta names it: "not_supported",
// "not_started", "in_progress" or "completed".
std::string_view fabric_state_word(nvmlGpuFabricState_t state);
// The conditions a fabric health mask reports, in words ("degraded
// bandwidth, route unhealthy"), "healthy" when it reports none.
std::string fabric_health_text(unsigned health_mask);

// The sample of one GPU's readings: every metric key in its fixed order
// (null where the reading is empty), then the meta.
Sample gpu_sample(const GpuReadings& readings, double collected_at);

// An NVML count or reading as an integer metric; counts beyond the range of a
// signed 64-bit integer (which NVML never reports) saturate.
MetricValue count_metric(unsigned long long value);

class GpuCollector : public HostCollector {
 public:
  // Seconds the event loop waits for one tick's NVML calls.
  static constexpr double NVML_DEADLINE_SEC = 5.0;

  // A tick's NVML calls are made by `probe`, which reads every GPU in one call.
  //
  // With `processes`, a tick also reads the processes on each GPU when their
  // interval has passed, and their samples (collector GPU_PROCESSES_COLLECTOR)
  // follow the GPUs' in the tick.
  GpuCollector(std::shared_ptr<Probe> probe, Clock wall_clock, double nvml_deadline = NVML_DEADLINE_SEC,
               std::optional<GpuProcessReading> processes = std::nullopt);

  std::string name() const override { return "gpu"; }
  std::vector<CompanionCollector> companions() const override;
  std::vector<std::string> companions_ticked() const override;
  bool unavailable() const { return unavailable_; }

  // ---- the steps of a tick, public so that tests can reach them ----

  // The sample that stands for a GPU NVML reports as lost: its last known
  // identity and `gpu_lost` true. Logs one ERROR per episode.
  Sample lost_sample(unsigned index, double collected_at);
  // Latches the collector off, logging the reason at INFO the first time only.
  void disable(const std::string& reason);

  // Milliwatts to watts, as a real; null stays null.
  static MetricValue mw_to_w(MetricValue milliwatts);

 private:
  // What the collector remembers of one GPU between ticks.
  struct Identity {
    std::string uuid;
    std::string name;
  };
  // The XIDs seen over the collector's life.
  struct XidCount {
    unsigned long long count = 0;
    std::optional<unsigned long long> last;
  };
  // What the collector remembers of one GPU's links and fabric between ticks.
  struct LinkHistory {
    bool first_read = false;
    std::set<unsigned> active_at_start;
    std::set<unsigned> reported_down;
    std::unordered_map<unsigned, unsigned long long> recovery;  // last seen, by link
    std::set<unsigned> recovery_rising;                         // links whose last tick rose
    bool fabric_failed = false;
  };

  // The agent's tick, on the probe, waited for at most the deadline. While
  // a tick's call has not returned, later ticks make no NVML call and give
  // no samples.
  Task<std::vector<Sample>> read_async() override;
  // The same tick, run to its end on a loop of its own: for a probe whose
  // calls finish without the agent's loop (the tests').
  std::vector<Sample> read() override;

  // The samples of a tick's answer, with its log lines.
  std::vector<Sample> samples_of(GpuTick& tick, std::optional<double> stamped_at);
  // The steps below keep their history by `key`, the GPU's resource key.
  // Counts and logs the XIDs a GPU reported since the last tick.
  void count_xids(GpuReadings& readings, const std::string& key);
  // Follows a GPU's links: how many of those active at the first reading
  // are down now, with one WARNING for a link that went down and for a rise
  // of a link's recovery counter.
  void follow_links(GpuReadings& readings, const std::string& key);
  // One WARNING when the fabric registration fails, an INFO when it
  // completes again.
  void follow_fabric(const GpuReadings& readings, const std::string& key);
  // One DEBUG line the first time the driver lacks the entry point behind `what`.
  void note_missing(const std::string& what);

  std::shared_ptr<Probe> probe_;
  Clock wall_clock_;
  double nvml_deadline_;
  std::optional<GpuProcessReading> processes_;
  bool unavailable_ = false;
  std::shared_ptr<PendingCall<GpuTick>> outstanding_;
  bool pool_full_reported_ = false;
  std::unordered_map<unsigned, Identity> identities_;      // by index, the last seen
  std::unordered_map<std::string, XidCount> xids_;        // by resource key
  std::set<unsigned> lost_;                               // indices in a lost episode
  std::unordered_map<std::string, LinkHistory> links_;    // by resource key
  std::set<std::string, std::less<>> missing_noted_;
  std::optional<double> processes_read_at_;               // wall time of the last process reading
  bool processes_ticked_ = false;                         // in the last tick
};

}  // namespace dorvane

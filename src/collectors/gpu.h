// One sample per NVIDIA GPU, read through the NVML binding. A host where NVML
// cannot be used is normal: the collector says so once at INFO and stays
// silent and inactive for the rest of the process.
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
#include "core/clock.h"
#include "core/logging.h"
#include "core/worker_pool.h"
#include "platform/nvml.h"
#include "platform/process_identity.h"

namespace dorvane {

// The NVLink readings of one GPU, over the links that answered.
struct NvLinkReadings {
  unsigned links_active = 0;
  unsigned links_down = 0;  // active at the collector's first reading, not now
  // Sums over the links whose counter answered; empty where none did.
  std::optional<unsigned long long> crc_flit_errors;
  std::optional<unsigned long long> crc_data_errors;
  std::optional<unsigned long long> replay_errors;
  std::optional<unsigned long long> recovery_errors;
  std::optional<unsigned long long> tx_bytes;
  std::optional<unsigned long long> rx_bytes;
};

// One process on a GPU, as NVML lists it.
struct GpuProcess {
  unsigned pid = 0;
  std::string kind;                               // "compute", "graphics", "mps", or "both" when in several lists
  std::optional<unsigned long long> used_memory;  // bytes; empty where the driver cannot say
  std::optional<unsigned> gpu_instance_id;        // on MIG only
  std::optional<unsigned> compute_instance_id;
  // Utilisation since the last reading: empty without a newer sample, and on MIG.
  std::optional<unsigned> sm_util_pct;
  std::optional<unsigned> memory_util_pct;
  std::optional<unsigned> encoder_util_pct;
  std::optional<unsigned> decoder_util_pct;
};

// What one tick read of one GPU, as NVML answered it. A member that is empty
// is a reading this GPU or driver did not give; the sample has null for its
// keys (or leaves out the mig_mode member).
struct GpuReadings {
  unsigned index = 0;
  std::string uuid;  // "" keys the sample by index
  std::string name;
  // Required readings: empty where NVML answers "Not Supported" (MIG mode).
  std::optional<nvmlUtilization_t> utilization;
  std::optional<nvmlMemory_t> memory;
  std::optional<unsigned> temperature_c;
  std::optional<unsigned> power_usage_mw;
  std::optional<unsigned> power_limit_mw;
  std::optional<std::string> driver_version;
  // Optional readings.
  std::optional<unsigned> fan_speed_pct;
  std::optional<unsigned> clock_graphics_mhz;
  std::optional<unsigned> clock_memory_mhz;
  std::optional<unsigned long long> ecc_corrected_volatile;
  std::string cuda_version;  // "major.minor", or "" when NVML cannot give it
  std::optional<unsigned> max_pcie_link_generation;
  std::optional<unsigned> max_pcie_link_width;
  // Health readings. The XID count is empty where events are unavailable;
  // the last XID also before the first one.
  std::optional<unsigned long long> xid_errors;
  std::optional<unsigned long long> last_xid;
  std::optional<unsigned long long> ecc_uncorrected_volatile;
  std::optional<unsigned long long> ecc_uncorrected_aggregate;
  std::optional<RemappedRows> remapped_rows;
  std::optional<bool> retired_pages_pending;
  std::optional<unsigned long long> clock_event_reasons;
  std::optional<unsigned> pcie_link_generation;
  std::optional<unsigned> pcie_link_width;
  std::optional<unsigned> pcie_replay_errors;
  std::optional<unsigned long long> energy_mj;
  std::optional<unsigned> clock_sm_mhz;
  std::optional<unsigned> enforced_power_limit_mw;
  std::optional<MigMode> mig_mode;
  // NVLink: empty on a GPU without NVLink or a driver without the queries.
  std::optional<NvLinkReadings> nvlink;
  // Fabric registration: empty where the GPU or driver does not report it.
  std::optional<GpuFabricInfo> fabric;
  // The processes using the GPU, in pid order: read only when the GPU
  // processes collector is on and due.
  std::vector<GpuProcess> processes;
};

// The name of the collector whose samples are a GPU's processes.
inline constexpr std::string_view GPU_PROCESSES_COLLECTOR = "gpu_processes";

// The sample of one process on one GPU: keyed "{gpu uuid}/{pid}", its NVML
// figures, and who runs it (empty texts for a process that ended before
// /proc was read).
Sample gpu_process_sample(const GpuReadings& gpu, const GpuProcess& process,
                          const std::optional<ProcessIdentity>& identity, double collected_at);

// How the GPU collector reads the processes on each GPU: at most once per
// `interval` seconds, within its own tick's NVML call.
struct GpuProcessReading {
  double interval = 2.0;
  std::shared_ptr<ProcessIdentityReader> identities;
};

// The fabric state as the sample's meta names it: "not_supported",
// "not_started", "in_progress" or "completed".
std::string_view fabric_state_word(nvmlGpuFabricState_t state);
// The conditions a fabric health mask reports, in words ("degraded
// bandwidth, route unhealthy"), "healthy" when it reports none.
std::string fabric_health_text(unsigned health_mask);

// The resource key of a GPU: its UUID, or "gpu:{index}" without one.
std::string gpu_resource_key(unsigned index, const std::string& uuid);

// The sample of one GPU's readings: every metric key in its fixed order
// (null where the reading is empty), then the meta.
Sample gpu_sample(const GpuReadings& readings, double collected_at);

// An NVML count or reading as an integer metric; counts beyond the range of a
// signed 64-bit integer (which NVML never reports) saturate.
MetricValue count_metric(unsigned long long value);

// Builds the NVML binding (the layer, not the library: loading libnvidia-ml
// belongs to its `init`). May throw; the collector then turns inactive.
using GpuBackendLoader = std::function<std::unique_ptr<GpuBackend>()>;

// The production binding: NvmlLibrary with the default library names.
std::unique_ptr<GpuBackend> load_nvml_binding();

class GpuCollector : public HostCollector {
 public:
  // Seconds the event loop waits for one tick's NVML calls.
  static constexpr double NVML_DEADLINE_SEC = 5.0;
  // Events taken from one GPU's event set per tick at most, so a driver
  // that keeps answering cannot hold the tick.
  static constexpr int MAX_EVENTS_PER_TICK = 256;
  // Links probed at most where the GPU does not give its link count: the
  // largest count any NVML version knows.
  static constexpr unsigned MAX_NVLINK_LINKS = 36;

  // A tick's NVML calls run on `pool` and use this collector from there, so
  // it must outlive a call that has not returned (the agent keeps it until
  // the process ends).
  //
  // With `processes`, a tick also reads the processes on each GPU when their
  // interval has passed, and their samples (collector GPU_PROCESSES_COLLECTOR)
  // follow the GPUs' in the tick.
  GpuCollector(GpuBackendLoader load_binding, Clock wall_clock, std::shared_ptr<WorkerPool> pool,
               double nvml_deadline = NVML_DEADLINE_SEC, std::optional<GpuProcessReading> processes = std::nullopt);
  // Frees the XID event sets the collector registered.
  ~GpuCollector() override;
  GpuCollector(const GpuCollector&) = delete;
  GpuCollector& operator=(const GpuCollector&) = delete;

  std::string name() const override { return "gpu"; }
  std::vector<CompanionCollector> companions() const override;
  std::vector<std::string> companions_ticked() const override;
  bool unavailable() const { return unavailable_; }

  // ---- the steps of `collect`, public so that tests can reach them ----

  // The sample that stands for a GPU NVML reports as lost: its last known
  // identity and `gpu_lost` true. Logs one ERROR per episode.
  Sample lost_sample(unsigned index, double collected_at);
  // Latches the collector off, logging the reason at INFO the first time only.
  void disable(const std::string& reason);
  // The CUDA driver version as "major.minor", empty text when NVML cannot
  // give it. Needs a loaded binding.
  std::string cuda_version_text();

  // The result of one NVML call, or null when the call fails.
  template <typename Call>
  static MetricValue safe(Call&& call) {
    try {
      return count_metric(call());
    } catch (const NvmlError&) {
      return {};
    }
  }
  // Milliwatts to watts, as a real; null stays null.
  static MetricValue mw_to_w(MetricValue milliwatts);
  // Text from NVML as valid UTF-8: every invalid sequence becomes U+FFFD
  // (one per maximal invalid subsequence); valid text is unchanged.
  static std::string to_str(std::string_view bytes);

 private:
  // What the collector remembers of one GPU between ticks.
  struct Identity {
    std::string uuid;
    std::string name;
  };
  struct XidEvents {
    bool registration_tried = false;
    nvmlEventSet_t set = nullptr;  // null: XID events are not available on this GPU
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
  // The readings of the GPU at `index`, in the order the calls are made;
  // its processes too when `with_processes`.
  GpuReadings read_gpu(unsigned index, bool with_processes = false);
  // The NVLink readings of a GPU (empty without NVLink), with one WARNING
  // for a link that went down and for a rise of a link's recovery counter.
  std::optional<NvLinkReadings> read_nvlink(nvmlDevice_t device, const GpuReadings& readings);
  // The fabric registration, with one WARNING when it fails and an INFO
  // when it completes again.
  std::optional<GpuFabricInfo> read_fabric(nvmlDevice_t device, const GpuReadings& readings);
  // The processes on a GPU from NVML's three lists, with their utilisation
  // since the last reading.
  std::vector<GpuProcess> read_processes(nvmlDevice_t device, const GpuReadings& readings);
  // One DEBUG line the first time the driver lacks the entry point behind `what`.
  void note_missing(const NvmlError& error, std::string_view what);
  // Registers the GPU for XID events at its first tick, then takes what was
  // queued since the last tick (without waiting), logging each new XID.
  // Sets the count and the last code, both left empty where events are
  // unavailable.
  void take_xid_events(nvmlDevice_t device, GpuReadings& readings);

  // Initialises NVML at every active tick (it is never shut down), then
  // samples each GPU in index order; a GPU whose required reading fails is
  // left out with one WARNING line.
  std::vector<Sample> read() override;
  // The agent's tick: `read` on the worker pool, waited for at most the
  // deadline. While a tick's calls have not returned, later ticks make no
  // NVML call and give no samples.
  Task<std::vector<Sample>> read_async() override;

  GpuBackendLoader load_binding_;
  Clock wall_clock_;
  std::unique_ptr<GpuBackend> nvml_;  // loaded at the first active tick
  bool unavailable_ = false;
  std::shared_ptr<WorkerPool> pool_;
  double nvml_deadline_;
  // What one tick's NVML call gives back.
  struct Tick {
    std::vector<Sample> samples;
    bool processes_read = false;
  };
  // `read`'s work; also says whether the GPU processes were read.
  Tick read_tick();
  std::shared_ptr<PendingCall<Tick>> outstanding_;
  bool pool_full_reported_ = false;
  // Used only by `read`, which runs one at a time.
  std::unordered_map<unsigned, Identity> identities_;          // by index, the last seen
  std::unordered_map<std::string, XidEvents> xid_events_;      // by resource key
  std::set<unsigned> lost_;                                    // indices in a lost episode
  std::unordered_map<std::string, LinkHistory> links_;         // by resource key
  std::set<std::string, std::less<>> missing_noted_;
  std::optional<GpuProcessReading> processes_;
  std::optional<double> processes_read_at_;                    // wall time of the last process reading
  bool processes_ticked_ = false;                              // in the last tick
  std::unordered_map<std::string, unsigned long long> process_samples_seen_;  // newest utilisation sample, by GPU
};

}  // namespace dorvane

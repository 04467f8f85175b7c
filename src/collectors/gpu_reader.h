// The NVML side of the GPU collector: what one tick reads of every GPU, as
// NVML answers it, with nothing interpreted and nothing logged. It runs where
// a call that hangs in the kernel or crashes in the vendor library cannot
// take the agent with it (a probe process), so its answer is plain data: the
// collector turns it into samples and log lines, and keeps what must outlive
// the reader (counts, baselines, last known identities).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/nvml.h"
#include "platform/process_identity.h"

namespace dorvane {

// The NVLink readings of one GPU, over the links that answered.
struct NvLinkReadings {
  unsigned links_active = 0;
  unsigned links_down = 0;  // active at the collector's first reading, not now (set by the collector)
  // Sums over the links whose counter answered; empty where none did.
  std::optional<unsigned long long> crc_flit_errors;
  std::optional<unsigned long long> crc_data_errors;
  std::optional<unsigned long long> replay_errors;
  std::optional<unsigned long long> recovery_errors;
  std::optional<unsigned long long> tx_bytes;
  std::optional<unsigned long long> rx_bytes;
  // The links active now, in link order, and each link's recovery counter
  // where it answered: what the collector's link history follows.
  std::vector<unsigned> active;
  std::vector<std::pair<unsigned, unsigned long long>> recovery_by_link;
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
  // Who runs it, from /proc; empty for a process that ended before it was read.
  std::optional<ProcessIdentity> identity;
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
  // Health readings. The XIDs the GPU reported since the last tick, in
  // order; empty where events are unavailable. The count and the last code
  // are the collector's, over its whole life.
  std::optional<std::vector<unsigned long long>> xids;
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
  std::string fabric_failure;  // NVML's text for a registration that completed with a failure
  // The processes using the GPU, in pid order: read only when the GPU
  // processes collector is on and due.
  std::vector<GpuProcess> processes;
};

// What one tick read of one GPU, or why it could not.
struct GpuAnswer {
  enum class Outcome : std::uint8_t {
    READ,    // the readings are complete
    LOST,    // NVML reports the GPU lost
    FAILED,  // a required reading failed otherwise
  };
  Outcome outcome = Outcome::READ;
  std::string failure;   // why, for FAILED
  // Complete for READ; otherwise the index, and the UUID and name where read.
  GpuReadings readings;
  bool uuid_read = false;
  bool name_read = false;
  // What the library lacks an entry point for, met while reading this GPU
  // ("field values", "NVLink state", ...), each the first time the reader meets it.
  std::vector<std::string> missing;
};

// One tick of every GPU, in index order.
struct GpuTick {
  std::optional<std::string> unavailable;  // why NVML cannot be used on this host
  std::vector<GpuAnswer> gpus;
};

// The resource key of a GPU: its UUID, or "gpu:{index}" without one.
std::string gpu_resource_key(unsigned index, const std::string& uuid);

// Builds the NVML binding (the layer, not the library: loading libnvidia-ml
// belongs to its `init`). May throw; the GPU readings then say NVML is unavailable.
using GpuBackendLoader = std::function<std::unique_ptr<GpuBackend>()>;

// The production binding: NvmlLibrary with the default library names.
std::unique_ptr<GpuBackend> load_nvml_binding();

class GpuReader {
 public:
  // Events taken from one GPU's event set per tick at most, so a driver
  // that keeps answering cannot hold the tick.
  static constexpr int MAX_EVENTS_PER_TICK = 256;
  // Links probed at most where the GPU does not give its link count: the
  // largest count any NVML version knows.
  static constexpr unsigned MAX_NVLINK_LINKS = 36;

  // The binding is loaded and NVML initialised at the first tick, once for
  // the reader's life. `identities` reads who runs each GPU process.
  GpuReader(GpuBackendLoader load_binding, std::shared_ptr<ProcessIdentityReader> identities);
  // Frees the XID event sets the reader registered.
  ~GpuReader();
  GpuReader(const GpuReader&) = delete;
  GpuReader& operator=(const GpuReader&) = delete;

  // Reads every GPU, with the processes on each when `with_processes`. One
  // tick at a time.
  GpuTick read(bool with_processes);

 private:
  struct XidEvents {
    bool registration_tried = false;
    nvmlEventSet_t set = nullptr;  // null: XID events are not available on this GPU
  };

  // Loads the binding and initialises NVML the first time; the reason NVML
  // cannot be used, from then on, when either failed.
  std::optional<std::string> start();
  void read_gpu(nvmlDevice_t device, GpuAnswer& answer, bool with_processes);
  // The XIDs queued since the last tick (without waiting), registering the
  // GPU for them at its first tick; empty where events are unavailable.
  std::optional<std::vector<unsigned long long>> take_xid_events(nvmlDevice_t device, const std::string& key);
  std::optional<NvLinkReadings> read_nvlink(nvmlDevice_t device, GpuAnswer& answer);
  std::optional<GpuFabricInfo> read_fabric(nvmlDevice_t device, GpuAnswer& answer);
  std::vector<GpuProcess> read_processes(nvmlDevice_t device, GpuAnswer& answer);
  // Notes, once per reader, an entry point the library lacks.
  void note_missing(const NvmlError& error, std::string_view what, GpuAnswer& answer);
  std::string cuda_version_text();

  GpuBackendLoader load_binding_;
  std::shared_ptr<ProcessIdentityReader> identities_;
  std::unique_ptr<GpuBackend> nvml_;
  bool started_ = false;
  std::optional<std::string> unavailable_;
  std::unordered_map<std::string, XidEvents> xid_events_;                     // by resource key
  std::unordered_map<std::string, unsigned long long> process_samples_seen_;  // newest utilisation sample, by GPU
  std::set<std::string, std::less<>> missing_noted_;
};

}  // namespace dorvane

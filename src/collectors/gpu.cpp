#include "collectors/gpu.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/failure.h"
#include "core/literal.h"
#include "core/text.h"

namespace dorvane {

namespace {

// The result of an NVML call that may fail, or nullopt when it did.
template <typename Call>
auto maybe(Call&& call) -> std::optional<decltype(call())> {
  try {
    return call();
  } catch (const NvmlError&) {
    return std::nullopt;
  }
}

void free_event_set(GpuBackend& nvml, nvmlEventSet_t set) noexcept {
  try {
    nvml.event_set_free(set);
  } catch (const NvmlError&) {
    // Nothing more to do: the driver keeps what it would not free.
  }
}

// A required reading: NVML's answer, or nullopt when NVML says "Not
// Supported" (in MIG mode it answers the utilisation so); any other failure
// goes on to drop the GPU's sample.
template <typename Call>
auto supported(Call&& call) -> std::optional<decltype(call())> {
  try {
    return call();
  } catch (const NvmlError& e) {
    if (e.code() == NVML_ERROR_NOT_SUPPORTED) return std::nullopt;
    throw;
  }
}

std::string mig_mode_word(unsigned mode) { return mode == NVML_DEVICE_MIG_ENABLE ? "enabled" : "disabled"; }

// "enabled", "disabled", or the current mode followed by a different pending
// one: "enabled (pending disabled)".
std::string mig_mode_text(const MigMode& mode) {
  std::string text = mig_mode_word(mode.current);
  if (mode.pending != mode.current) text += " (pending " + mig_mode_word(mode.pending) + ")";
  return text;
}

// ---- from readings to the sample ----

// A reading as the metric table sees it: a number, or empty.
using Reading = std::optional<unsigned long long>;

// How a reading becomes its metric.
enum class Unit {
  COUNT,  // an integer, as NVML gave it
  WATTS,  // milliwatts from NVML, a real number of watts on the wire
  FLAG,   // true or false: whether the reading is non-zero
};

struct GpuMetric {
  std::string_view key;
  Reading (*read)(const GpuReadings&);
  Unit unit;
};

template <auto Member>
Reading whole(const GpuReadings& readings) {
  return readings.*Member;
}

// One field of a reading that NVML gives as a structure.
template <auto Member, auto Field>
Reading field(const GpuReadings& readings) {
  const auto& reading = readings.*Member;
  return reading ? Reading((*reading).*Field) : std::nullopt;
}

// One reason of the clock event reason mask.
template <unsigned long long Bit>
Reading clock_event(const GpuReadings& readings) {
  return readings.clock_event_reasons ? Reading(*readings.clock_event_reasons & Bit) : std::nullopt;
}

// One NVLink reading.
template <auto Field>
Reading nvlink(const GpuReadings& readings) {
  if (!readings.nvlink) return std::nullopt;
  const auto& value = (*readings.nvlink).*Field;
  if constexpr (std::is_same_v<std::decay_t<decltype(value)>, unsigned>) {
    return Reading(value);
  } else {
    return value ? Reading(*value) : std::nullopt;
  }
}

// 1 when the fabric registration completed with success, 0 when it completed
// with a failure; empty while it runs or where there is none.
Reading fabric_ok(const GpuReadings& readings) {
  if (!readings.fabric || readings.fabric->state != GPU_FABRIC_STATE_COMPLETED) return std::nullopt;
  return Reading(readings.fabric->status == NVML_SUCCESS ? 1 : 0);
}

// The metrics of a GPU sample, in their order on the wire.
constexpr GpuMetric GPU_METRICS[] = {
    {"utilization_pct", field<&GpuReadings::utilization, &nvmlUtilization_t::gpu>, Unit::COUNT},
    {"memory_used_bytes", field<&GpuReadings::memory, &nvmlMemory_t::used>, Unit::COUNT},
    {"memory_free_bytes", field<&GpuReadings::memory, &nvmlMemory_t::free>, Unit::COUNT},
    {"memory_total_bytes", field<&GpuReadings::memory, &nvmlMemory_t::total>, Unit::COUNT},
    {"temperature_c", whole<&GpuReadings::temperature_c>, Unit::COUNT},
    {"power_draw_w", whole<&GpuReadings::power_usage_mw>, Unit::WATTS},
    {"power_limit_w", whole<&GpuReadings::power_limit_mw>, Unit::WATTS},
    {"fan_speed_pct", whole<&GpuReadings::fan_speed_pct>, Unit::COUNT},
    {"clock_graphics_mhz", whole<&GpuReadings::clock_graphics_mhz>, Unit::COUNT},
    {"clock_memory_mhz", whole<&GpuReadings::clock_memory_mhz>, Unit::COUNT},
    {"ecc_errors_total", whole<&GpuReadings::ecc_corrected_volatile>, Unit::COUNT},
    {"xid_errors", whole<&GpuReadings::xid_errors>, Unit::COUNT},
    {"last_xid", whole<&GpuReadings::last_xid>, Unit::COUNT},
    {"ecc_uncorrected_volatile", whole<&GpuReadings::ecc_uncorrected_volatile>, Unit::COUNT},
    {"ecc_uncorrected_aggregate", whole<&GpuReadings::ecc_uncorrected_aggregate>, Unit::COUNT},
    {"remapped_rows_correctable", field<&GpuReadings::remapped_rows, &RemappedRows::correctable>, Unit::COUNT},
    {"remapped_rows_uncorrectable", field<&GpuReadings::remapped_rows, &RemappedRows::uncorrectable>, Unit::COUNT},
    {"row_remap_pending", field<&GpuReadings::remapped_rows, &RemappedRows::pending>, Unit::FLAG},
    {"row_remap_failed", field<&GpuReadings::remapped_rows, &RemappedRows::failed>, Unit::FLAG},
    {"retired_pages_pending", whole<&GpuReadings::retired_pages_pending>, Unit::FLAG},
    {"clock_event_reasons", whole<&GpuReadings::clock_event_reasons>, Unit::COUNT},
    {"throttle_hw_slowdown", clock_event<CLOCKS_EVENT_REASON_HW_SLOWDOWN>, Unit::FLAG},
    {"throttle_hw_thermal", clock_event<CLOCKS_EVENT_REASON_HW_THERMAL_SLOWDOWN>, Unit::FLAG},
    {"throttle_hw_power_brake", clock_event<CLOCKS_EVENT_REASON_HW_POWER_BRAKE_SLOWDOWN>, Unit::FLAG},
    {"throttle_sw_power_cap", clock_event<CLOCKS_EVENT_REASON_SW_POWER_CAP>, Unit::FLAG},
    {"throttle_sw_thermal", clock_event<CLOCKS_EVENT_REASON_SW_THERMAL_SLOWDOWN>, Unit::FLAG},
    {"pcie_link_gen", whole<&GpuReadings::pcie_link_generation>, Unit::COUNT},
    {"pcie_link_width", whole<&GpuReadings::pcie_link_width>, Unit::COUNT},
    {"pcie_replay_errors", whole<&GpuReadings::pcie_replay_errors>, Unit::COUNT},
    {"energy_mj", whole<&GpuReadings::energy_mj>, Unit::COUNT},
    {"clock_sm_mhz", whole<&GpuReadings::clock_sm_mhz>, Unit::COUNT},
    {"power_limit_enforced_w", whole<&GpuReadings::enforced_power_limit_mw>, Unit::WATTS},
    {"memory_copy_util_pct", field<&GpuReadings::utilization, &nvmlUtilization_t::memory>, Unit::COUNT},
    {"nvlink_links_active", nvlink<&NvLinkReadings::links_active>, Unit::COUNT},
    {"nvlink_links_down", nvlink<&NvLinkReadings::links_down>, Unit::COUNT},
    {"nvlink_crc_flit_errors", nvlink<&NvLinkReadings::crc_flit_errors>, Unit::COUNT},
    {"nvlink_crc_data_errors", nvlink<&NvLinkReadings::crc_data_errors>, Unit::COUNT},
    {"nvlink_replay_errors", nvlink<&NvLinkReadings::replay_errors>, Unit::COUNT},
    {"nvlink_recovery_errors", nvlink<&NvLinkReadings::recovery_errors>, Unit::COUNT},
    {"nvlink_tx_bytes", nvlink<&NvLinkReadings::tx_bytes>, Unit::COUNT},
    {"nvlink_rx_bytes", nvlink<&NvLinkReadings::rx_bytes>, Unit::COUNT},
    {"fabric_ok", fabric_ok, Unit::COUNT},
};

MetricValue metric_of(const Reading& reading, Unit unit) {
  if (!reading) return {};
  switch (unit) {
    case Unit::COUNT: return count_metric(*reading);
    case Unit::WATTS: return GpuCollector::mw_to_w(count_metric(*reading));
    case Unit::FLAG: return MetricValue(*reading != 0);
  }
  return {};
}

// A meta member of a GPU sample; an empty answer leaves the member out.
struct GpuMeta {
  std::string_view key;
  std::optional<Value> (*read)(const GpuReadings&);
};

Value count_value(const std::optional<unsigned>& reading) {
  return reading ? count_metric(*reading).to_value() : Value();
}

// The meta of a GPU sample, in its order on the wire.
constexpr GpuMeta GPU_META[] = {
    {"name", [](const GpuReadings& r) -> std::optional<Value> { return Value(r.name); }},
    {"uuid", [](const GpuReadings& r) -> std::optional<Value> { return Value(r.uuid); }},
    {"index", [](const GpuReadings& r) -> std::optional<Value> { return Value(std::int64_t{r.index}); }},
    {"driver_version",
     [](const GpuReadings& r) -> std::optional<Value> {
       return r.driver_version ? Value(*r.driver_version) : Value();
     }},
    {"cuda_version", [](const GpuReadings& r) -> std::optional<Value> { return Value(r.cuda_version); }},
    {"pcie_gen", [](const GpuReadings& r) -> std::optional<Value> { return count_value(r.max_pcie_link_generation); }},
    {"pcie_width", [](const GpuReadings& r) -> std::optional<Value> { return count_value(r.max_pcie_link_width); }},
    {"mig_mode",
     [](const GpuReadings& r) -> std::optional<Value> {
       return r.mig_mode ? std::optional<Value>(mig_mode_text(*r.mig_mode)) : std::nullopt;
     }},
    {"fabric_state",
     [](const GpuReadings& r) -> std::optional<Value> {
       return r.fabric ? std::optional<Value>(std::string(fabric_state_word(r.fabric->state))) : std::nullopt;
     }},
    {"fabric_health",
     [](const GpuReadings& r) -> std::optional<Value> {
       return r.fabric && r.fabric->health_mask ? std::optional<Value>(fabric_health_text(*r.fabric->health_mask))
                                                : std::nullopt;
     }},
};

// The conditions of the fabric health mask, by shift.
struct FabricCondition {
  unsigned shift;
  std::string_view words;
};
constexpr FabricCondition FABRIC_CONDITIONS[] = {
    {GPU_FABRIC_HEALTH_SHIFT_DEGRADED_BW, "degraded bandwidth"},
    {GPU_FABRIC_HEALTH_SHIFT_ROUTE_RECOVERY, "route recovery"},
    {GPU_FABRIC_HEALTH_SHIFT_ROUTE_UNHEALTHY, "route unhealthy"},
    {GPU_FABRIC_HEALTH_SHIFT_ACCESS_TIMEOUT_RECOVERY, "access timeout recovery"},
};

// The counters of nvmlDeviceGetNvLinkErrorCounter, and the field that
// stands for each where that query is not supported (none for replays).
struct NvLinkCounter {
  nvmlNvLinkErrorCounter_t counter;
  std::optional<unsigned long long> NvLinkReadings::*sum;
  unsigned field;  // 0: no field
};
constexpr NvLinkCounter NVLINK_COUNTERS[] = {
    {NVML_NVLINK_ERROR_DL_CRC_FLIT, &NvLinkReadings::crc_flit_errors, FI_DEV_NVLINK_COUNT_SYMBOL_ERRORS},
    {NVML_NVLINK_ERROR_DL_CRC_DATA, &NvLinkReadings::crc_data_errors, FI_DEV_NVLINK_COUNT_RCV_ERRORS},
    {NVML_NVLINK_ERROR_DL_REPLAY, &NvLinkReadings::replay_errors, 0},
    {NVML_NVLINK_ERROR_DL_RECOVERY, &NvLinkReadings::recovery_errors, FI_DEV_NVLINK_COUNT_LINK_RECOVERY_EVENTS},
};

// A field value as a count, or empty when NVML did not give it.
std::optional<unsigned long long> field_count(const nvmlFieldValue_t& value) {
  if (value.nvmlReturn != NVML_SUCCESS) return std::nullopt;
  switch (value.valueType) {
    case NVML_VALUE_TYPE_DOUBLE:
      return value.value.dVal >= 0 ? std::optional<unsigned long long>(static_cast<unsigned long long>(value.value.dVal))
                                   : std::nullopt;
    case NVML_VALUE_TYPE_UNSIGNED_INT: return value.value.uiVal;
    case NVML_VALUE_TYPE_UNSIGNED_LONG: return value.value.ulVal;
    case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG: return value.value.ullVal;
    case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
      return value.value.sllVal >= 0 ? std::optional<unsigned long long>(value.value.sllVal) : std::nullopt;
    default: return std::nullopt;
  }
}

void add_to(std::optional<unsigned long long>& sum, unsigned long long value) { sum = sum.value_or(0) + value; }

}  // namespace

std::string_view fabric_state_word(nvmlGpuFabricState_t state) {
  switch (state) {
    case GPU_FABRIC_STATE_NOT_STARTED: return "not_started";
    case GPU_FABRIC_STATE_IN_PROGRESS: return "in_progress";
    case GPU_FABRIC_STATE_COMPLETED: return "completed";
    default: return "not_supported";
  }
}

std::string fabric_health_text(unsigned health_mask) {
  std::string text;
  for (const FabricCondition& condition : FABRIC_CONDITIONS) {
    if (((health_mask >> condition.shift) & GPU_FABRIC_HEALTH_WIDTH_MASK) != GPU_FABRIC_HEALTH_TRUE) continue;
    if (!text.empty()) text += ", ";
    text += condition.words;
  }
  return text.empty() ? "healthy" : text;
}

MetricValue count_metric(unsigned long long value) {
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  return MetricValue(static_cast<std::int64_t>(value < max ? value : max));
}

std::string gpu_resource_key(unsigned index, const std::string& uuid) {
  return uuid.empty() ? fmt::format("gpu:{}", index) : uuid;
}

Sample gpu_sample(const GpuReadings& readings, double collected_at) {
  MetricMap metrics;
  metrics.reserve(std::size(GPU_METRICS));
  for (const GpuMetric& metric : GPU_METRICS) {
    metrics.emplace_back(metric.key, metric_of(metric.read(readings), metric.unit));
  }
  MetaMap meta;
  meta.reserve(std::size(GPU_META));
  for (const GpuMeta& member : GPU_META) {
    if (std::optional<Value> value = member.read(readings)) meta.emplace_back(member.key, std::move(*value));
  }
  return Sample("gpu", collected_at, gpu_resource_key(readings.index, readings.uuid), std::move(metrics),
                std::move(meta));
}

Sample gpu_process_sample(const GpuReadings& gpu, const GpuProcess& process,
                          const std::optional<ProcessIdentity>& identity, double collected_at) {
  const auto count = [](const auto& reading) { return reading ? count_metric(*reading) : MetricValue(); };
  MetricMap metrics{{"used_memory_bytes", count(process.used_memory)},
                    {"sm_util_pct", count(process.sm_util_pct)},
                    {"memory_util_pct", count(process.memory_util_pct)},
                    {"encoder_util_pct", count(process.encoder_util_pct)},
                    {"decoder_util_pct", count(process.decoder_util_pct)}};
  static const ProcessIdentity GONE;
  const ProcessIdentity& who = identity ? *identity : GONE;
  MetaMap meta{{"gpu_index", static_cast<std::int64_t>(gpu.index)},
               {"gpu_uuid", gpu.uuid},
               {"pid", static_cast<std::int64_t>(process.pid)},
               {"name", who.name},
               {"user", who.user},
               {"kind", process.kind}};
  if (process.gpu_instance_id) meta.emplace_back("gpu_instance_id", static_cast<std::int64_t>(*process.gpu_instance_id));
  if (process.compute_instance_id) {
    meta.emplace_back("compute_instance_id", static_cast<std::int64_t>(*process.compute_instance_id));
  }
  meta.emplace_back("container_id", who.attribution.container_id);
  meta.emplace_back("pod_uid", who.attribution.pod_uid);
  meta.emplace_back("slurm_job_id", who.attribution.slurm_job_id);
  meta.emplace_back("systemd_unit", who.attribution.systemd_unit);
  meta.emplace_back("cgroup", who.attribution.cgroup);
  return Sample(std::string(GPU_PROCESSES_COLLECTOR), collected_at,
                gpu_resource_key(gpu.index, gpu.uuid) + "/" + std::to_string(process.pid), std::move(metrics),
                std::move(meta));
}

std::unique_ptr<GpuBackend> load_nvml_binding() { return NvmlLibrary::with_default_names(); }

GpuCollector::GpuCollector(GpuBackendLoader load_binding, Clock wall_clock, std::shared_ptr<WorkerPool> pool,
                           double nvml_deadline, std::optional<GpuProcessReading> processes)
    : HostCollector(get_logger("dorvane_agent.collectors.gpu")),
      load_binding_(std::move(load_binding)),
      wall_clock_(std::move(wall_clock)),
      pool_(std::move(pool)),
      nvml_deadline_(nvml_deadline),
      processes_(std::move(processes)) {
  if (processes_ && !processes_->identities) {
    processes_->identities = std::make_shared<ProcessIdentityReader>();
  }
}

GpuCollector::~GpuCollector() {
  // A call still running on the pool may be using the sets: they stay then.
  if (!nvml_ || (outstanding_ && !outstanding_->done())) return;
  for (auto& [resource_key, xid] : xid_events_) {
    if (xid.set != nullptr) free_event_set(*nvml_, xid.set);
  }
}

Task<std::vector<Sample>> GpuCollector::read_async() {
  processes_ticked_ = false;
  if (outstanding_) {
    if (!outstanding_->done()) co_return std::vector<Sample>{};
    // Its samples are stale by now; this tick reads afresh.
    log_.info("NVML calls returned after {:.1f}s; GPU samples resume", outstanding_->elapsed());
    outstanding_.reset();
  }
  if (unavailable_) co_return std::vector<Sample>{};

  auto call = pool_->try_submit<Tick>([this] { return read_tick(); });
  if (!call) {
    if (!pool_full_reported_) {
      log_.warning("gpu collect skipped: all {} worker threads are held by calls that have not returned",
                   pool_->max_threads());
      pool_full_reported_ = true;
    }
    co_return std::vector<Sample>{};
  }
  pool_full_reported_ = false;
  if (!co_await call->wait_for(nvml_deadline_)) {
    log_.warning("NVML calls did not return within {}s; GPU samples are skipped until they return",
                 number_text(nvml_deadline_));
    outstanding_ = std::move(call);
    co_return std::vector<Sample>{};
  }
  Tick tick = call->result();
  processes_ticked_ = tick.processes_read;
  co_return std::move(tick.samples);
}

std::vector<Sample> GpuCollector::read() {
  Tick tick = read_tick();
  processes_ticked_ = tick.processes_read;
  return std::move(tick.samples);
}

std::vector<CompanionCollector> GpuCollector::companions() const {
  if (!processes_) return {};
  return {{std::string(GPU_PROCESSES_COLLECTOR), processes_->interval}};
}

std::vector<std::string> GpuCollector::companions_ticked() const {
  if (!processes_ticked_) return {};
  return {std::string(GPU_PROCESSES_COLLECTOR)};
}

GpuCollector::Tick GpuCollector::read_tick() {
  if (unavailable_) return {};
  if (!nvml_) {
    try {
      nvml_ = load_binding_();
      if (!nvml_) throw std::runtime_error("no binding was built");
    } catch (...) {
      disable("loading the NVML binding failed: " + failure_text());
      return {};
    }
  }

  unsigned count = 0;
  try {
    nvml_->init();
    count = nvml_->device_get_count();
  } catch (...) {
    disable("NVML unavailable: " + failure_text());
    return {};
  }

  const double collected_at = wall_clock_();
  // Ticks come a little more than an interval apart, so "due" allows a tenth
  // of one; a clock that went back reads them at once.
  const bool with_processes =
      processes_ && (!processes_read_at_ || collected_at < *processes_read_at_ ||
                     collected_at - *processes_read_at_ >= processes_->interval * 0.9);
  Tick tick;
  tick.processes_read = with_processes;
  if (with_processes) processes_read_at_ = collected_at;
  std::vector<Sample>& samples = tick.samples;
  std::vector<Sample> process_samples;
  samples.reserve(count);
  for (unsigned index = 0; index < count; ++index) {
    try {
      const GpuReadings readings = read_gpu(index, with_processes);
      samples.push_back(gpu_sample(readings, collected_at));
      for (const GpuProcess& process : readings.processes) {
        // A process that ended since NVML listed it keeps its NVML figures.
        process_samples.push_back(
            gpu_process_sample(readings, process, processes_->identities->read(static_cast<int>(process.pid)),
                               collected_at));
      }
      lost_.erase(index);
    } catch (const NvmlError& e) {
      if (e.code() == NVML_ERROR_GPU_IS_LOST) {
        samples.push_back(lost_sample(index, collected_at));
      } else {
        log_.warning("gpu {} sample failed: {}", index, failure_text());
      }
    } catch (...) {
      log_.warning("gpu {} sample failed: {}", index, failure_text());
    }
  }
  samples.insert(samples.end(), std::make_move_iterator(process_samples.begin()),
                 std::make_move_iterator(process_samples.end()));
  return tick;
}

Sample GpuCollector::lost_sample(unsigned index, double collected_at) {
  const Identity& identity = identities_[index];
  if (lost_.insert(index).second) {
    log_.error("gpu {} ({}) is lost: it fell off the bus or its driver died", index, literal_str(identity.uuid));
  }
  MetricMap metrics{{"gpu_lost", MetricValue(true)}};
  MetaMap meta{{"name", identity.name}, {"uuid", identity.uuid}, {"index", static_cast<std::int64_t>(index)}};
  return Sample("gpu", collected_at, gpu_resource_key(index, identity.uuid), std::move(metrics), std::move(meta));
}

void GpuCollector::take_xid_events(nvmlDevice_t device, GpuReadings& readings) {
  GpuBackend& nvml = *nvml_;
  XidEvents& xid = xid_events_[gpu_resource_key(readings.index, readings.uuid)];
  if (!xid.registration_tried) {
    xid.registration_tried = true;
    // The set is kept for the life of the collector (the destructor frees it).
    nvmlEventSet_t set = nullptr;
    try {
      set = nvml.event_set_create();
      nvml.device_register_events(device, EVENT_TYPE_XID_CRITICAL_ERROR, set);
      xid.set = std::exchange(set, nullptr);
    } catch (const NvmlError&) {
      // Not supported on this GPU or driver: the XID readings stay empty.
    }
    if (set != nullptr) free_event_set(nvml, set);
  }
  if (xid.set == nullptr) return;

  for (int taken = 0; taken < MAX_EVENTS_PER_TICK; ++taken) {
    // A failed wait ends the drain like an empty set: the count stays.
    const std::optional<nvmlEventData_t> event =
        maybe([&] { return nvml.event_set_wait(xid.set, 0); }).value_or(std::nullopt);
    if (!event) break;
    if ((event->eventType & EVENT_TYPE_XID_CRITICAL_ERROR) == 0) continue;
    ++xid.count;
    xid.last = event->eventData;
    log_.warning("gpu {} ({}) reported XID {}", readings.index, literal_str(readings.uuid), event->eventData);
  }
  readings.xid_errors = xid.count;
  readings.last_xid = xid.last;
}

GpuReadings GpuCollector::read_gpu(unsigned index, bool with_processes) {
  GpuBackend& nvml = *nvml_;
  GpuReadings r;
  r.index = index;
  const nvmlDevice_t device = nvml.device_get_handle_by_index(index);
  // UUIDs are ASCII; the check only keeps a corrupt one from making the
  // sample impossible to write as JSON.
  r.uuid = to_str(nvml.device_get_uuid(device));
  identities_[index].uuid = r.uuid;
  r.utilization = supported([&] { return nvml.device_get_utilization_rates(device); });
  r.memory = supported([&] { return nvml.device_get_memory_info(device); });
  r.temperature_c = supported([&] { return nvml.device_get_temperature(device, NVML_TEMPERATURE_GPU); });
  r.power_usage_mw = supported([&] { return nvml.device_get_power_usage(device); });
  r.power_limit_mw = supported([&] { return nvml.device_get_power_management_limit(device); });
  r.fan_speed_pct = maybe([&] { return nvml.device_get_fan_speed(device); });
  r.clock_graphics_mhz = maybe([&] { return nvml.device_get_clock_info(device, NVML_CLOCK_GRAPHICS); });
  r.clock_memory_mhz = maybe([&] { return nvml.device_get_clock_info(device, NVML_CLOCK_MEM); });
  r.ecc_corrected_volatile = maybe([&] {
    return nvml.device_get_total_ecc_errors(device, NVML_SINGLE_BIT_ECC_ERROR, NVML_VOLATILE_ECC_ERROR);
  });
  r.name = to_str(nvml.device_get_name(device));
  identities_[index].name = r.name;
  r.driver_version = supported([&] { return to_str(nvml.system_get_driver_version()); });
  r.cuda_version = cuda_version_text();
  r.max_pcie_link_generation = maybe([&] { return nvml.device_get_max_pcie_link_generation(device); });
  r.max_pcie_link_width = maybe([&] { return nvml.device_get_max_pcie_link_width(device); });

  // Health readings, each on its own: a failure empties that reading only.
  take_xid_events(device, r);
  r.ecc_uncorrected_volatile = maybe([&] {
    return nvml.device_get_total_ecc_errors(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC_ERROR);
  });
  r.ecc_uncorrected_aggregate = maybe([&] {
    return nvml.device_get_total_ecc_errors(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_AGGREGATE_ECC);
  });
  r.remapped_rows = maybe([&] { return nvml.device_get_remapped_rows(device); });
  // A GPU that remaps rows does not retire pages: the reading stays empty there.
  if (!r.remapped_rows) {
    r.retired_pages_pending = maybe([&] { return nvml.device_get_retired_pages_pending_status(device); });
  }
  r.clock_event_reasons = maybe([&] { return nvml.device_get_current_clocks_event_reasons(device); });
  r.pcie_link_generation = maybe([&] { return nvml.device_get_curr_pcie_link_generation(device); });
  r.pcie_link_width = maybe([&] { return nvml.device_get_curr_pcie_link_width(device); });
  r.pcie_replay_errors = maybe([&] { return nvml.device_get_pcie_replay_counter(device); });
  r.energy_mj = maybe([&] { return nvml.device_get_total_energy_consumption(device); });
  r.clock_sm_mhz = maybe([&] { return nvml.device_get_clock_info(device, NVML_CLOCK_SM); });
  r.enforced_power_limit_mw = maybe([&] { return nvml.device_get_enforced_power_limit(device); });
  r.mig_mode = maybe([&] { return nvml.device_get_mig_mode(device); });
  r.nvlink = read_nvlink(device, r);
  r.fabric = read_fabric(device, r);
  if (with_processes) r.processes = read_processes(device, r);
  return r;
}

std::vector<GpuProcess> GpuCollector::read_processes(nvmlDevice_t device, const GpuReadings& readings) {
  GpuBackend& nvml = *nvml_;
  constexpr std::pair<GpuProcessList, std::string_view> LISTS[] = {
      {GpuProcessList::compute, "compute"}, {GpuProcessList::graphics, "graphics"}, {GpuProcessList::mps, "mps"}};
  std::vector<GpuProcess> processes;
  for (const auto& [list, kind] : LISTS) {
    std::vector<nvmlProcessInfo_t> listed;
    try {
      listed = nvml.device_get_running_processes(device, list);
    } catch (const NvmlError& e) {
      note_missing(e, "GPU processes");
      continue;
    }
    for (const nvmlProcessInfo_t& info : listed) {
      auto known = std::find_if(processes.begin(), processes.end(),
                                [&](const GpuProcess& p) { return p.pid == info.pid; });
      // Each list gives a process's whole usage: a second list adds no memory.
      if (known != processes.end()) {
        known->kind = "both";
        continue;
      }
      GpuProcess& process = processes.emplace_back();
      process.pid = info.pid;
      process.kind = kind;
      if (info.usedGpuMemory != NVML_VALUE_NOT_AVAILABLE) process.used_memory = info.usedGpuMemory;
      if (info.gpuInstanceId != NO_MIG_INSTANCE) process.gpu_instance_id = info.gpuInstanceId;
      if (info.computeInstanceId != NO_MIG_INSTANCE) process.compute_instance_id = info.computeInstanceId;
    }
  }
  std::sort(processes.begin(), processes.end(), [](const GpuProcess& a, const GpuProcess& b) { return a.pid < b.pid; });

  // NVML gives no per-process utilisation on MIG.
  const bool mig = readings.mig_mode && readings.mig_mode->current == NVML_DEVICE_MIG_ENABLE;
  if (processes.empty() || mig) return processes;
  unsigned long long& last_seen = process_samples_seen_[gpu_resource_key(readings.index, readings.uuid)];
  std::vector<nvmlProcessUtilizationSample_t> utilization;
  try {
    utilization = nvml.device_get_process_utilization(device, last_seen);
  } catch (const NvmlError& e) {
    note_missing(e, "per-process utilisation");
  }
  // The newest sample of each process counts.
  std::unordered_map<unsigned, const nvmlProcessUtilizationSample_t*> newest;
  for (const auto& sample : utilization) {
    last_seen = std::max(last_seen, sample.timeStamp);
    const auto*& kept = newest[sample.pid];
    if (kept == nullptr || sample.timeStamp >= kept->timeStamp) kept = &sample;
  }
  for (GpuProcess& process : processes) {
    const auto found = newest.find(process.pid);
    if (found == newest.end()) continue;
    process.sm_util_pct = found->second->smUtil;
    process.memory_util_pct = found->second->memUtil;
    process.encoder_util_pct = found->second->encUtil;
    process.decoder_util_pct = found->second->decUtil;
  }
  return processes;
}

void GpuCollector::note_missing(const NvmlError& error, std::string_view what) {
  if (error.code() != NVML_ERROR_FUNCTION_NOT_FOUND) return;
  if (missing_noted_.emplace(what).second) {
    log_.debug("NVML library lacks the entry point for {}: those readings stay null", what);
  }
}

std::optional<NvLinkReadings> GpuCollector::read_nvlink(nvmlDevice_t device, const GpuReadings& readings) {
  GpuBackend& nvml = *nvml_;
  // The GPU's own link count bounds the loop; without it the links are
  // probed up to the first index NVML calls invalid.
  std::optional<unsigned> link_count;
  try {
    nvmlFieldValue_t count{};
    count.fieldId = FI_DEV_NVLINK_LINK_COUNT;
    nvml.device_get_field_values(device, std::span(&count, 1));
    if (const auto value = field_count(count)) link_count = static_cast<unsigned>(std::min<unsigned long long>(*value, MAX_NVLINK_LINKS));
  } catch (const NvmlError& e) {
    note_missing(e, "field values");
  }
  if (link_count == 0u) return std::nullopt;

  std::vector<unsigned> links;  // those that answered their state
  std::set<unsigned> active;
  const unsigned bound = link_count.value_or(MAX_NVLINK_LINKS);
  for (unsigned link = 0; link < bound; ++link) {
    try {
      if (nvml.device_get_nvlink_state(device, link)) active.insert(link);
      links.push_back(link);
    } catch (const NvmlError& e) {
      if (e.code() == NVML_ERROR_INVALID_ARGUMENT) break;
      note_missing(e, "NVLink state");
      if (e.code() == NVML_ERROR_FUNCTION_NOT_FOUND) break;
      // Without a link count, a first link that is not supported means a GPU
      // without NVLink: not worth a probe of every index at every tick.
      if (!link_count && links.empty()) break;
    }
  }
  if (links.empty()) return std::nullopt;

  NvLinkReadings out;
  out.links_active = static_cast<unsigned>(active.size());
  LinkHistory& history = links_[gpu_resource_key(readings.index, readings.uuid)];
  if (!history.first_read) {
    history.first_read = true;
    history.active_at_start = active;
  }
  for (const unsigned link : history.active_at_start) {
    if (active.contains(link)) {
      if (history.reported_down.erase(link) != 0) {
        log_.info("gpu {} ({}) NVLink {} is up again", readings.index, literal_str(readings.uuid), link);
      }
      continue;
    }
    ++out.links_down;
    if (history.reported_down.insert(link).second) {
      log_.warning("gpu {} ({}) NVLink {} is down", readings.index, literal_str(readings.uuid), link);
    }
  }

  // Error counters; where the query is not supported (newer generations),
  // the fields that stand for them, and the throughput of every link, in one
  // field-value call.
  std::vector<nvmlFieldValue_t> fields;
  // For each field, the entry of NVLINK_COUNTERS it stands for (none for throughput).
  std::vector<std::optional<std::size_t>> counter_of_field;
  std::unordered_map<unsigned, unsigned long long> recovery_now;
  for (const unsigned link : links) {
    for (std::size_t c = 0; c < std::size(NVLINK_COUNTERS); ++c) {
      const NvLinkCounter& counter = NVLINK_COUNTERS[c];
      try {
        const unsigned long long value = nvml.device_get_nvlink_error_counter(device, link, counter.counter);
        add_to(out.*counter.sum, value);
        if (counter.counter == NVML_NVLINK_ERROR_DL_RECOVERY) recovery_now[link] = value;
      } catch (const NvmlError& e) {
        note_missing(e, "NVLink error counters");
        if (e.code() == NVML_ERROR_NOT_SUPPORTED && counter.field != 0) {
          nvmlFieldValue_t value{};
          value.fieldId = counter.field;
          value.scopeId = link;
          fields.push_back(value);
          counter_of_field.emplace_back(c);
        }
      }
    }
    for (const unsigned id : {FI_DEV_NVLINK_THROUGHPUT_DATA_TX, FI_DEV_NVLINK_THROUGHPUT_DATA_RX}) {
      nvmlFieldValue_t value{};
      value.fieldId = id;
      value.scopeId = link;
      fields.push_back(value);
      counter_of_field.emplace_back();
    }
  }
  try {
    nvml.device_get_field_values(device, fields);
    for (std::size_t i = 0; i < fields.size(); ++i) {
      const std::optional<unsigned long long> value = field_count(fields[i]);
      if (!value) continue;
      if (counter_of_field[i]) {
        const NvLinkCounter& counter = NVLINK_COUNTERS[*counter_of_field[i]];
        add_to(out.*counter.sum, *value);
        if (counter.counter == NVML_NVLINK_ERROR_DL_RECOVERY) recovery_now[fields[i].scopeId] = *value;
      } else {
        // Throughput comes in KiB.
        add_to(fields[i].fieldId == FI_DEV_NVLINK_THROUGHPUT_DATA_TX ? out.tx_bytes : out.rx_bytes, *value * 1024);
      }
    }
  } catch (const NvmlError& e) {
    note_missing(e, "field values");
  }

  // A recovery counter that rises after the first reading is news, once per
  // rise (not again while it keeps rising tick after tick).
  for (const auto& [link, value] : recovery_now) {
    const auto seen = history.recovery.find(link);
    const bool rose = seen != history.recovery.end() && value > seen->second;
    if (rose && history.recovery_rising.insert(link).second) {
      log_.warning("gpu {} ({}) NVLink {} recovery errors rose from {} to {}", readings.index,
                   literal_str(readings.uuid), link, seen->second, value);
    }
    if (!rose) history.recovery_rising.erase(link);
    history.recovery[link] = value;
  }
  return out;
}

std::optional<GpuFabricInfo> GpuCollector::read_fabric(nvmlDevice_t device, const GpuReadings& readings) {
  std::optional<GpuFabricInfo> fabric;
  try {
    fabric = nvml_->device_get_gpu_fabric_info(device);
  } catch (const NvmlError& e) {
    note_missing(e, "fabric info");
    return std::nullopt;
  }
  LinkHistory& history = links_[gpu_resource_key(readings.index, readings.uuid)];
  if (fabric->state != GPU_FABRIC_STATE_COMPLETED) return fabric;
  if (fabric->status != NVML_SUCCESS && !history.fabric_failed) {
    history.fabric_failed = true;
    log_.warning("gpu {} ({}) fabric registration failed: {}", readings.index, literal_str(readings.uuid),
                 nvml_->error_string(fabric->status));
  } else if (fabric->status == NVML_SUCCESS && history.fabric_failed) {
    history.fabric_failed = false;
    log_.info("gpu {} ({}) fabric registration completed again", readings.index, literal_str(readings.uuid));
  }
  return fabric;
}

void GpuCollector::disable(const std::string& reason) {
  if (unavailable_) return;
  log_.info("GPU collector inactive: {}", reason);
  unavailable_ = true;
}

std::string GpuCollector::cuda_version_text() {
  int version = 0;
  try {
    version = nvml_->system_get_cuda_driver_version();
  } catch (...) {
    return {};
  }
  return fmt::format("{}.{}", version / 1000, version / 10 % 100);
}

MetricValue GpuCollector::mw_to_w(MetricValue milliwatts) {
  if (milliwatts.is_null()) return milliwatts;
  const double value = milliwatts.is_int() ? static_cast<double>(milliwatts.as_int()) : milliwatts.as_real();
  return MetricValue(value / 1000.0);
}

std::string GpuCollector::to_str(std::string_view bytes) { return to_valid_utf8(bytes); }

}  // namespace dorvane

#include "collectors/gpu.h"

#include <cstdint>
#include <limits>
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

MetricValue flag(const std::optional<bool>& value) { return value ? MetricValue(*value) : MetricValue(); }

std::string mig_mode_word(unsigned mode) { return mode == NVML_DEVICE_MIG_ENABLE ? "enabled" : "disabled"; }

// "enabled", "disabled", or the current mode followed by a different pending
// one: "enabled (pending disabled)".
std::string mig_mode_text(const MigMode& mode) {
  std::string text = mig_mode_word(mode.current);
  if (mode.pending != mode.current) text += " (pending " + mig_mode_word(mode.pending) + ")";
  return text;
}

}  // namespace

std::unique_ptr<GpuBackend> load_nvml_binding() { return NvmlLibrary::with_default_names(); }

GpuCollector::GpuCollector(GpuBackendLoader load_binding, Clock wall_clock, std::shared_ptr<WorkerPool> pool,
                           double nvml_deadline)
    : HostCollector(get_logger("dorvane_agent.collectors.gpu")),
      load_binding_(std::move(load_binding)),
      wall_clock_(std::move(wall_clock)),
      pool_(std::move(pool)),
      nvml_deadline_(nvml_deadline) {}

GpuCollector::~GpuCollector() {
  // A call still running on the pool may be using the sets: they stay then.
  if (!nvml_ || (outstanding_ && !outstanding_->done())) return;
  for (auto& [resource_key, xid] : xid_events_) {
    if (xid.set != nullptr) free_event_set(*nvml_, xid.set);
  }
}

Task<std::vector<Sample>> GpuCollector::read_async() {
  if (outstanding_) {
    if (!outstanding_->done()) co_return std::vector<Sample>{};
    // Its samples are stale by now; this tick reads afresh.
    log_.info("NVML calls returned after {:.1f}s; GPU samples resume", outstanding_->elapsed());
    outstanding_.reset();
  }
  if (unavailable_) co_return std::vector<Sample>{};

  auto call = pool_->try_submit<std::vector<Sample>>([this] { return read(); });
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
  co_return call->result();
}

std::vector<Sample> GpuCollector::read() {
  if (unavailable_) return {};
  if (!nvml_) {
    try {
      nvml_ = load_binding_();
      if (!nvml_) throw std::runtime_error("no binding was built");
    } catch (...) {
      _disable("loading the NVML binding failed: " + failure_text());
      return {};
    }
  }

  unsigned count = 0;
  try {
    nvml_->init();
    count = nvml_->device_get_count();
  } catch (...) {
    _disable("NVML unavailable: " + failure_text());
    return {};
  }

  const double collected_at = wall_clock_();
  std::vector<Sample> samples;
  samples.reserve(count);
  for (unsigned index = 0; index < count; ++index) {
    try {
      samples.push_back(_sample_one(index, collected_at));
      lost_.erase(index);
    } catch (const NvmlError& e) {
      if (e.code() == NVML_ERROR_GPU_IS_LOST) {
        samples.push_back(_lost_sample(index, collected_at));
      } else {
        log_.warning("gpu {} sample failed: {}", index, failure_text());
      }
    } catch (...) {
      log_.warning("gpu {} sample failed: {}", index, failure_text());
    }
  }
  return samples;
}

Sample GpuCollector::_lost_sample(unsigned index, double collected_at) {
  const Identity& identity = identities_[index];
  if (lost_.insert(index).second) {
    log_.error("gpu {} ({}) is lost: it fell off the bus or its driver died", index, literal_str(identity.uuid));
  }
  MetricMap metrics{{"gpu_lost", MetricValue(true)}};
  MetaMap meta{{"name", identity.name}, {"uuid", identity.uuid}, {"index", static_cast<std::int64_t>(index)}};
  std::string resource_key = identity.uuid.empty() ? fmt::format("gpu:{}", index) : identity.uuid;
  return Sample("gpu", collected_at, std::move(resource_key), std::move(metrics), std::move(meta));
}

std::pair<MetricValue, MetricValue> GpuCollector::take_xid_events(nvmlDevice_t device, unsigned index,
                                                                  const std::string& uuid,
                                                                  const std::string& resource_key) {
  GpuBackend& nvml = *nvml_;
  XidEvents& xid = xid_events_[resource_key];
  if (!xid.registration_tried) {
    xid.registration_tried = true;
    // The set is kept for the life of the collector (the destructor frees it).
    nvmlEventSet_t set = nullptr;
    try {
      set = nvml.event_set_create();
      nvml.device_register_events(device, EVENT_TYPE_XID_CRITICAL_ERROR, set);
      xid.set = std::exchange(set, nullptr);
    } catch (const NvmlError&) {
      // Not supported on this GPU or driver: the XID keys stay null.
    }
    if (set != nullptr) free_event_set(nvml, set);
  }
  if (xid.set == nullptr) return {MetricValue(), MetricValue()};

  for (int taken = 0; taken < MAX_EVENTS_PER_TICK; ++taken) {
    // A failed wait ends the drain like an empty set: the count stays.
    const std::optional<nvmlEventData_t> event =
        maybe([&] { return nvml.event_set_wait(xid.set, 0); }).value_or(std::nullopt);
    if (!event) break;
    if ((event->eventType & EVENT_TYPE_XID_CRITICAL_ERROR) == 0) continue;
    ++xid.count;
    xid.last = to_metric(event->eventData).as_int();
    log_.warning("gpu {} ({}) reported XID {}", index, literal_str(uuid), event->eventData);
  }
  return {MetricValue(xid.count), xid.last ? MetricValue(*xid.last) : MetricValue()};
}

Sample GpuCollector::_sample_one(unsigned index, double collected_at) {
  GpuBackend& nvml = *nvml_;
  const nvmlDevice_t device = nvml.device_get_handle_by_index(index);
  // UUIDs are ASCII; the check only keeps a corrupt one from making the
  // sample impossible to write as JSON.
  const std::string uuid = _to_str(nvml.device_get_uuid(device));
  identities_[index].uuid = uuid;
  const auto utilization = supported([&] { return nvml.device_get_utilization_rates(device); });
  const auto memory = supported([&] { return nvml.device_get_memory_info(device); });
  const auto temperature = supported([&] { return nvml.device_get_temperature(device, NVML_TEMPERATURE_GPU); });
  const auto power_usage = supported([&] { return nvml.device_get_power_usage(device); });
  const auto power_limit_mw = supported([&] { return nvml.device_get_power_management_limit(device); });
  const MetricValue fan_speed = _safe([&] { return nvml.device_get_fan_speed(device); });
  const MetricValue clock_graphics = _safe([&] { return nvml.device_get_clock_info(device, NVML_CLOCK_GRAPHICS); });
  const MetricValue clock_memory = _safe([&] { return nvml.device_get_clock_info(device, NVML_CLOCK_MEM); });
  const MetricValue ecc_errors = _safe([&] {
    return nvml.device_get_total_ecc_errors(device, NVML_SINGLE_BIT_ECC_ERROR, NVML_VOLATILE_ECC_ERROR);
  });
  std::string name = _to_str(nvml.device_get_name(device));
  identities_[index].name = name;
  const auto driver_version = supported([&] { return _to_str(nvml.system_get_driver_version()); });
  std::string cuda_version = _cuda_version();
  const MetricValue pcie_gen = _safe([&] { return nvml.device_get_max_pcie_link_generation(device); });
  const MetricValue pcie_width = _safe([&] { return nvml.device_get_max_pcie_link_width(device); });

  // Health readings, each on its own: a failure is a null for its keys only.
  std::string resource_key = uuid.empty() ? fmt::format("gpu:{}", index) : uuid;
  const auto [xid_errors, last_xid] = take_xid_events(device, index, uuid, resource_key);
  const MetricValue ecc_uncorrected_volatile = _safe([&] {
    return nvml.device_get_total_ecc_errors(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_VOLATILE_ECC_ERROR);
  });
  const MetricValue ecc_uncorrected_aggregate = _safe([&] {
    return nvml.device_get_total_ecc_errors(device, NVML_MEMORY_ERROR_TYPE_UNCORRECTED, NVML_AGGREGATE_ECC);
  });
  const auto remapped_rows = maybe([&] { return nvml.device_get_remapped_rows(device); });
  // A GPU that remaps rows does not retire pages: the key is null there.
  const auto retired_pages_pending =
      remapped_rows ? std::nullopt : maybe([&] { return nvml.device_get_retired_pages_pending_status(device); });
  const auto clock_reasons = maybe([&] { return nvml.device_get_current_clocks_event_reasons(device); });
  const auto clock_reason = [&](unsigned long long bit) {
    return clock_reasons ? MetricValue((*clock_reasons & bit) != 0) : MetricValue();
  };
  const MetricValue pcie_link_gen = _safe([&] { return nvml.device_get_curr_pcie_link_generation(device); });
  const MetricValue pcie_link_width = _safe([&] { return nvml.device_get_curr_pcie_link_width(device); });
  const MetricValue pcie_replay_errors = _safe([&] { return nvml.device_get_pcie_replay_counter(device); });
  const MetricValue energy = _safe([&] { return nvml.device_get_total_energy_consumption(device); });
  const MetricValue clock_sm = _safe([&] { return nvml.device_get_clock_info(device, NVML_CLOCK_SM); });
  const MetricValue power_limit_enforced =
      _mw_to_w(_safe([&] { return nvml.device_get_enforced_power_limit(device); }));
  const auto mig_mode = maybe([&] { return nvml.device_get_mig_mode(device); });

  const auto reading = [](const auto& value, auto member) {
    return value ? to_metric((*value).*member) : MetricValue();
  };
  const auto watts = [](const std::optional<unsigned>& milliwatts) {
    return milliwatts ? _mw_to_w(to_metric(*milliwatts)) : MetricValue();
  };

  MetricMap metrics;
  metrics.reserve(33);
  metrics.emplace_back("utilization_pct", reading(utilization, &nvmlUtilization_t::gpu));
  metrics.emplace_back("memory_used_bytes", reading(memory, &nvmlMemory_t::used));
  metrics.emplace_back("memory_free_bytes", reading(memory, &nvmlMemory_t::free));
  metrics.emplace_back("memory_total_bytes", reading(memory, &nvmlMemory_t::total));
  metrics.emplace_back("temperature_c", temperature ? to_metric(*temperature) : MetricValue());
  metrics.emplace_back("power_draw_w", watts(power_usage));
  metrics.emplace_back("power_limit_w", watts(power_limit_mw));
  metrics.emplace_back("fan_speed_pct", fan_speed);
  metrics.emplace_back("clock_graphics_mhz", clock_graphics);
  metrics.emplace_back("clock_memory_mhz", clock_memory);
  metrics.emplace_back("ecc_errors_total", ecc_errors);
  metrics.emplace_back("xid_errors", xid_errors);
  metrics.emplace_back("last_xid", last_xid);
  metrics.emplace_back("ecc_uncorrected_volatile", ecc_uncorrected_volatile);
  metrics.emplace_back("ecc_uncorrected_aggregate", ecc_uncorrected_aggregate);
  metrics.emplace_back("remapped_rows_correctable", reading(remapped_rows, &RemappedRows::correctable));
  metrics.emplace_back("remapped_rows_uncorrectable", reading(remapped_rows, &RemappedRows::uncorrectable));
  metrics.emplace_back("row_remap_pending", remapped_rows ? MetricValue(remapped_rows->pending) : MetricValue());
  metrics.emplace_back("row_remap_failed", remapped_rows ? MetricValue(remapped_rows->failed) : MetricValue());
  metrics.emplace_back("retired_pages_pending", flag(retired_pages_pending));
  metrics.emplace_back("clock_event_reasons", clock_reasons ? to_metric(*clock_reasons) : MetricValue());
  metrics.emplace_back("throttle_hw_slowdown", clock_reason(CLOCKS_EVENT_REASON_HW_SLOWDOWN));
  metrics.emplace_back("throttle_hw_thermal", clock_reason(CLOCKS_EVENT_REASON_HW_THERMAL_SLOWDOWN));
  metrics.emplace_back("throttle_hw_power_brake", clock_reason(CLOCKS_EVENT_REASON_HW_POWER_BRAKE_SLOWDOWN));
  metrics.emplace_back("throttle_sw_power_cap", clock_reason(CLOCKS_EVENT_REASON_SW_POWER_CAP));
  metrics.emplace_back("throttle_sw_thermal", clock_reason(CLOCKS_EVENT_REASON_SW_THERMAL_SLOWDOWN));
  metrics.emplace_back("pcie_link_gen", pcie_link_gen);
  metrics.emplace_back("pcie_link_width", pcie_link_width);
  metrics.emplace_back("pcie_replay_errors", pcie_replay_errors);
  metrics.emplace_back("energy_mj", energy);
  metrics.emplace_back("clock_sm_mhz", clock_sm);
  metrics.emplace_back("power_limit_enforced_w", power_limit_enforced);
  metrics.emplace_back("memory_copy_util_pct", reading(utilization, &nvmlUtilization_t::memory));

  MetaMap meta;
  meta.reserve(8);
  meta.emplace_back("name", std::move(name));
  meta.emplace_back("uuid", uuid);
  meta.emplace_back("index", static_cast<std::int64_t>(index));
  meta.emplace_back("driver_version", driver_version ? Value(*driver_version) : Value());
  meta.emplace_back("cuda_version", std::move(cuda_version));
  meta.emplace_back("pcie_gen", pcie_gen.to_value());
  meta.emplace_back("pcie_width", pcie_width.to_value());
  if (mig_mode) meta.emplace_back("mig_mode", mig_mode_text(*mig_mode));

  return Sample("gpu", collected_at, std::move(resource_key), std::move(metrics), std::move(meta));
}

void GpuCollector::_disable(const std::string& reason) {
  if (unavailable_) return;
  log_.info("GPU collector inactive: {}", reason);
  unavailable_ = true;
}

std::string GpuCollector::_cuda_version() {
  int version = 0;
  try {
    version = nvml_->system_get_cuda_driver_version();
  } catch (...) {
    return {};
  }
  return fmt::format("{}.{}", version / 1000, version / 10 % 100);
}

MetricValue GpuCollector::_mw_to_w(MetricValue milliwatts) {
  if (milliwatts.is_null()) return milliwatts;
  const double value = milliwatts.is_int() ? static_cast<double>(milliwatts.as_int()) : milliwatts.as_real();
  return MetricValue(value / 1000.0);
}

std::string GpuCollector::_to_str(std::string_view bytes) { return to_valid_utf8(bytes); }

MetricValue GpuCollector::to_metric(unsigned long long value) {
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  return MetricValue(static_cast<std::int64_t>(value < max ? value : max));
}

}  // namespace dorvane

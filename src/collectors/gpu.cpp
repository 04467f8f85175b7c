/*
 * Turns the NVML readings of each GPU into "gpu" samples and per-process samples through two
 * constant tables, one mapping readings to metrics and one to meta members.
 * GpuCollector::read_async asks the probe for one tick's NVML calls and waits at most the
 * deadline. A call that did not return is kept as outstanding, so no further call starts until it
 * does. samples_of then walks each GPU's answer, folding in state kept across ticks by resource
 * key or index: running XID counts, the NVLink baseline and recovery counters, fabric failure,
 * cached identities and lost GPUs. read runs the same coroutine to completion on a private event
 * loop.
 */
#include "collectors/gpu.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "core/literal.h"

namespace dorvane {

namespace {

// Any mode value other than the enable constant reads as "disabled".
std::string mig_mode_word(unsigned mode) { return mode == NVML_DEVICE_MIG_ENABLE ? "enabled" : "disabled"; }

// "enabled", "disabled", or the current mode followed by a different pending
// one: "enabled (pending disabled)".
std::string mig_mode_text(const MigMode& mode) {
  std::string text = mig_mode_word(mode.current);
  // The pending mode is shown only when it differs, so a settled GPU reads just "enabled" or
  // "disabled".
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

// One row of the metric table; read is a plain function pointer, so each template instantiation
// below can sit in a constexpr array.
struct GpuMetric {
  std::string_view key;
  Reading (*read)(const GpuReadings&);
  Unit unit;
};

// The member is already an optional number, so an empty member gives an empty reading.
template <auto Member>
Reading whole(const GpuReadings& readings) {
  return readings.*Member;
}

// One field of a reading that NVML gives as a structure.
template <auto Member, auto Field>
Reading field(const GpuReadings& readings) {
  // An absent structure makes every field of it empty, not zero.
  const auto& reading = readings.*Member;
  return reading ? Reading((*reading).*Field) : std::nullopt;
}

// One reason of the clock event reason mask.
template <unsigned long long Bit>
Reading clock_event(const GpuReadings& readings) {
  // Yields the masked bit itself, not 0 or 1: a bit worth 8 gives 8 when set and 0 when clear. The
  // FLAG unit turns that into true or false.
  return readings.clock_event_reasons ? Reading(*readings.clock_event_reasons & Bit) : std::nullopt;
}

// One NVLink reading.
template <auto Field>
Reading nvlink(const GpuReadings& readings) {
  if (!readings.nvlink) return std::nullopt;
  const auto& value = (*readings.nvlink).*Field;
  // Plain unsigned members are always present once NVLink was read; the other members are optional
  // and may each be empty on their own.
  if constexpr (std::is_same_v<std::decay_t<decltype(value)>, unsigned>) {
    return Reading(value);
  } else {
    return value ? Reading(*value) : std::nullopt;
  }
}

// 1 when the fabric registration completed with success, 0 when it completed
// with a failure; empty while it runs or where there is none.
Reading fabric_ok(const GpuReadings& readings) {
  // In progress, not started or absent all give no value, so fabric_ok is null rather than 0 until
  // registration ends.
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

// An empty reading becomes a null metric, so every key in the table still appears in the sample.
MetricValue metric_of(const Reading& reading, Unit unit) {
  if (!reading) return {};
  switch (unit) {
    case Unit::COUNT: return count_metric(*reading);
    // Milliwatts are clamped as counts first, then divided: 250000 mW gives 250.0 W.
    case Unit::WATTS: return GpuCollector::mw_to_w(count_metric(*reading));
    case Unit::FLAG: return MetricValue(*reading != 0);
  }
  // Reached only for a value outside the three enumerators, which is then sent as null.
  return {};
}

// A meta member of a GPU sample; an empty answer leaves the member out.
struct GpuMeta {
  std::string_view key;
  std::optional<Value> (*read)(const GpuReadings&);
};

// An empty reading gives a null Value, which keeps the key in meta; a present one is clamped like
// a count.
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
       // A missing driver version is sent as null rather than left out.
       return r.driver_version ? Value(*r.driver_version) : Value();
     }},
    {"cuda_version", [](const GpuReadings& r) -> std::optional<Value> { return Value(r.cuda_version); }},
    {"pcie_gen", [](const GpuReadings& r) -> std::optional<Value> { return count_value(r.max_pcie_link_generation); }},
    {"pcie_width", [](const GpuReadings& r) -> std::optional<Value> { return count_value(r.max_pcie_link_width); }},
    {"mig_mode",
     [](const GpuReadings& r) -> std::optional<Value> {
       // Without a MIG mode reading the member is omitted altogether.
       return r.mig_mode ? std::optional<Value>(mig_mode_text(*r.mig_mode)) : std::nullopt;
     }},
    {"fabric_state",
     [](const GpuReadings& r) -> std::optional<Value> {
       return r.fabric ? std::optional<Value>(std::string(fabric_state_word(r.fabric->state))) : std::nullopt;
     }},
    {"fabric_health",
     [](const GpuReadings& r) -> std::optional<Value> {
       // Health text needs both the fabric reading and its optional mask; if either is missing,
       // the member is omitted.
       return r.fabric && r.fabric->health_mask ? std::optional<Value>(fabric_health_text(*r.fabric->health_mask))
                                                : std::nullopt;
     }},
};

// The conditions of the fabric health mask, by shift.
struct FabricCondition {
  unsigned shift;
  std::string_view words;
};
// The order here is the order of conditions in the health text.
constexpr FabricCondition FABRIC_CONDITIONS[] = {
    {GPU_FABRIC_HEALTH_SHIFT_DEGRADED_BW, "degraded bandwidth"},
    {GPU_FABRIC_HEALTH_SHIFT_ROUTE_RECOVERY, "route recovery"},
    {GPU_FABRIC_HEALTH_SHIFT_ROUTE_UNHEALTHY, "route unhealthy"},
    {GPU_FABRIC_HEALTH_SHIFT_ACCESS_TIMEOUT_RECOVERY, "access timeout recovery"},
};

}  // namespace

// Every state other than the three listed, including unknown values, reads "not_supported".
std::string_view fabric_state_word(nvmlGpuFabricState_t state) {
  switch (state) {
    case GPU_FABRIC_STATE_NOT_STARTED: return "not_started";
    case GPU_FABRIC_STATE_IN_PROGRESS: return "in_progress";
    case GPU_FABRIC_STATE_COMPLETED: return "completed";
    default: return "not_supported";
  }
}

// Each condition is a bit field at its shift. Those whose field equals the true value are joined
// by ", " in table order, so degraded bandwidth plus route unhealthy gives "degraded bandwidth,
// route unhealthy", and none gives "healthy".
std::string fabric_health_text(unsigned health_mask) {
  std::string text;
  for (const FabricCondition& condition : FABRIC_CONDITIONS) {
    // The field is masked to its width and compared with the true value, so other non-zero codes
    // in the field do not count.
    if (((health_mask >> condition.shift) & GPU_FABRIC_HEALTH_WIDTH_MASK) != GPU_FABRIC_HEALTH_TRUE) continue;
    if (!text.empty()) text += ", ";
    text += condition.words;
  }
  return text.empty() ? "healthy" : text;
}

// Clamps unsigned counts into the signed 64-bit range of MetricValue: any value at or above
// INT64_MAX, such as 2^64-1, is sent as 9223372036854775807.
MetricValue count_metric(unsigned long long value) {
  constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max());
  return MetricValue(static_cast<std::int64_t>(value < max ? value : max));
}

// Every metric key is emitted in table order, null where unread; meta members appear only where
// their read gives a value. The resource key comes from the GPU's index and UUID.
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

// The resource key is the GPU's key plus "/" and the pid, so one process on two GPUs yields two
// samples.
Sample gpu_process_sample(const GpuReadings& gpu, const GpuProcess& process, double collected_at) {
  // Each utilisation or memory reading that is empty becomes a null metric rather than being left
  // out.
  const auto count = [](const auto& reading) { return reading ? count_metric(*reading) : MetricValue(); };
  MetricMap metrics{{"used_memory_bytes", count(process.used_memory)},
                    {"sm_util_pct", count(process.sm_util_pct)},
                    {"memory_util_pct", count(process.memory_util_pct)},
                    {"encoder_util_pct", count(process.encoder_util_pct)},
                    {"decoder_util_pct", count(process.decoder_util_pct)}};
  // A process without identity takes the default-constructed identity; because it is static, the
  // reference to it stays valid for the whole function.
  static const ProcessIdentity GONE;
  const ProcessIdentity& who = process.identity ? *process.identity : GONE;
  MetaMap meta{{"gpu_index", static_cast<std::int64_t>(gpu.index)},
               {"gpu_uuid", gpu.uuid},
               {"pid", static_cast<std::int64_t>(process.pid)},
               {"name", who.name},
               {"user", who.user},
               {"kind", process.kind}};
  // MIG instance ids appear only when the process reports them; the attribution members after them
  // are always present.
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

// An empty processes argument means no process samples and no companion collector.
GpuCollector::GpuCollector(std::shared_ptr<Probe> probe, Clock wall_clock, double nvml_deadline,
                           std::optional<GpuProcessReading> processes)
    : HostCollector(get_logger("dorvane_agent.collectors.gpu")),
      probe_(std::move(probe)),
      wall_clock_(std::move(wall_clock)),
      nvml_deadline_(nvml_deadline),
      processes_(processes) {}

Task<std::vector<Sample>> GpuCollector::read_async() {
  // Cleared first so companions_ticked reports processes only for a tick that read them.
  processes_ticked_ = false;
  // At most one NVML call is in flight: while an earlier call has not returned, each tick returns
  // nothing and starts none.
  if (outstanding_) {
    if (!outstanding_->done()) co_return std::vector<Sample>{};
    // Its samples are stale by now; this tick reads afresh.
    log_.info("NVML calls returned after {:.1f}s; GPU samples resume", outstanding_->elapsed());
    // Its result is dropped, since it was gathered for an earlier tick.
    outstanding_.reset();
  }
  // Set by disable; while it is set, ticks return nothing.
  if (unavailable_) co_return std::vector<Sample>{};

  // The processes' due time needs the clock before the call; that reading
  // then stamps the tick. Ticks come a little more than an interval apart,
  // so "due" allows a tenth of one; a clock that went back reads them at once.
  std::optional<double> stamped_at;
  bool with_processes = false;
  if (processes_) {
    stamped_at = wall_clock_();
    // Processes are read on the first tick, when the clock went back, or once 90% of their
    // interval has passed. With a 60 s interval and the last read at 1000, a tick at 1054 reads
    // them and one at 1053 does not.
    with_processes = !processes_read_at_ || *stamped_at < *processes_read_at_ ||
                     *stamped_at - *processes_read_at_ >= processes_->interval * 0.9;
  }
  // An empty result means every worker thread is held by a call that has not returned.
  auto call = probe_->try_gpu_tick(with_processes);
  if (!call) {
    // Logged once per run of refusals; the next call that gets a thread re-arms it.
    if (!pool_full_reported_) {
      log_.warning("gpu collect skipped: all {} worker threads are held by calls that have not returned",
                   probe_->max_runners());
      pool_full_reported_ = true;
    }
    co_return std::vector<Sample>{};
  }
  pool_full_reported_ = false;
  // On timeout the call is kept as outstanding rather than abandoned, and this tick returns
  // nothing.
  if (!co_await call->wait_for(nvml_deadline_)) {
    log_.warning("NVML calls did not return within {}s; GPU samples are skipped until they return",
                 number_text(nvml_deadline_));
    outstanding_ = std::move(call);
    co_return std::vector<Sample>{};
  }
  GpuTick tick;
  try {
    // Only ProbeUnavailable becomes an empty tick here; any other exception leaves the coroutine,
    // and read rethrows it.
    tick = call->result();
  } catch (const ProbeUnavailable&) {
    // The probe's own death is reported where it is seen; the tick is as
    // one where NVML cannot be used, and the next may read again.
    co_return std::vector<Sample>{};
  }
  // The process time advances only once a call with processes returned, so a timed-out or failed
  // one leaves them due on the next tick.
  if (with_processes) {
    processes_read_at_ = stamped_at;
    processes_ticked_ = true;
  }
  // stamped_at is the clock reading taken before the call when processes are configured, and empty
  // otherwise.
  co_return samples_of(tick, stamped_at);
}

// Drives read_async to completion on a private io_context, so the caller blocks until the NVML
// call returns or its deadline passes. An exception from the coroutine is rethrown here.
std::vector<Sample> GpuCollector::read() {
  asio::io_context io;
  std::optional<std::vector<Sample>> samples;
  std::exception_ptr failure;
  asio::co_spawn(io, read_async(), [&](std::exception_ptr error, std::vector<Sample> tick) {
    failure = error;
    samples = std::move(tick);
  });
  io.run();
  if (failure) std::rethrow_exception(failure);
  // samples stays empty only if the completion handler never ran, which gives an empty list.
  return std::move(samples).value_or(std::vector<Sample>{});
}

// Declares the process samples as a collector of their own with their own interval.
std::vector<CompanionCollector> GpuCollector::companions() const {
  if (!processes_) return {};
  return {{std::string(GPU_PROCESSES_COLLECTOR), processes_->interval}};
}

std::vector<std::string> GpuCollector::companions_ticked() const {
  if (!processes_ticked_) return {};
  return {std::string(GPU_PROCESSES_COLLECTOR)};
}

std::vector<Sample> GpuCollector::samples_of(GpuTick& tick, std::optional<double> stamped_at) {
  // An unavailable tick switches the collector off through disable and yields no samples.
  if (tick.unavailable) {
    disable(*tick.unavailable);
    return {};
  }
  // Without a stamp from before the call, the clock is read now, after the answers are in.
  const double collected_at = stamped_at ? *stamped_at : wall_clock_();
  std::vector<Sample> samples;
  std::vector<Sample> process_samples;
  samples.reserve(tick.gpus.size());
  for (GpuAnswer& answer : tick.gpus) {
    GpuReadings& readings = answer.readings;
    const unsigned index = readings.index;
    // Identity is cached even when the GPU's readings failed, so a later lost sample can still
    // name it.
    if (answer.uuid_read) identities_[index].uuid = readings.uuid;
    if (answer.name_read) identities_[index].name = readings.name;
    if (answer.outcome == GpuAnswer::Outcome::READ) {
      const std::string key = gpu_resource_key(index, readings.uuid);
      count_xids(readings, key);
      // Missing entry points are noted on both the read and the failed paths.
      for (const std::string& what : answer.missing) note_missing(what);
      follow_links(readings, key);
      follow_fabric(readings, key);
      samples.push_back(gpu_sample(readings, collected_at));
      for (const GpuProcess& process : readings.processes) {
        process_samples.push_back(gpu_process_sample(readings, process, collected_at));
      }
      // A GPU read again leaves the lost set, so a later loss is logged anew.
      lost_.erase(index);
      continue;
    }
    for (const std::string& what : answer.missing) note_missing(what);
    // A lost GPU still yields a sample flagging the loss; any other failure only logs a warning.
    if (answer.outcome == GpuAnswer::Outcome::LOST) {
      samples.push_back(lost_sample(index, collected_at));
    } else {
      log_.warning("gpu {} sample failed: {}", index, answer.failure);
    }
  }
  // Process samples follow all GPU samples rather than interleaving with them.
  samples.insert(samples.end(), std::make_move_iterator(process_samples.begin()),
                 std::make_move_iterator(process_samples.end()));
  return samples;
}

// XID counts build up per resource key across ticks and replace the reading with the running
// totals: codes 5, then 7 and 9 on a later tick, give xid_errors 3 and last_xid 9. With no XID
// reading, the totals are left as read.
void GpuCollector::count_xids(GpuReadings& readings, const std::string& key) {
  if (!readings.xids) return;
  XidCount& seen = xids_[key];
  for (const unsigned long long code : *readings.xids) {
    ++seen.count;
    seen.last = code;
    log_.warning("gpu {} ({}) reported XID {}", readings.index, literal_str(readings.uuid), code);
  }
  readings.xid_errors = seen.count;
  readings.last_xid = seen.last;
}

// Links active at the first reading are the baseline. A baseline link absent now counts as down
// and is warned once until it returns: with a baseline of 0 to 3 and links 0 and 2 active,
// links_down is 2. A link first active later is never counted.
void GpuCollector::follow_links(GpuReadings& readings, const std::string& key) {
  if (!readings.nvlink) return;
  NvLinkReadings& links = *readings.nvlink;
  const std::set<unsigned> active(links.active.begin(), links.active.end());
  LinkHistory& history = links_[key];
  if (!history.first_read) {
    history.first_read = true;
    history.active_at_start = active;
  }
  // Recounted from zero each tick against the baseline.
  links.links_down = 0;
  for (const unsigned link : history.active_at_start) {
    if (active.contains(link)) {
      if (history.reported_down.erase(link) != 0) {
        log_.info("gpu {} ({}) NVLink {} is up again", readings.index, literal_str(readings.uuid), link);
      }
      continue;
    }
    ++links.links_down;
    if (history.reported_down.insert(link).second) {
      log_.warning("gpu {} ({}) NVLink {} is down", readings.index, literal_str(readings.uuid), link);
    }
  }
  // A recovery counter that rises after the first reading is news, once per
  // rise (not again while it keeps rising tick after tick).
  for (const auto& [link, value] : links.recovery_by_link) {
    // Counters of 0, 2, 3, 3, 5 on successive ticks warn at 2 and at 5: the rise to 3 continues a
    // rise, and the flat tick re-arms the warning. A link's first value is never a rise.
    const auto seen = history.recovery.find(link);
    const bool rose = seen != history.recovery.end() && value > seen->second;
    if (rose && history.recovery_rising.insert(link).second) {
      log_.warning("gpu {} ({}) NVLink {} recovery errors rose from {} to {}", readings.index,
                   literal_str(readings.uuid), link, seen->second, value);
    }
    if (!rose) history.recovery_rising.erase(link);
    history.recovery[link] = value;
  }
}

// Only completed registrations count. A failure is warned once, and the next success logs the
// recovery once, with the state kept in the same per-key history as NVLink.
void GpuCollector::follow_fabric(const GpuReadings& readings, const std::string& key) {
  if (!readings.fabric || readings.fabric->state != GPU_FABRIC_STATE_COMPLETED) return;
  LinkHistory& history = links_[key];
  if (readings.fabric->status != NVML_SUCCESS && !history.fabric_failed) {
    history.fabric_failed = true;
    log_.warning("gpu {} ({}) fabric registration failed: {}", readings.index, literal_str(readings.uuid),
                 readings.fabric_failure);
  } else if (readings.fabric->status == NVML_SUCCESS && history.fabric_failed) {
    history.fabric_failed = false;
    log_.info("gpu {} ({}) fabric registration completed again", readings.index, literal_str(readings.uuid));
  }
}

// Each entry point is logged once for the collector's lifetime.
void GpuCollector::note_missing(const std::string& what) {
  if (missing_noted_.emplace(what).second) {
    log_.debug("NVML library lacks the entry point for {}: those readings stay null", what);
  }
}

// Uses the last name and UUID cached for the index. The error is logged once per loss, until the
// GPU is read again.
Sample GpuCollector::lost_sample(unsigned index, double collected_at) {
  const Identity& identity = identities_[index];
  if (lost_.insert(index).second) {
    log_.error("gpu {} ({}) is lost: it fell off the bus or its driver died", index, literal_str(identity.uuid));
  }
  MetricMap metrics{{"gpu_lost", MetricValue(true)}};
  MetaMap meta{{"name", identity.name}, {"uuid", identity.uuid}, {"index", static_cast<std::int64_t>(index)}};
  return Sample("gpu", collected_at, gpu_resource_key(index, identity.uuid), std::move(metrics), std::move(meta));
}

// Only the first reason is logged; later calls change nothing.
void GpuCollector::disable(const std::string& reason) {
  if (unavailable_) return;
  log_.info("GPU collector inactive: {}", reason);
  unavailable_ = true;
}

// Null passes through unchanged; integer or real milliwatts become real watts.
MetricValue GpuCollector::mw_to_w(MetricValue milliwatts) {
  if (milliwatts.is_null()) return milliwatts;
  const double value = milliwatts.is_int() ? static_cast<double>(milliwatts.as_int()) : milliwatts.as_real();
  return MetricValue(value / 1000.0);
}

}  // namespace dorvane

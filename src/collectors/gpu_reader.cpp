#include "collectors/gpu_reader.h"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "core/failure.h"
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

void free_event_set(GpuBackend& nvml, nvmlEventSet_t set) noexcept {
  try {
    nvml.event_set_free(set);
  } catch (const NvmlError&) {
    // Nothing more to do: the driver keeps what it would not free.
  }
}

// Text from NVML as valid UTF-8. UUIDs are ASCII; the check only keeps a
// corrupt one from making the sample impossible to write as JSON.
std::string text_of(std::string_view bytes) { return to_valid_utf8(bytes); }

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

// Sets the recovery counter of `link`, the later answer counting.
void set_recovery(NvLinkReadings& out, unsigned link, unsigned long long value) {
  for (auto& [known, counter] : out.recovery_by_link) {
    if (known == link) {
      counter = value;
      return;
    }
  }
  out.recovery_by_link.emplace_back(link, value);
}

}  // namespace

std::string gpu_resource_key(unsigned index, const std::string& uuid) {
  return uuid.empty() ? fmt::format("gpu:{}", index) : uuid;
}

std::unique_ptr<GpuBackend> load_nvml_binding() { return NvmlLibrary::with_default_names(); }

GpuReader::GpuReader(GpuBackendLoader load_binding, std::shared_ptr<ProcessIdentityReader> identities)
    : load_binding_(std::move(load_binding)), identities_(std::move(identities)) {
  if (!identities_) identities_ = std::make_shared<ProcessIdentityReader>();
}

GpuReader::~GpuReader() {
  if (!nvml_) return;
  for (auto& [resource_key, xid] : xid_events_) {
    if (xid.set != nullptr) free_event_set(*nvml_, xid.set);
  }
}

std::optional<std::string> GpuReader::start() {
  if (started_) return unavailable_;
  started_ = true;
  try {
    nvml_ = load_binding_();
    if (!nvml_) throw std::runtime_error("no binding was built");
  } catch (...) {
    unavailable_ = "loading the NVML binding failed: " + failure_text();
    return unavailable_;
  }
  try {
    nvml_->init();
  } catch (...) {
    unavailable_ = "NVML unavailable: " + failure_text();
  }
  return unavailable_;
}

GpuTick GpuReader::read(bool with_processes) {
  GpuTick tick;
  if ((tick.unavailable = start())) return tick;
  unsigned count = 0;
  try {
    count = nvml_->device_get_count();
  } catch (...) {
    tick.unavailable = "NVML unavailable: " + failure_text();
    return tick;
  }
  tick.gpus.resize(count);
  for (unsigned index = 0; index < count; ++index) {
    GpuAnswer& answer = tick.gpus[index];
    answer.readings.index = index;
    try {
      read_gpu(nvml_->device_get_handle_by_index(index), answer, with_processes);
    } catch (const NvmlError& e) {
      answer.outcome = e.code() == NVML_ERROR_GPU_IS_LOST ? GpuAnswer::Outcome::LOST : GpuAnswer::Outcome::FAILED;
      answer.failure = failure_text();
    } catch (...) {
      answer.outcome = GpuAnswer::Outcome::FAILED;
      answer.failure = failure_text();
    }
  }
  return tick;
}

void GpuReader::read_gpu(nvmlDevice_t device, GpuAnswer& answer, bool with_processes) {
  GpuBackend& nvml = *nvml_;
  GpuReadings& r = answer.readings;
  r.uuid = text_of(nvml.device_get_uuid(device));
  answer.uuid_read = true;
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
  r.name = text_of(nvml.device_get_name(device));
  answer.name_read = true;
  r.driver_version = supported([&] { return text_of(nvml.system_get_driver_version()); });
  r.cuda_version = cuda_version_text();
  r.max_pcie_link_generation = maybe([&] { return nvml.device_get_max_pcie_link_generation(device); });
  r.max_pcie_link_width = maybe([&] { return nvml.device_get_max_pcie_link_width(device); });

  // Health readings, each on its own: a failure empties that reading only.
  r.xids = take_xid_events(device, gpu_resource_key(r.index, r.uuid));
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
  r.nvlink = read_nvlink(device, answer);
  r.fabric = read_fabric(device, answer);
  if (with_processes) r.processes = read_processes(device, answer);
}

std::optional<std::vector<unsigned long long>> GpuReader::take_xid_events(nvmlDevice_t device,
                                                                          const std::string& key) {
  GpuBackend& nvml = *nvml_;
  XidEvents& xid = xid_events_[key];
  if (!xid.registration_tried) {
    xid.registration_tried = true;
    // The set is kept for the life of the reader (the destructor frees it).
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
  if (xid.set == nullptr) return std::nullopt;

  std::vector<unsigned long long> codes;
  for (int taken = 0; taken < MAX_EVENTS_PER_TICK; ++taken) {
    // A failed wait ends the drain like an empty set.
    const std::optional<nvmlEventData_t> event =
        maybe([&] { return nvml.event_set_wait(xid.set, 0); }).value_or(std::nullopt);
    if (!event) break;
    if ((event->eventType & EVENT_TYPE_XID_CRITICAL_ERROR) == 0) continue;
    codes.push_back(event->eventData);
  }
  return codes;
}

std::vector<GpuProcess> GpuReader::read_processes(nvmlDevice_t device, GpuAnswer& answer) {
  GpuBackend& nvml = *nvml_;
  const GpuReadings& readings = answer.readings;
  constexpr std::pair<GpuProcessList, std::string_view> LISTS[] = {
      {GpuProcessList::compute, "compute"}, {GpuProcessList::graphics, "graphics"}, {GpuProcessList::mps, "mps"}};
  std::vector<GpuProcess> processes;
  for (const auto& [list, kind] : LISTS) {
    std::vector<nvmlProcessInfo_t> listed;
    try {
      listed = nvml.device_get_running_processes(device, list);
    } catch (const NvmlError& e) {
      note_missing(e, "GPU processes", answer);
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
  if (!processes.empty() && !mig) {
    unsigned long long& last_seen = process_samples_seen_[gpu_resource_key(readings.index, readings.uuid)];
    std::vector<nvmlProcessUtilizationSample_t> utilization;
    try {
      utilization = nvml.device_get_process_utilization(device, last_seen);
    } catch (const NvmlError& e) {
      note_missing(e, "per-process utilisation", answer);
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
  }
  // A process that ended since NVML listed it keeps its NVML figures.
  for (GpuProcess& process : processes) process.identity = identities_->read(static_cast<int>(process.pid));
  return processes;
}

void GpuReader::note_missing(const NvmlError& error, std::string_view what, GpuAnswer& answer) {
  if (error.code() != NVML_ERROR_FUNCTION_NOT_FOUND) return;
  if (missing_noted_.emplace(what).second) answer.missing.emplace_back(what);
}

std::optional<NvLinkReadings> GpuReader::read_nvlink(nvmlDevice_t device, GpuAnswer& answer) {
  GpuBackend& nvml = *nvml_;
  // The GPU's own link count bounds the loop; without it the links are
  // probed up to the first index NVML calls invalid.
  std::optional<unsigned> link_count;
  try {
    nvmlFieldValue_t count{};
    count.fieldId = FI_DEV_NVLINK_LINK_COUNT;
    nvml.device_get_field_values(device, std::span(&count, 1));
    if (const auto value = field_count(count)) {
      link_count = static_cast<unsigned>(std::min<unsigned long long>(*value, MAX_NVLINK_LINKS));
    }
  } catch (const NvmlError& e) {
    note_missing(e, "field values", answer);
  }
  if (link_count == 0u) return std::nullopt;

  NvLinkReadings out;
  std::vector<unsigned> links;  // those that answered their state
  const unsigned bound = link_count.value_or(MAX_NVLINK_LINKS);
  for (unsigned link = 0; link < bound; ++link) {
    try {
      if (nvml.device_get_nvlink_state(device, link)) out.active.push_back(link);
      links.push_back(link);
    } catch (const NvmlError& e) {
      if (e.code() == NVML_ERROR_INVALID_ARGUMENT) break;
      note_missing(e, "NVLink state", answer);
      if (e.code() == NVML_ERROR_FUNCTION_NOT_FOUND) break;
      // Without a link count, a first link that is not supported means a GPU
      // without NVLink: not worth a probe of every index at every tick.
      if (!link_count && links.empty()) break;
    }
  }
  if (links.empty()) return std::nullopt;
  out.links_active = static_cast<unsigned>(out.active.size());

  // Error counters; where the query is not supported (newer generations),
  // the fields that stand for them, and the throughput of every link, in one
  // field-value call.
  std::vector<nvmlFieldValue_t> fields;
  // For each field, the entry of NVLINK_COUNTERS it stands for (none for throughput).
  std::vector<std::optional<std::size_t>> counter_of_field;
  for (const unsigned link : links) {
    for (std::size_t c = 0; c < std::size(NVLINK_COUNTERS); ++c) {
      const NvLinkCounter& counter = NVLINK_COUNTERS[c];
      try {
        const unsigned long long value = nvml.device_get_nvlink_error_counter(device, link, counter.counter);
        add_to(out.*counter.sum, value);
        if (counter.counter == NVML_NVLINK_ERROR_DL_RECOVERY) set_recovery(out, link, value);
      } catch (const NvmlError& e) {
        note_missing(e, "NVLink error counters", answer);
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
        if (counter.counter == NVML_NVLINK_ERROR_DL_RECOVERY) set_recovery(out, fields[i].scopeId, *value);
      } else {
        // Throughput comes in KiB.
        add_to(fields[i].fieldId == FI_DEV_NVLINK_THROUGHPUT_DATA_TX ? out.tx_bytes : out.rx_bytes, *value * 1024);
      }
    }
  } catch (const NvmlError& e) {
    note_missing(e, "field values", answer);
  }
  return out;
}

std::optional<GpuFabricInfo> GpuReader::read_fabric(nvmlDevice_t device, GpuAnswer& answer) {
  GpuFabricInfo fabric;
  try {
    fabric = nvml_->device_get_gpu_fabric_info(device);
  } catch (const NvmlError& e) {
    note_missing(e, "fabric info", answer);
    return std::nullopt;
  }
  if (fabric.state == GPU_FABRIC_STATE_COMPLETED && fabric.status != NVML_SUCCESS) {
    answer.readings.fabric_failure = nvml_->error_string(fabric.status);
  }
  return fabric;
}

std::string GpuReader::cuda_version_text() {
  int version = 0;
  try {
    version = nvml_->system_get_cuda_driver_version();
  } catch (...) {
    return {};
  }
  return fmt::format("{}.{}", version / 1000, version / 10 % 100);
}

}  // namespace dorvane

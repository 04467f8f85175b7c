/*
 * Loads the NVML shared library at run time with dlopen and binds each entry point of the
 * DORVANE_NVML_ENTRY_POINTS list by its name or an older one. The calls are wrapped so that a
 * failing result code becomes an NvmlError carrying NVML's own text. Compile-time checks tie the
 * structure layouts, constants and entry-point signatures to the library's binary interface.
 * init() loads the library if it is not loaded yet and then initialises NVML. The wrappers reach
 * entry points through entry(), which throws until loading succeeded, and OPTIONAL entry points
 * are checked at call time by present().
 */
#include "platform/nvml.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace dorvane {

// Our declarations checked against NVIDIA's ABI. The fake NVML library of the
// tests is built from these same declarations, so only these checks catch a
// wrong layout or value. Every number comes from NVIDIA's published nvml.h
// (64-bit Linux); a message names the vendor's identifier where ours differs.

// A member's size is checked beside its offset: padding would hide one that shrank.
static_assert(sizeof(nvmlUtilization_t) == 8);
static_assert(offsetof(nvmlUtilization_t, gpu) == 0 && sizeof(nvmlUtilization_t::gpu) == 4);
static_assert(offsetof(nvmlUtilization_t, memory) == 4 && sizeof(nvmlUtilization_t::memory) == 4);
static_assert(sizeof(nvmlMemory_t) == 24);
static_assert(offsetof(nvmlMemory_t, total) == 0 && sizeof(nvmlMemory_t::total) == 8);
static_assert(offsetof(nvmlMemory_t, free) == 8 && sizeof(nvmlMemory_t::free) == 8);
static_assert(offsetof(nvmlMemory_t, used) == 16 && sizeof(nvmlMemory_t::used) == 8);
static_assert(sizeof(nvmlEventData_t) == 32);
static_assert(offsetof(nvmlEventData_t, device) == 0 && sizeof(nvmlEventData_t::device) == 8);
static_assert(offsetof(nvmlEventData_t, eventType) == 8 && sizeof(nvmlEventData_t::eventType) == 8);
static_assert(offsetof(nvmlEventData_t, eventData) == 16 && sizeof(nvmlEventData_t::eventData) == 8);
static_assert(offsetof(nvmlEventData_t, gpuInstanceId) == 24 && sizeof(nvmlEventData_t::gpuInstanceId) == 4);
static_assert(offsetof(nvmlEventData_t, computeInstanceId) == 28 &&
              sizeof(nvmlEventData_t::computeInstanceId) == 4);
static_assert(sizeof(nvmlProcessInfo_t) == 24);
static_assert(offsetof(nvmlProcessInfo_t, pid) == 0 && sizeof(nvmlProcessInfo_t::pid) == 4);
static_assert(offsetof(nvmlProcessInfo_t, usedGpuMemory) == 8 && sizeof(nvmlProcessInfo_t::usedGpuMemory) == 8);
static_assert(offsetof(nvmlProcessInfo_t, gpuInstanceId) == 16 && sizeof(nvmlProcessInfo_t::gpuInstanceId) == 4);
static_assert(offsetof(nvmlProcessInfo_t, computeInstanceId) == 20 &&
              sizeof(nvmlProcessInfo_t::computeInstanceId) == 4);
static_assert(sizeof(nvmlProcessUtilizationSample_t) == 32);
static_assert(offsetof(nvmlProcessUtilizationSample_t, pid) == 0 && sizeof(nvmlProcessUtilizationSample_t::pid) == 4);
static_assert(offsetof(nvmlProcessUtilizationSample_t, timeStamp) == 8 &&
              sizeof(nvmlProcessUtilizationSample_t::timeStamp) == 8);
static_assert(offsetof(nvmlProcessUtilizationSample_t, smUtil) == 16 &&
              sizeof(nvmlProcessUtilizationSample_t::smUtil) == 4);
static_assert(offsetof(nvmlProcessUtilizationSample_t, memUtil) == 20 &&
              sizeof(nvmlProcessUtilizationSample_t::memUtil) == 4);
static_assert(offsetof(nvmlProcessUtilizationSample_t, encUtil) == 24 &&
              sizeof(nvmlProcessUtilizationSample_t::encUtil) == 4);
static_assert(offsetof(nvmlProcessUtilizationSample_t, decUtil) == 28 &&
              sizeof(nvmlProcessUtilizationSample_t::decUtil) == 4);
// Only the total size of nvmlValue_t is fixed here; the nvmlFieldValue_t checks below place it in
// that structure's last 8 bytes.
static_assert(sizeof(nvmlValue_t) == 8);
static_assert(sizeof(nvmlFieldValue_t) == 40);
static_assert(offsetof(nvmlFieldValue_t, fieldId) == 0 && sizeof(nvmlFieldValue_t::fieldId) == 4);
static_assert(offsetof(nvmlFieldValue_t, scopeId) == 4 && sizeof(nvmlFieldValue_t::scopeId) == 4);
static_assert(offsetof(nvmlFieldValue_t, timestamp) == 8 && sizeof(nvmlFieldValue_t::timestamp) == 8);
static_assert(offsetof(nvmlFieldValue_t, latencyUsec) == 16 && sizeof(nvmlFieldValue_t::latencyUsec) == 8);
static_assert(offsetof(nvmlFieldValue_t, valueType) == 24 && sizeof(nvmlFieldValue_t::valueType) == 4);
static_assert(offsetof(nvmlFieldValue_t, nvmlReturn) == 28 && sizeof(nvmlFieldValue_t::nvmlReturn) == 4);
static_assert(offsetof(nvmlFieldValue_t, value) == 32 && sizeof(nvmlFieldValue_t::value) == 8);
static_assert(sizeof(nvmlGpuFabricInfo_t) == 28);
static_assert(offsetof(nvmlGpuFabricInfo_t, clusterUuid) == 0 && sizeof(nvmlGpuFabricInfo_t::clusterUuid) == 16);
static_assert(offsetof(nvmlGpuFabricInfo_t, status) == 16 && sizeof(nvmlGpuFabricInfo_t::status) == 4);
static_assert(offsetof(nvmlGpuFabricInfo_t, cliqueId) == 20 && sizeof(nvmlGpuFabricInfo_t::cliqueId) == 4);
static_assert(offsetof(nvmlGpuFabricInfo_t, state) == 24 && sizeof(nvmlGpuFabricInfo_t::state) == 1);
static_assert(sizeof(nvmlGpuFabricInfo_v2_t) == 36);
static_assert(offsetof(nvmlGpuFabricInfo_v2_t, version) == 0 && sizeof(nvmlGpuFabricInfo_v2_t::version) == 4);
static_assert(offsetof(nvmlGpuFabricInfo_v2_t, clusterUuid) == 4 &&
              sizeof(nvmlGpuFabricInfo_v2_t::clusterUuid) == 16);
static_assert(offsetof(nvmlGpuFabricInfo_v2_t, status) == 20 && sizeof(nvmlGpuFabricInfo_v2_t::status) == 4);
static_assert(offsetof(nvmlGpuFabricInfo_v2_t, cliqueId) == 24 && sizeof(nvmlGpuFabricInfo_v2_t::cliqueId) == 4);
static_assert(offsetof(nvmlGpuFabricInfo_v2_t, state) == 28 && sizeof(nvmlGpuFabricInfo_v2_t::state) == 1);
static_assert(offsetof(nvmlGpuFabricInfo_v2_t, healthMask) == 32 &&
              sizeof(nvmlGpuFabricInfo_v2_t::healthMask) == 4);
// The version word combines the structure's size in the low bits with version 2 in the top byte:
// 36 | (2 << 24).
static_assert(GPU_FABRIC_INFO_V2 == (sizeof(nvmlGpuFabricInfo_v2_t) | (2u << 24)), "nvmlGpuFabricInfo_v2");
// Handles are pointers and enums are int-sized in the vendor's ABI.
static_assert(sizeof(nvmlEventSet_t) == 8 && sizeof(nvmlDevice_t) == 8);
static_assert(sizeof(nvmlEnableState_t) == 4 && sizeof(nvmlReturn_t) == 4);

// These are the result codes the wrappers test. check treats anything but NVML_SUCCESS as failure,
// event_set_wait reads NVML_ERROR_TIMEOUT as no event, and listed grows its array on
// NVML_ERROR_INSUFFICIENT_SIZE. The fabric query falls back on
// NVML_ERROR_ARGUMENT_VERSION_MISMATCH, and process utilization reads NVML_ERROR_NOT_FOUND as an
// empty list.
static_assert(NVML_SUCCESS == 0);
static_assert(NVML_ERROR_UNINITIALIZED == 1);
static_assert(NVML_ERROR_INVALID_ARGUMENT == 2);
static_assert(NVML_ERROR_NOT_SUPPORTED == 3);
static_assert(NVML_ERROR_NO_PERMISSION == 4);
static_assert(NVML_ERROR_NOT_FOUND == 6);
static_assert(NVML_ERROR_INSUFFICIENT_SIZE == 7);
static_assert(NVML_ERROR_DRIVER_NOT_LOADED == 9);
static_assert(NVML_ERROR_TIMEOUT == 10);
static_assert(NVML_ERROR_LIBRARY_NOT_FOUND == 12);
static_assert(NVML_ERROR_FUNCTION_NOT_FOUND == 13);
static_assert(NVML_ERROR_GPU_IS_LOST == 15);
static_assert(NVML_ERROR_ARGUMENT_VERSION_MISMATCH == 25);
static_assert(NVML_ERROR_UNKNOWN == 999);
static_assert(NVML_VALUE_NOT_AVAILABLE == 0xFFFFFFFFFFFFFFFFull);
static_assert(NVML_NVLINK_ERROR_DL_REPLAY == 0);
static_assert(NVML_NVLINK_ERROR_DL_RECOVERY == 1);
static_assert(NVML_NVLINK_ERROR_DL_CRC_FLIT == 2);
static_assert(NVML_NVLINK_ERROR_DL_CRC_DATA == 3);
static_assert(NVML_VALUE_TYPE_DOUBLE == 0 && NVML_VALUE_TYPE_UNSIGNED_INT == 1 &&
              NVML_VALUE_TYPE_UNSIGNED_LONG == 2 && NVML_VALUE_TYPE_UNSIGNED_LONG_LONG == 3 &&
              NVML_VALUE_TYPE_SIGNED_LONG_LONG == 4);
// Field identifiers, as carried in nvmlFieldValue_t::fieldId.
static_assert(FI_DEV_NVLINK_LINK_COUNT == 91, "NVML_FI_DEV_NVLINK_LINK_COUNT");
static_assert(FI_DEV_NVLINK_THROUGHPUT_DATA_TX == 138, "NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_TX");
static_assert(FI_DEV_NVLINK_THROUGHPUT_DATA_RX == 139, "NVML_FI_DEV_NVLINK_THROUGHPUT_DATA_RX");
static_assert(FI_DEV_NVLINK_COUNT_RCV_ERRORS == 208, "NVML_FI_DEV_NVLINK_COUNT_RCV_ERRORS");
static_assert(FI_DEV_NVLINK_COUNT_LINK_RECOVERY_EVENTS == 215, "NVML_FI_DEV_NVLINK_COUNT_LINK_RECOVERY_EVENTS");
static_assert(FI_DEV_NVLINK_COUNT_SYMBOL_ERRORS == 221, "NVML_FI_DEV_NVLINK_COUNT_SYMBOL_ERRORS");
static_assert(GPU_FABRIC_STATE_NOT_SUPPORTED == 0 && GPU_FABRIC_STATE_NOT_STARTED == 1 &&
              GPU_FABRIC_STATE_IN_PROGRESS == 2 && GPU_FABRIC_STATE_COMPLETED == 3);
static_assert(GPU_FABRIC_HEALTH_SHIFT_DEGRADED_BW == 0 && GPU_FABRIC_HEALTH_SHIFT_ROUTE_RECOVERY == 2 &&
              GPU_FABRIC_HEALTH_SHIFT_ROUTE_UNHEALTHY == 4 && GPU_FABRIC_HEALTH_SHIFT_ACCESS_TIMEOUT_RECOVERY == 6 &&
              GPU_FABRIC_HEALTH_WIDTH_MASK == 3 && GPU_FABRIC_HEALTH_TRUE == 1);

static_assert(NVML_TEMPERATURE_GPU == 0);
static_assert(NVML_CLOCK_GRAPHICS == 0);
static_assert(NVML_CLOCK_SM == 1);
static_assert(NVML_CLOCK_MEM == 2);
static_assert(NVML_SINGLE_BIT_ECC_ERROR == 0, "NVML_MEMORY_ERROR_TYPE_CORRECTED");
static_assert(NVML_MEMORY_ERROR_TYPE_UNCORRECTED == 1);
static_assert(NVML_VOLATILE_ECC_ERROR == 0, "NVML_VOLATILE_ECC");
static_assert(NVML_AGGREGATE_ECC == 1);
static_assert(NVML_FEATURE_DISABLED == 0);
static_assert(NVML_FEATURE_ENABLED == 1);
static_assert(NVML_DEVICE_MIG_DISABLE == 0);
static_assert(NVML_DEVICE_MIG_ENABLE == 1);
// Each of these masks has exactly one bit set, so several can be combined with | and tested with
// &.
static_assert(EVENT_TYPE_XID_CRITICAL_ERROR == 0x0000000000000008ull, "nvmlEventTypeXidCriticalError");
static_assert(CLOCKS_EVENT_REASON_SW_POWER_CAP == 0x0000000000000004ull, "nvmlClocksEventReasonSwPowerCap");
static_assert(CLOCKS_EVENT_REASON_HW_SLOWDOWN == 0x0000000000000008ull, "nvmlClocksThrottleReasonHwSlowdown");
static_assert(CLOCKS_EVENT_REASON_SW_THERMAL_SLOWDOWN == 0x0000000000000020ull,
              "nvmlClocksEventReasonSwThermalSlowdown");
static_assert(CLOCKS_EVENT_REASON_HW_THERMAL_SLOWDOWN == 0x0000000000000040ull,
              "nvmlClocksThrottleReasonHwThermalSlowdown");
static_assert(CLOCKS_EVENT_REASON_HW_POWER_BRAKE_SLOWDOWN == 0x0000000000000080ull,
              "nvmlClocksThrottleReasonHwPowerBrakeSlowdown");

// Sizes of the buffers that device_get_uuid, device_get_name and system_get_driver_version hand to
// NVML.
static_assert(DEVICE_NAME_BUFFER_SIZE_V2 == 96, "NVML_DEVICE_NAME_V2_BUFFER_SIZE");
static_assert(DEVICE_UUID_BUFFER_SIZE_V2 == 96, "NVML_DEVICE_UUID_V2_BUFFER_SIZE");
static_assert(SYSTEM_DRIVER_VERSION_BUFFER_SIZE == 80, "NVML_SYSTEM_DRIVER_VERSION_BUFFER_SIZE");

// Every entry point passes only what NVML's C interface passes: pointers, and
// integers or enums of the sizes checked above (never a bool, a narrower
// integer or a structure by value, whose passing would need its own check);
// it returns NVML's result code, or a text.
template <typename Signature>
struct PlainCSignature : std::false_type {};
// Example: nvmlReturn_t(nvmlDevice_t, unsigned*) passes, since a handle and an out-pointer are
// both pointers. A bool or unsigned short parameter fails, and so does an int result. An empty
// parameter list passes, because a fold over && with no terms is true.
template <typename Result, typename... Parameters>
struct PlainCSignature<Result(Parameters...)>
    : std::bool_constant<(std::is_same_v<Result, nvmlReturn_t> || std::is_same_v<Result, const char*>) &&
                         ((std::is_pointer_v<Parameters> ||
                           (std::is_integral_v<Parameters> && !std::is_same_v<Parameters, bool> &&
                            sizeof(Parameters) >= 4)) &&
                          ...)> {};
// Expanded once per entry of the list; #symbol puts the failing entry point's name into the
// message.
#define DORVANE_NVML_CHECK_SIGNATURE(symbol, result, parameters, need) \
  static_assert(PlainCSignature<result parameters>::value, #symbol " passes what NVML's C interface does not");
DORVANE_NVML_ENTRY_POINTS(DORVANE_NVML_CHECK_SIGNATURE)
#undef DORVANE_NVML_CHECK_SIGNATURE

namespace {

// Closes a library that was opened but then rejected, including when the throw for a missing
// REQUIRED entry point unwinds past the handle.
struct DlCloser {
  void operator()(void* handle) const noexcept { ::dlclose(handle); }
};

// The text of a buffer NVML filled, up to its NUL (or the whole buffer should
// the NUL be missing).
std::string text_of(const char* buffer, std::size_t size) { return std::string(buffer, ::strnlen(buffer, size)); }

// The reason the last dlopen or dlsym of this thread failed, or "" if none.
// The C library keeps that reason in a per-thread allocation until dlerror is
// called once more after it was read, so the second call releases it rather
// than leave it to the thread's end.
std::string take_dl_error() {
  // dlerror returns null when nothing has failed since its last call, which gives the empty text.
  const char* reason = ::dlerror();
  std::string text = reason ? reason : "";
  (void)::dlerror();
  return text;
}

struct OlderName {
  const char* symbol;
  const char* older;
};
// A symbol may appear in several rows; find tries the symbol itself first, then its older names in
// table order.
constexpr OlderName OLDER_NAMES[] = {
#define DORVANE_NVML_OLDER_NAME(symbol, older) {#symbol, #older},
    DORVANE_NVML_OLDER_NAMES(DORVANE_NVML_OLDER_NAME)
#undef DORVANE_NVML_OLDER_NAME
};

}  // namespace

// One function pointer per entry point, named as NVML names it; null for an
// OPTIONAL one the library lacks.
struct NvmlLibrary::EntryPoints {
// One pointer member per list entry, typed from that entry's result and parameters.
#define DORVANE_NVML_POINTER(symbol, result, parameters, need) result(*symbol) parameters = nullptr;
  DORVANE_NVML_ENTRY_POINTS(DORVANE_NVML_POINTER)
#undef DORVANE_NVML_POINTER
  // An older name stands for an entry point of the list (else this does not compile).
#define DORVANE_NVML_OLDER_OF_ENTRY(symbol, older) static_assert(std::is_pointer_v<decltype(symbol)>);
  DORVANE_NVML_OLDER_NAMES(DORVANE_NVML_OLDER_OF_ENTRY)
#undef DORVANE_NVML_OLDER_OF_ENTRY
  // The OPTIONAL entry points the library lacks, by their own names.
  std::vector<std::string> missing_optional;
};

// load tries these in order: the versioned name first, then the unversioned one.
std::vector<std::string> default_nvml_library_names() { return {"libnvidia-ml.so.1", "libnvidia-ml.so"}; }

NvmlLibrary::NvmlLibrary(std::vector<std::string> library_names) : library_names_(std::move(library_names)) {}

std::unique_ptr<NvmlLibrary> NvmlLibrary::with_default_names() {
  return std::make_unique<NvmlLibrary>(default_nvml_library_names());
}

NvmlLibrary::~NvmlLibrary() = default;

// Tries the names in order. A name that fails to open is skipped, and the first such reason is
// kept for the final error. A library that opens but lacks a REQUIRED entry point throws at once,
// without trying the names after it. On any throw entry_ is left unchanged, so a later init()
// tries again.
void NvmlLibrary::load() {
  std::string first_failure;
  for (const std::string& name : library_names_) {
    std::unique_ptr<void, DlCloser> handle(::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL));
    if (!handle) {
      std::string reason = take_dl_error();
      // When dlerror gives no text, the failure is described by the library name instead.
      if (first_failure.empty()) first_failure = reason.empty() ? "cannot load " + name : std::move(reason);
      continue;
    }

    auto entry = std::make_unique<EntryPoints>();
    std::string missing;
    // Sets `slot` to the entry point `symbol`, or to its older name where the
    // library lacks it; an absent REQUIRED one is remembered for the message.
    const auto find = [&](auto& slot, const char* symbol, NvmlNeed need) {
      std::vector<const char*> names{symbol};
      for (const OlderName& name : OLDER_NAMES) {
        if (std::strcmp(name.symbol, symbol) == 0) names.push_back(name.older);
      }
      for (const char* symbol_name : names) {
        if (void* address = ::dlsym(handle.get(), symbol_name)) {
          // The untyped address is cast to the slot's own function-pointer type, which is deduced
          // from the member passed in.
          slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
          return;
        }
      }
      // Only the first absent REQUIRED entry point is named, with its candidate names joined; two
      // candidates A and B give "<library>: no entry point A or B".
      if (need == NvmlNeed::REQUIRED && missing.empty()) missing = fmt::format("{}", fmt::join(names, " or "));
      // An absent OPTIONAL entry point is recorded under its own name only, never an older one,
      // and its slot stays null.
      if (need == NvmlNeed::OPTIONAL) entry->missing_optional.emplace_back(symbol);
    };
#define DORVANE_NVML_FIND(symbol, result, parameters, need) find(entry->symbol, #symbol, NvmlNeed::need);
    DORVANE_NVML_ENTRY_POINTS(DORVANE_NVML_FIND)
#undef DORVANE_NVML_FIND
    (void)take_dl_error();  // what an absent older name or OPTIONAL one left behind
    if (!missing.empty()) {
      throw NvmlError(NVML_ERROR_FUNCTION_NOT_FOUND, fmt::format("{}: no entry point {}", name, missing));
    }

    // Only a library that has every REQUIRED entry point gets installed.
    entry_ = std::move(entry);
    // NVML is never shut down, so its code has to stay mapped for as long as
    // the process runs: the handle is deliberately never closed.
    (void)handle.release();
    return;
  }
  // Reached when every name failed to open, or when the list of names was empty.
  throw NvmlError(NVML_ERROR_LIBRARY_NOT_FOUND,
                  first_failure.empty() ? std::string("no NVML library name given") : first_failure);
}

// Throws NVML_ERROR_UNINITIALIZED until load has succeeded, so no wrapper calls through an unbound
// table.
const NvmlLibrary::EntryPoints& NvmlLibrary::entry() const {
  if (!entry_) throw NvmlError(NVML_ERROR_UNINITIALIZED, "NVML is not initialized");
  return *entry_;
}

// Before the library is loaded, or when nvmlErrorString returns null, the text is built from the
// number: code 3 gives "NVML error 3".
std::string NvmlLibrary::error_string(nvmlReturn_t code) const {
  if (entry_) {
    if (const char* text = entry_->nvmlErrorString(code)) return text;
  }
  return fmt::format("NVML error {}", code);
}

void NvmlLibrary::check(nvmlReturn_t result) const {
  if (result != NVML_SUCCESS) throw NvmlError(result, error_string(result));
}

namespace {

// An optional entry point, or the failure NVML itself reports for a function
// its library does not have.
template <typename Fn>
Fn present(Fn fn, const NvmlLibrary& library) {
  // A missing OPTIONAL entry point thus surfaces as an NvmlError with code
  // NVML_ERROR_FUNCTION_NOT_FOUND, the same as a call the library itself rejects for that reason.
  if (!fn) throw NvmlError(NVML_ERROR_FUNCTION_NOT_FOUND, library.error_string(NVML_ERROR_FUNCTION_NOT_FOUND));
  return fn;
}

}  // namespace

// For entry points whose last parameter is the output: query<unsigned>(fn, device) calls
// fn(device, &out) with out value-initialised to 0, and returns out once check accepts the result.
template <typename Out, typename Fn, typename... Args>
Out NvmlLibrary::query(Fn fn, Args... args) const {
  Out out{};
  check(present(fn, *this)(args..., &out));
  return out;
}

void NvmlLibrary::init() {
  // The library is loaded only the first time, but nvmlInit_v2 runs on every call.
  if (!entry_) load();
  check(entry_->nvmlInit_v2());
}

unsigned NvmlLibrary::device_get_count() {
  return query<unsigned>(entry().nvmlDeviceGetCount_v2);
}

nvmlDevice_t NvmlLibrary::device_get_handle_by_index(unsigned index) {
  return query<nvmlDevice_t>(entry().nvmlDeviceGetHandleByIndex_v2, index);
}

std::string NvmlLibrary::device_get_uuid(nvmlDevice_t device) {
  // The buffer's size is passed so that NVML writes no further than that; text_of then cuts the
  // text at the first NUL.
  char buffer[DEVICE_UUID_BUFFER_SIZE_V2] = {};
  check(entry().nvmlDeviceGetUUID(device, buffer, sizeof buffer));
  return text_of(buffer, sizeof buffer);
}

nvmlUtilization_t NvmlLibrary::device_get_utilization_rates(nvmlDevice_t device) {
  return query<nvmlUtilization_t>(entry().nvmlDeviceGetUtilizationRates, device);
}

nvmlMemory_t NvmlLibrary::device_get_memory_info(nvmlDevice_t device) {
  return query<nvmlMemory_t>(entry().nvmlDeviceGetMemoryInfo, device);
}

unsigned NvmlLibrary::device_get_temperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor) {
  return query<unsigned>(entry().nvmlDeviceGetTemperature, device, sensor);
}

unsigned NvmlLibrary::device_get_power_usage(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetPowerUsage, device);
}

unsigned NvmlLibrary::device_get_power_management_limit(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetPowerManagementLimit, device);
}

unsigned NvmlLibrary::device_get_fan_speed(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetFanSpeed, device);
}

unsigned NvmlLibrary::device_get_clock_info(nvmlDevice_t device, nvmlClockType_t clock) {
  return query<unsigned>(entry().nvmlDeviceGetClockInfo, device, clock);
}

unsigned long long NvmlLibrary::device_get_total_ecc_errors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                                            nvmlEccCounterType_t counter) {
  return query<unsigned long long>(entry().nvmlDeviceGetTotalEccErrors, device, error_type, counter);
}

std::string NvmlLibrary::device_get_name(nvmlDevice_t device) {
  char buffer[DEVICE_NAME_BUFFER_SIZE_V2] = {};
  check(entry().nvmlDeviceGetName(device, buffer, sizeof buffer));
  return text_of(buffer, sizeof buffer);
}

std::string NvmlLibrary::system_get_driver_version() {
  char buffer[SYSTEM_DRIVER_VERSION_BUFFER_SIZE] = {};
  check(entry().nvmlSystemGetDriverVersion(buffer, sizeof buffer));
  return text_of(buffer, sizeof buffer);
}

int NvmlLibrary::system_get_cuda_driver_version() {
  return query<int>(entry().nvmlSystemGetCudaDriverVersion);
}

unsigned NvmlLibrary::device_get_max_pcie_link_generation(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetMaxPcieLinkGeneration, device);
}

unsigned NvmlLibrary::device_get_max_pcie_link_width(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetMaxPcieLinkWidth, device);
}

nvmlEventSet_t NvmlLibrary::event_set_create() {
  return query<nvmlEventSet_t>(entry().nvmlEventSetCreate);
}

void NvmlLibrary::device_register_events(nvmlDevice_t device, unsigned long long event_types, nvmlEventSet_t set) {
  check(present(entry().nvmlDeviceRegisterEvents, *this)(device, event_types, set));
}

std::optional<nvmlEventData_t> NvmlLibrary::event_set_wait(nvmlEventSet_t set, unsigned timeout_ms) {
  nvmlEventData_t event{};
  const nvmlReturn_t result = present(entry().nvmlEventSetWait_v2, *this)(set, &event, timeout_ms);
  // A timeout is the normal outcome of a wait with no event and gives nullopt; every other failure
  // throws.
  if (result == NVML_ERROR_TIMEOUT) return std::nullopt;
  check(result);
  return event;
}

void NvmlLibrary::event_set_free(nvmlEventSet_t set) {
  check(present(entry().nvmlEventSetFree, *this)(set));
}

RemappedRows NvmlLibrary::device_get_remapped_rows(nvmlDevice_t device) {
  unsigned correctable = 0, uncorrectable = 0, pending = 0, failed = 0;
  // NVML fills four counters through out-pointers. The pending and failed counts become flags, so
  // any nonzero count reads as true.
  check(present(entry().nvmlDeviceGetRemappedRows, *this)(device, &correctable, &uncorrectable, &pending, &failed));
  return RemappedRows{correctable, uncorrectable, pending != 0, failed != 0};
}

bool NvmlLibrary::device_get_retired_pages_pending_status(nvmlDevice_t device) {
  nvmlEnableState_t pending = NVML_FEATURE_DISABLED;
  check(present(entry().nvmlDeviceGetRetiredPagesPendingStatus, *this)(device, &pending));
  // Only NVML_FEATURE_ENABLED counts as pending; the value starts out disabled.
  return pending == NVML_FEATURE_ENABLED;
}

unsigned long long NvmlLibrary::device_get_current_clocks_event_reasons(nvmlDevice_t device) {
  return query<unsigned long long>(entry().nvmlDeviceGetCurrentClocksEventReasons, device);
}

unsigned NvmlLibrary::device_get_curr_pcie_link_generation(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetCurrPcieLinkGeneration, device);
}

unsigned NvmlLibrary::device_get_curr_pcie_link_width(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetCurrPcieLinkWidth, device);
}

unsigned NvmlLibrary::device_get_pcie_replay_counter(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetPcieReplayCounter, device);
}

unsigned long long NvmlLibrary::device_get_total_energy_consumption(nvmlDevice_t device) {
  return query<unsigned long long>(entry().nvmlDeviceGetTotalEnergyConsumption, device);
}

unsigned NvmlLibrary::device_get_enforced_power_limit(nvmlDevice_t device) {
  return query<unsigned>(entry().nvmlDeviceGetEnforcedPowerLimit, device);
}

MigMode NvmlLibrary::device_get_mig_mode(nvmlDevice_t device) {
  MigMode mode;
  // Both MIG modes come back through pointers to the two fields of one MigMode.
  check(present(entry().nvmlDeviceGetMigMode, *this)(device, &mode.current, &mode.pending));
  return mode;
}

namespace {

// A list query with NVML's size handshake: asked for the count first, then
// for that many (with room for a few that start meanwhile), again while the
// list keeps growing past the room.
template <typename Item, typename Call>
std::vector<Item> listed(Call&& call, const NvmlLibrary& library) {
  // The first call passes count 0 and a null array. Example: NVML answers
  // NVML_ERROR_INSUFFICIENT_SIZE with count 5, so the array grows to 13 (5 + ROOM) and the call
  // repeats with count 13; a success reporting 6 then cuts the result to 6 items. If four retries
  // still find the array too small, that result is thrown. A success on the first call yields an
  // empty list.
  constexpr unsigned ROOM = 8;
  constexpr int ATTEMPTS = 4;
  std::vector<Item> items;
  unsigned count = 0;
  nvmlReturn_t result = call(&count, static_cast<Item*>(nullptr));
  for (int attempt = 0; attempt < ATTEMPTS && result == NVML_ERROR_INSUFFICIENT_SIZE; ++attempt) {
    items.resize(count + ROOM);
    // count is set to the array's full size, which tells NVML how much room it has.
    count = static_cast<unsigned>(items.size());
    result = call(&count, items.data());
  }
  if (result != NVML_SUCCESS) throw NvmlError(result, library.error_string(result));
  // NVML writes back how many items it filled; the min keeps the cut within the array even if that
  // count exceeds the array's size.
  items.resize(std::min<std::size_t>(count, items.size()));
  return items;
}

}  // namespace

std::vector<nvmlProcessInfo_t> NvmlLibrary::device_get_running_processes(nvmlDevice_t device, GpuProcessList list) {
  const EntryPoints& e = entry();
  // The list kind picks the entry point: compute, graphics, or the MPS compute list for any other
  // value.
  auto* fn = list == GpuProcessList::compute    ? e.nvmlDeviceGetComputeRunningProcesses_v3
             : list == GpuProcessList::graphics ? e.nvmlDeviceGetGraphicsRunningProcesses_v3
                                                : e.nvmlDeviceGetMPSComputeRunningProcesses_v3;
  // Checked here, before listed, so a missing entry point throws instead of being called through a
  // null pointer.
  present(fn, *this);
  return listed<nvmlProcessInfo_t>([&](unsigned* count, nvmlProcessInfo_t* infos) { return fn(device, count, infos); },
                                   *this);
}

// This entry point takes the array before the count, plus a last_seen timestamp, so the lambda
// reorders the arguments for listed.
std::vector<nvmlProcessUtilizationSample_t> NvmlLibrary::device_get_process_utilization(nvmlDevice_t device,
                                                                                        unsigned long long last_seen) {
  auto* fn = present(entry().nvmlDeviceGetProcessUtilization, *this);
  try {
    return listed<nvmlProcessUtilizationSample_t>(
        [&](unsigned* count, nvmlProcessUtilizationSample_t* samples) { return fn(device, samples, count, last_seen); },
        *this);
  } catch (const NvmlError& e) {
    if (e.code() == NVML_ERROR_NOT_FOUND) return {};  // no sample newer than last_seen
    throw;
  }
}

void NvmlLibrary::device_get_field_values(nvmlDevice_t device, std::span<nvmlFieldValue_t> values) {
  // An empty span returns before entry() is consulted, so it succeeds even before init.
  if (values.empty()) return;
  check(present(entry().nvmlDeviceGetFieldValues, *this)(device, static_cast<int>(values.size()), values.data()));
}

bool NvmlLibrary::device_get_nvlink_state(nvmlDevice_t device, unsigned link) {
  // True only when NVML reports the link's state as NVML_FEATURE_ENABLED.
  return query<nvmlEnableState_t>(entry().nvmlDeviceGetNvLinkState, device, link) == NVML_FEATURE_ENABLED;
}

unsigned long long NvmlLibrary::device_get_nvlink_error_counter(nvmlDevice_t device, unsigned link,
                                                                nvmlNvLinkErrorCounter_t counter) {
  return query<unsigned long long>(entry().nvmlDeviceGetNvLinkErrorCounter, device, link, counter);
}

GpuFabricInfo NvmlLibrary::device_get_gpu_fabric_info(nvmlDevice_t device) {
  const EntryPoints& e = entry();
  // Prefers the versioned entry point when the library has it, with the version word set before
  // the call. It falls back to the older call only on a version mismatch and only if the older
  // call exists. Any other result, success or failure, comes from the versioned call.
  if (e.nvmlDeviceGetGpuFabricInfoV) {
    nvmlGpuFabricInfo_v2_t info{};
    info.version = GPU_FABRIC_INFO_V2;
    const nvmlReturn_t result = e.nvmlDeviceGetGpuFabricInfoV(device, &info);
    // A driver that knows only another version of the structure answers
    // so; the older call still serves it.
    if (result != NVML_ERROR_ARGUMENT_VERSION_MISMATCH || !e.nvmlDeviceGetGpuFabricInfo) {
      check(result);
      return GpuFabricInfo{info.state, info.status, info.healthMask};
    }
  }
  nvmlGpuFabricInfo_t info{};
  check(present(e.nvmlDeviceGetGpuFabricInfo, *this)(device, &info));
  // The older structure has no health mask, so the result carries nullopt.
  return GpuFabricInfo{info.state, info.status, std::nullopt};
}

// Empty before load; after it, the OPTIONAL entry points that load found missing.
std::vector<std::string> NvmlLibrary::missing_optional_entry_points() const {
  return entry_ ? entry_->missing_optional : std::vector<std::string>{};
}

}  // namespace dorvane

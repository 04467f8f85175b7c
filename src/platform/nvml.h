// The NVML binding: the agent's own declarations of the few types, constants
// and entry points of NVML (the NVIDIA Management Library) that the GPU
// collector uses, and a thin layer over the library loaded at run time with
// dlopen. Nothing from the vendor is needed to build, and a host without the
// library runs normally: the failure shows up when `init` is called.
//
// Every call of the layer either returns NVML's result or throws NvmlError
// carrying NVML's return code and its text from nvmlErrorString.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace dorvane {

// ---- NVML's C interface, as far as the collector uses it ----
// C enums of NVML are int-sized on every Linux ABI, so plain ints stand for them.

using nvmlReturn_t = int;
using nvmlTemperatureSensors_t = int;
using nvmlClockType_t = int;
using nvmlMemoryErrorType_t = int;
using nvmlEccCounterType_t = int;
using nvmlEnableState_t = int;
using nvmlNvLinkErrorCounter_t = int;
using nvmlValueType_t = int;
using nvmlGpuFabricState_t = unsigned char;  // a byte in NVML's own structures

struct nvmlDevice_st;  // opaque to callers
using nvmlDevice_t = nvmlDevice_st*;
struct nvmlEventSet_st;  // opaque to callers
using nvmlEventSet_t = nvmlEventSet_st*;

struct nvmlUtilization_t {
  unsigned int gpu;     // percent of time a kernel was running
  unsigned int memory;  // percent of time device memory was read or written
};

// The layout of the unversioned nvmlDeviceGetMemoryInfo.
struct nvmlMemory_t {
  unsigned long long total;
  unsigned long long free;
  unsigned long long used;
};

// One event taken from an event set. Drivers before the MIG era wrote only
// the first three members; the buffer is the larger, current layout.
struct nvmlEventData_t {
  nvmlDevice_t device;
  unsigned long long eventType;
  unsigned long long eventData;     // the XID code for an XID event
  unsigned int gpuInstanceId;       // MIG instance, or 0xFFFFFFFF
  unsigned int computeInstanceId;   // MIG compute instance, or 0xFFFFFFFF
};

// One process with memory on a GPU (nvmlProcessInfo_t, as the _v3 queries of
// running processes fill it).
struct nvmlProcessInfo_t {
  unsigned int pid;
  unsigned long long usedGpuMemory;  // bytes, or NVML_VALUE_NOT_AVAILABLE
  unsigned int gpuInstanceId;        // MIG GPU instance, or 0xFFFFFFFF off MIG
  unsigned int computeInstanceId;    // MIG compute instance, or 0xFFFFFFFF off MIG
};

// One process's utilisation over a sampling period of the driver.
struct nvmlProcessUtilizationSample_t {
  unsigned int pid;
  unsigned long long timeStamp;  // CPU time stamp in microseconds
  unsigned int smUtil;
  unsigned int memUtil;
  unsigned int encUtil;
  unsigned int decUtil;
};

union nvmlValue_t {
  double dVal;
  unsigned int uiVal;
  unsigned long ulVal;
  unsigned long long ullVal;
  long long sllVal;
};

// One field of nvmlDeviceGetFieldValues: the caller sets fieldId and scopeId
// (a link, for the NVLink fields); NVML fills the rest.
struct nvmlFieldValue_t {
  unsigned int fieldId;
  unsigned int scopeId;
  long long timestamp;
  long long latencyUsec;
  nvmlValueType_t valueType;
  nvmlReturn_t nvmlReturn;  // the value is valid only when this is NVML_SUCCESS
  nvmlValue_t value;
};

inline constexpr unsigned GPU_FABRIC_UUID_LEN = 16;

// The deprecated nvmlDeviceGetGpuFabricInfo's structure.
struct nvmlGpuFabricInfo_t {
  unsigned char clusterUuid[GPU_FABRIC_UUID_LEN];
  nvmlReturn_t status;  // meaningful once the state is completed
  unsigned int cliqueId;
  nvmlGpuFabricState_t state;
};

// Version 2 of nvmlDeviceGetGpuFabricInfoV's structure: the health mask added.
struct nvmlGpuFabricInfo_v2_t {
  unsigned int version;  // GPU_FABRIC_INFO_V2, set by the caller
  unsigned char clusterUuid[GPU_FABRIC_UUID_LEN];
  nvmlReturn_t status;
  unsigned int cliqueId;
  nvmlGpuFabricState_t state;
  unsigned int healthMask;
};

inline constexpr nvmlReturn_t NVML_SUCCESS = 0;
inline constexpr nvmlReturn_t NVML_ERROR_UNINITIALIZED = 1;
inline constexpr nvmlReturn_t NVML_ERROR_INVALID_ARGUMENT = 2;
inline constexpr nvmlReturn_t NVML_ERROR_NOT_SUPPORTED = 3;
inline constexpr nvmlReturn_t NVML_ERROR_NO_PERMISSION = 4;
inline constexpr nvmlReturn_t NVML_ERROR_NOT_FOUND = 6;
inline constexpr nvmlReturn_t NVML_ERROR_INSUFFICIENT_SIZE = 7;
inline constexpr nvmlReturn_t NVML_ERROR_DRIVER_NOT_LOADED = 9;
inline constexpr nvmlReturn_t NVML_ERROR_TIMEOUT = 10;
inline constexpr nvmlReturn_t NVML_ERROR_LIBRARY_NOT_FOUND = 12;
inline constexpr nvmlReturn_t NVML_ERROR_FUNCTION_NOT_FOUND = 13;
inline constexpr nvmlReturn_t NVML_ERROR_GPU_IS_LOST = 15;
inline constexpr nvmlReturn_t NVML_ERROR_ARGUMENT_VERSION_MISMATCH = 25;
inline constexpr nvmlReturn_t NVML_ERROR_UNKNOWN = 999;

inline constexpr nvmlTemperatureSensors_t NVML_TEMPERATURE_GPU = 0;
inline constexpr nvmlClockType_t NVML_CLOCK_GRAPHICS = 0;
inline constexpr nvmlClockType_t NVML_CLOCK_SM = 1;
inline constexpr nvmlClockType_t NVML_CLOCK_MEM = 2;
inline constexpr nvmlMemoryErrorType_t NVML_SINGLE_BIT_ECC_ERROR = 0;  // corrected errors
inline constexpr nvmlMemoryErrorType_t NVML_MEMORY_ERROR_TYPE_UNCORRECTED = 1;
inline constexpr nvmlEccCounterType_t NVML_VOLATILE_ECC_ERROR = 0;     // since the last driver load
inline constexpr nvmlEccCounterType_t NVML_AGGREGATE_ECC = 1;          // for the life of the device
inline constexpr nvmlEnableState_t NVML_FEATURE_DISABLED = 0;
inline constexpr nvmlEnableState_t NVML_FEATURE_ENABLED = 1;
inline constexpr unsigned NVML_DEVICE_MIG_DISABLE = 0;
inline constexpr unsigned NVML_DEVICE_MIG_ENABLE = 1;

// A memory figure the driver cannot give (all bits set).
inline constexpr unsigned long long NVML_VALUE_NOT_AVAILABLE = ~0ULL;
// The MIG instance ids of a process off MIG.
inline constexpr unsigned NO_MIG_INSTANCE = 0xFFFFFFFFu;

inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_REPLAY = 0;
inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_RECOVERY = 1;
inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_CRC_FLIT = 2;
inline constexpr nvmlNvLinkErrorCounter_t NVML_NVLINK_ERROR_DL_CRC_DATA = 3;

inline constexpr nvmlValueType_t NVML_VALUE_TYPE_DOUBLE = 0;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_INT = 1;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_LONG = 2;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_UNSIGNED_LONG_LONG = 3;
inline constexpr nvmlValueType_t NVML_VALUE_TYPE_SIGNED_LONG_LONG = 4;

// Field ids of nvmlDeviceGetFieldValues.
inline constexpr unsigned FI_DEV_NVLINK_LINK_COUNT = 91;
inline constexpr unsigned FI_DEV_NVLINK_THROUGHPUT_DATA_TX = 138;  // KiB, per link in scopeId
inline constexpr unsigned FI_DEV_NVLINK_THROUGHPUT_DATA_RX = 139;
// The error counters of newer NVLink generations, whose
// nvmlDeviceGetNvLinkErrorCounter answers "Not Supported"; per link in scopeId.
inline constexpr unsigned FI_DEV_NVLINK_COUNT_RCV_ERRORS = 208;
inline constexpr unsigned FI_DEV_NVLINK_COUNT_LINK_RECOVERY_EVENTS = 215;
inline constexpr unsigned FI_DEV_NVLINK_COUNT_SYMBOL_ERRORS = 221;

inline constexpr nvmlGpuFabricState_t GPU_FABRIC_STATE_NOT_SUPPORTED = 0;
inline constexpr nvmlGpuFabricState_t GPU_FABRIC_STATE_NOT_STARTED = 1;
inline constexpr nvmlGpuFabricState_t GPU_FABRIC_STATE_IN_PROGRESS = 2;
inline constexpr nvmlGpuFabricState_t GPU_FABRIC_STATE_COMPLETED = 3;
// The version word of nvmlGpuFabricInfo_v2_t: its size, and 2 in the top byte.
inline constexpr unsigned GPU_FABRIC_INFO_V2 = 0x02000024;
// The health mask: two bits per condition at these shifts, each
// 0 (not supported), 1 (true: the condition holds) or 2 (false).
inline constexpr unsigned GPU_FABRIC_HEALTH_SHIFT_DEGRADED_BW = 0;
inline constexpr unsigned GPU_FABRIC_HEALTH_SHIFT_ROUTE_RECOVERY = 2;
inline constexpr unsigned GPU_FABRIC_HEALTH_SHIFT_ROUTE_UNHEALTHY = 4;
inline constexpr unsigned GPU_FABRIC_HEALTH_SHIFT_ACCESS_TIMEOUT_RECOVERY = 6;
inline constexpr unsigned GPU_FABRIC_HEALTH_WIDTH_MASK = 0x3;
inline constexpr unsigned GPU_FABRIC_HEALTH_TRUE = 1;

// Event types, for nvmlDeviceRegisterEvents.
inline constexpr unsigned long long EVENT_TYPE_XID_CRITICAL_ERROR = 0x8;

// Bits of the clock event (throttle) reason mask.
inline constexpr unsigned long long CLOCKS_EVENT_REASON_SW_POWER_CAP = 0x4;
inline constexpr unsigned long long CLOCKS_EVENT_REASON_HW_SLOWDOWN = 0x8;
inline constexpr unsigned long long CLOCKS_EVENT_REASON_SW_THERMAL_SLOWDOWN = 0x20;
inline constexpr unsigned long long CLOCKS_EVENT_REASON_HW_THERMAL_SLOWDOWN = 0x40;
inline constexpr unsigned long long CLOCKS_EVENT_REASON_HW_POWER_BRAKE_SLOWDOWN = 0x80;

// Buffer sizes that hold the longest text NVML writes for each query: NVML's
// V2 sizes for the name and UUID. The names are our own, so none of them reads
// like an NVML macro that has another value.
inline constexpr unsigned DEVICE_NAME_BUFFER_SIZE_V2 = 96;
inline constexpr unsigned DEVICE_UUID_BUFFER_SIZE_V2 = 96;
inline constexpr unsigned SYSTEM_DRIVER_VERSION_BUFFER_SIZE = 80;

// ---- the entry points ----

// Whether the binding can work without an entry point: a library that lacks a
// REQUIRED one is refused; an OPTIONAL one that is missing fails when called.
enum class NvmlNeed { REQUIRED, OPTIONAL };

// Every NVML entry point the agent calls, declared once:
// X(symbol, return type, (parameters), NvmlNeed). The binding's function
// pointers, their lookup and their signature checks, and the declarations of
// the fake library of the tests, are made from this list, so the binding and
// the fake cannot disagree on a signature. Expand it where the names of
// namespace dorvane are visible.
#define DORVANE_NVML_ENTRY_POINTS(X)                                                                           \
  X(nvmlInit_v2, nvmlReturn_t, (), REQUIRED)                                                                   \
  X(nvmlDeviceGetCount_v2, nvmlReturn_t, (unsigned* count), REQUIRED)                                          \
  X(nvmlDeviceGetHandleByIndex_v2, nvmlReturn_t, (unsigned index, nvmlDevice_t* device), REQUIRED)             \
  X(nvmlDeviceGetUUID, nvmlReturn_t, (nvmlDevice_t device, char* uuid, unsigned length), REQUIRED)             \
  X(nvmlDeviceGetUtilizationRates, nvmlReturn_t, (nvmlDevice_t device, nvmlUtilization_t* utilization),        \
    REQUIRED)                                                                                                  \
  X(nvmlDeviceGetMemoryInfo, nvmlReturn_t, (nvmlDevice_t device, nvmlMemory_t* memory), REQUIRED)              \
  X(nvmlDeviceGetTemperature, nvmlReturn_t,                                                                    \
    (nvmlDevice_t device, nvmlTemperatureSensors_t sensor, unsigned* temperature), REQUIRED)                   \
  X(nvmlDeviceGetPowerUsage, nvmlReturn_t, (nvmlDevice_t device, unsigned* milliwatts), REQUIRED)              \
  X(nvmlDeviceGetPowerManagementLimit, nvmlReturn_t, (nvmlDevice_t device, unsigned* milliwatts), REQUIRED)    \
  X(nvmlDeviceGetName, nvmlReturn_t, (nvmlDevice_t device, char* name, unsigned length), REQUIRED)             \
  X(nvmlSystemGetDriverVersion, nvmlReturn_t, (char* version, unsigned length), REQUIRED)                      \
  X(nvmlErrorString, const char*, (nvmlReturn_t result), REQUIRED)                                             \
  X(nvmlDeviceGetFanSpeed, nvmlReturn_t, (nvmlDevice_t device, unsigned* speed), OPTIONAL)                     \
  X(nvmlDeviceGetClockInfo, nvmlReturn_t, (nvmlDevice_t device, nvmlClockType_t type, unsigned* clock),        \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetTotalEccErrors, nvmlReturn_t,                                                                 \
    (nvmlDevice_t device, nvmlMemoryErrorType_t error_type, nvmlEccCounterType_t counter_type,                 \
     unsigned long long* count),                                                                               \
    OPTIONAL)                                                                                                  \
  X(nvmlSystemGetCudaDriverVersion, nvmlReturn_t, (int* version), OPTIONAL)                                    \
  X(nvmlDeviceGetMaxPcieLinkGeneration, nvmlReturn_t, (nvmlDevice_t device, unsigned* generation), OPTIONAL)   \
  X(nvmlDeviceGetMaxPcieLinkWidth, nvmlReturn_t, (nvmlDevice_t device, unsigned* width), OPTIONAL)             \
  X(nvmlEventSetCreate, nvmlReturn_t, (nvmlEventSet_t* set), OPTIONAL)                                         \
  X(nvmlDeviceRegisterEvents, nvmlReturn_t,                                                                    \
    (nvmlDevice_t device, unsigned long long event_types, nvmlEventSet_t set), OPTIONAL)                       \
  X(nvmlEventSetWait_v2, nvmlReturn_t, (nvmlEventSet_t set, nvmlEventData_t* data, unsigned timeout_ms),       \
    OPTIONAL)                                                                                                  \
  X(nvmlEventSetFree, nvmlReturn_t, (nvmlEventSet_t set), OPTIONAL)                                            \
  X(nvmlDeviceGetRemappedRows, nvmlReturn_t,                                                                   \
    (nvmlDevice_t device, unsigned* correctable, unsigned* uncorrectable, unsigned* pending,                   \
     unsigned* failed),                                                                                        \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetRetiredPagesPendingStatus, nvmlReturn_t, (nvmlDevice_t device, nvmlEnableState_t* pending),   \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetCurrentClocksEventReasons, nvmlReturn_t, (nvmlDevice_t device, unsigned long long* reasons),  \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetCurrPcieLinkGeneration, nvmlReturn_t, (nvmlDevice_t device, unsigned* generation), OPTIONAL)  \
  X(nvmlDeviceGetCurrPcieLinkWidth, nvmlReturn_t, (nvmlDevice_t device, unsigned* width), OPTIONAL)            \
  X(nvmlDeviceGetPcieReplayCounter, nvmlReturn_t, (nvmlDevice_t device, unsigned* count), OPTIONAL)            \
  X(nvmlDeviceGetTotalEnergyConsumption, nvmlReturn_t, (nvmlDevice_t device, unsigned long long* millijoules), \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetEnforcedPowerLimit, nvmlReturn_t, (nvmlDevice_t device, unsigned* milliwatts), OPTIONAL)      \
  X(nvmlDeviceGetMigMode, nvmlReturn_t, (nvmlDevice_t device, unsigned* current, unsigned* pending), OPTIONAL)  \
  X(nvmlDeviceGetComputeRunningProcesses_v3, nvmlReturn_t,                                                     \
    (nvmlDevice_t device, unsigned* count, nvmlProcessInfo_t* infos), OPTIONAL)                                \
  X(nvmlDeviceGetGraphicsRunningProcesses_v3, nvmlReturn_t,                                                    \
    (nvmlDevice_t device, unsigned* count, nvmlProcessInfo_t* infos), OPTIONAL)                                \
  X(nvmlDeviceGetMPSComputeRunningProcesses_v3, nvmlReturn_t,                                                  \
    (nvmlDevice_t device, unsigned* count, nvmlProcessInfo_t* infos), OPTIONAL)                                \
  X(nvmlDeviceGetProcessUtilization, nvmlReturn_t,                                                             \
    (nvmlDevice_t device, nvmlProcessUtilizationSample_t* samples, unsigned* count,                            \
     unsigned long long last_seen_timestamp),                                                                  \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetFieldValues, nvmlReturn_t, (nvmlDevice_t device, int count, nvmlFieldValue_t* values),        \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetNvLinkState, nvmlReturn_t, (nvmlDevice_t device, unsigned link, nvmlEnableState_t* active),   \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetNvLinkErrorCounter, nvmlReturn_t,                                                             \
    (nvmlDevice_t device, unsigned link, nvmlNvLinkErrorCounter_t counter, unsigned long long* value),         \
    OPTIONAL)                                                                                                  \
  X(nvmlDeviceGetGpuFabricInfoV, nvmlReturn_t, (nvmlDevice_t device, nvmlGpuFabricInfo_v2_t* info), OPTIONAL)  \
  X(nvmlDeviceGetGpuFabricInfo, nvmlReturn_t, (nvmlDevice_t device, nvmlGpuFabricInfo_t* info), OPTIONAL)

// The older name an entry point has in libraries that lack its own, with the
// same signature: X(symbol, older symbol). The binding tries the older name
// when the library lacks the entry point's own.
#define DORVANE_NVML_OLDER_NAMES(X)                            \
  X(nvmlInit_v2, nvmlInit)                                     \
  X(nvmlDeviceGetCount_v2, nvmlDeviceGetCount)                 \
  X(nvmlDeviceGetHandleByIndex_v2, nvmlDeviceGetHandleByIndex) \
  X(nvmlEventSetWait_v2, nvmlEventSetWait)                     \
  X(nvmlDeviceGetCurrentClocksEventReasons, nvmlDeviceGetCurrentClocksThrottleReasons)

// ---- the layer ----

// nvmlDeviceGetRemappedRows: rows remapped so far, and the remapper's state.
struct RemappedRows {
  unsigned correctable = 0;
  unsigned uncorrectable = 0;
  bool pending = false;  // a remap waits for the next GPU reset
  bool failed = false;   // a remap failed: the GPU needs service
};

// nvmlDeviceGetMigMode: the MIG mode now and the one after the next reset.
struct MigMode {
  unsigned current = NVML_DEVICE_MIG_DISABLE;
  unsigned pending = NVML_DEVICE_MIG_DISABLE;
};

// The lists of processes NVML keeps per GPU.
enum class GpuProcessList { compute, graphics, mps };

// A GPU's registration with the NVLink fabric. The health mask comes only
// from nvmlDeviceGetGpuFabricInfoV.
struct GpuFabricInfo {
  nvmlGpuFabricState_t state = GPU_FABRIC_STATE_NOT_SUPPORTED;
  nvmlReturn_t status = NVML_SUCCESS;  // the outcome, once completed
  std::optional<unsigned> health_mask;
};

// A failed NVML call (or a library that could not be loaded): NVML's return
// code and the text that explains it.
class NvmlError : public std::runtime_error {
 public:
  NvmlError(nvmlReturn_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  nvmlReturn_t code() const { return code_; }

 private:
  nvmlReturn_t code_;
};

// The NVML calls of the GPU collector, one method per NVML function. Texts
// come back as NVML wrote them (bytes up to the first NUL, not checked for
// UTF-8). Tests may implement it with a plain fake.
class GpuBackend {
 public:
  virtual ~GpuBackend() = default;

  // nvmlInit: must succeed before any other call.
  virtual void init() = 0;
  // NVML's text for a return code.
  virtual std::string error_string(nvmlReturn_t code) const = 0;
  virtual unsigned device_get_count() = 0;
  virtual nvmlDevice_t device_get_handle_by_index(unsigned index) = 0;
  virtual std::string device_get_uuid(nvmlDevice_t device) = 0;
  virtual nvmlUtilization_t device_get_utilization_rates(nvmlDevice_t device) = 0;
  virtual nvmlMemory_t device_get_memory_info(nvmlDevice_t device) = 0;
  virtual unsigned device_get_temperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor) = 0;
  virtual unsigned device_get_power_usage(nvmlDevice_t device) = 0;             // milliwatts
  virtual unsigned device_get_power_management_limit(nvmlDevice_t device) = 0;  // milliwatts
  virtual unsigned device_get_fan_speed(nvmlDevice_t device) = 0;
  virtual unsigned device_get_clock_info(nvmlDevice_t device, nvmlClockType_t clock) = 0;
  virtual unsigned long long device_get_total_ecc_errors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                                         nvmlEccCounterType_t counter) = 0;
  virtual std::string device_get_name(nvmlDevice_t device) = 0;
  virtual std::string system_get_driver_version() = 0;
  virtual int system_get_cuda_driver_version() = 0;
  virtual unsigned device_get_max_pcie_link_generation(nvmlDevice_t device) = 0;
  virtual unsigned device_get_max_pcie_link_width(nvmlDevice_t device) = 0;

  // ---- health readings: entry points that older drivers may lack ----
  virtual nvmlEventSet_t event_set_create() = 0;
  virtual void device_register_events(nvmlDevice_t device, unsigned long long event_types, nvmlEventSet_t set) = 0;
  // The next event of the set, or nullopt when none arrives within
  // `timeout_ms` (NVML_ERROR_TIMEOUT is the normal "nothing queued").
  virtual std::optional<nvmlEventData_t> event_set_wait(nvmlEventSet_t set, unsigned timeout_ms) = 0;
  virtual void event_set_free(nvmlEventSet_t set) = 0;
  virtual RemappedRows device_get_remapped_rows(nvmlDevice_t device) = 0;
  virtual bool device_get_retired_pages_pending_status(nvmlDevice_t device) = 0;
  virtual unsigned long long device_get_current_clocks_event_reasons(nvmlDevice_t device) = 0;
  virtual unsigned device_get_curr_pcie_link_generation(nvmlDevice_t device) = 0;
  virtual unsigned device_get_curr_pcie_link_width(nvmlDevice_t device) = 0;
  virtual unsigned device_get_pcie_replay_counter(nvmlDevice_t device) = 0;
  virtual unsigned long long device_get_total_energy_consumption(nvmlDevice_t device) = 0;  // millijoules
  virtual unsigned device_get_enforced_power_limit(nvmlDevice_t device) = 0;               // milliwatts
  virtual MigMode device_get_mig_mode(nvmlDevice_t device) = 0;

  // ---- workloads and NVLink: entry points that older drivers may lack ----
  // The processes of one list, with the size handshake done.
  virtual std::vector<nvmlProcessInfo_t> device_get_running_processes(nvmlDevice_t device, GpuProcessList list) = 0;
  // Per-process utilisation samples newer than `last_seen` (microseconds);
  // none when NVML has no newer sample (NVML_ERROR_NOT_FOUND).
  virtual std::vector<nvmlProcessUtilizationSample_t> device_get_process_utilization(nvmlDevice_t device,
                                                                                     unsigned long long last_seen) = 0;
  // Fills each value's result; the call itself fails only as a whole.
  virtual void device_get_field_values(nvmlDevice_t device, std::span<nvmlFieldValue_t> values) = 0;
  virtual bool device_get_nvlink_state(nvmlDevice_t device, unsigned link) = 0;
  virtual unsigned long long device_get_nvlink_error_counter(nvmlDevice_t device, unsigned link,
                                                             nvmlNvLinkErrorCounter_t counter) = 0;
  // nvmlDeviceGetGpuFabricInfoV where the library has it, else the older call.
  virtual GpuFabricInfo device_get_gpu_fabric_info(nvmlDevice_t device) = 0;
};

// The names tried in order when no other is given: the runtime library, then
// the development link.
std::vector<std::string> default_nvml_library_names();

// NVML through libnvidia-ml opened with dlopen at the first `init`.
//
// The first name that opens is the library; it must offer every REQUIRED
// entry point of DORVANE_NVML_ENTRY_POINTS, else `init` fails. The OPTIONAL
// ones (fan, clocks, ECC, CUDA version, PCIe link, and every health reading:
// events, remapped rows, retired pages, clock event reasons, current PCIe
// link, replay counter, energy, enforced power limit, MIG mode; GPU processes and their utilisation,
// field values, NVLink state and error counters, fabric info) may be missing
// in older drivers; calling one then fails with NVML_ERROR_FUNCTION_NOT_FOUND.
// An entry point the library lacks under its own name is looked up under its
// older name (DORVANE_NVML_OLDER_NAMES): the unversioned nvmlInit,
// nvmlDeviceGetCount, nvmlDeviceGetHandleByIndex and nvmlEventSetWait, and
// nvmlDeviceGetCurrentClocksThrottleReasons for the clock event reasons.
//
// NVML is never shut down, so the library stays loaded for the life of the
// process once it has been resolved.
class NvmlLibrary : public GpuBackend {
 public:
  // Tries `library_names` in order.
  explicit NvmlLibrary(std::vector<std::string> library_names);
  // The production binding: tries default_nvml_library_names().
  static std::unique_ptr<NvmlLibrary> with_default_names();
  ~NvmlLibrary() override;
  NvmlLibrary(const NvmlLibrary&) = delete;
  NvmlLibrary& operator=(const NvmlLibrary&) = delete;

  // Loads the library when it is not loaded yet (NVML_ERROR_LIBRARY_NOT_FOUND
  // with the loader's message when no name opens, NVML_ERROR_FUNCTION_NOT_FOUND
  // naming a missing entry point), then calls nvmlInit.
  void init() override;
  unsigned device_get_count() override;
  nvmlDevice_t device_get_handle_by_index(unsigned index) override;
  std::string device_get_uuid(nvmlDevice_t device) override;
  nvmlUtilization_t device_get_utilization_rates(nvmlDevice_t device) override;
  nvmlMemory_t device_get_memory_info(nvmlDevice_t device) override;
  unsigned device_get_temperature(nvmlDevice_t device, nvmlTemperatureSensors_t sensor) override;
  unsigned device_get_power_usage(nvmlDevice_t device) override;
  unsigned device_get_power_management_limit(nvmlDevice_t device) override;
  unsigned device_get_fan_speed(nvmlDevice_t device) override;
  unsigned device_get_clock_info(nvmlDevice_t device, nvmlClockType_t clock) override;
  unsigned long long device_get_total_ecc_errors(nvmlDevice_t device, nvmlMemoryErrorType_t error_type,
                                                 nvmlEccCounterType_t counter) override;
  std::string device_get_name(nvmlDevice_t device) override;
  std::string system_get_driver_version() override;
  int system_get_cuda_driver_version() override;
  unsigned device_get_max_pcie_link_generation(nvmlDevice_t device) override;
  unsigned device_get_max_pcie_link_width(nvmlDevice_t device) override;
  nvmlEventSet_t event_set_create() override;
  void device_register_events(nvmlDevice_t device, unsigned long long event_types, nvmlEventSet_t set) override;
  std::optional<nvmlEventData_t> event_set_wait(nvmlEventSet_t set, unsigned timeout_ms) override;
  void event_set_free(nvmlEventSet_t set) override;
  RemappedRows device_get_remapped_rows(nvmlDevice_t device) override;
  bool device_get_retired_pages_pending_status(nvmlDevice_t device) override;
  unsigned long long device_get_current_clocks_event_reasons(nvmlDevice_t device) override;
  unsigned device_get_curr_pcie_link_generation(nvmlDevice_t device) override;
  unsigned device_get_curr_pcie_link_width(nvmlDevice_t device) override;
  unsigned device_get_pcie_replay_counter(nvmlDevice_t device) override;
  unsigned long long device_get_total_energy_consumption(nvmlDevice_t device) override;
  unsigned device_get_enforced_power_limit(nvmlDevice_t device) override;
  MigMode device_get_mig_mode(nvmlDevice_t device) override;
  std::vector<nvmlProcessInfo_t> device_get_running_processes(nvmlDevice_t device, GpuProcessList list) override;
  std::vector<nvmlProcessUtilizationSample_t> device_get_process_utilization(nvmlDevice_t device,
                                                                             unsigned long long last_seen) override;
  void device_get_field_values(nvmlDevice_t device, std::span<nvmlFieldValue_t> values) override;
  bool device_get_nvlink_state(nvmlDevice_t device, unsigned link) override;
  unsigned long long device_get_nvlink_error_counter(nvmlDevice_t device, unsigned link,
                                                     nvmlNvLinkErrorCounter_t counter) override;
  GpuFabricInfo device_get_gpu_fabric_info(nvmlDevice_t device) override;

  // The names of the entry points the loaded library lacks, of those the
  // binding resolves as optional (empty before a successful load).
  std::vector<std::string> missing_optional_entry_points() const;

  // NVML's text for a return code (nvmlErrorString), or "NVML error {code}"
  // when the library cannot give one.
  std::string error_string(nvmlReturn_t code) const override;

 private:
  struct EntryPoints;

  void load();
  // The entry points, or NvmlError(NVML_ERROR_UNINITIALIZED) before a
  // successful load.
  const EntryPoints& entry() const;
  // Throws NvmlError for any result other than NVML_SUCCESS.
  void check(nvmlReturn_t result) const;
  // Calls an NVML query whose last parameter receives its one result. An
  // optional entry point the library lacks fails as NVML reports that.
  template <typename Out, typename Fn, typename... Args>
  Out query(Fn fn, Args... args) const;

  std::vector<std::string> library_names_;
  std::unique_ptr<EntryPoints> entry_;
};

}  // namespace dorvane

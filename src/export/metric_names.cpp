/*
 * Holds fixed tables that map each (collector, key) a collector produces to a Prometheus series
 * name, type, scale and unit, and that decide whether each meta member becomes a label of a
 * resource's series, a label of the collector's info gauge, or a gauge of its own. Every lookup
 * scans a table linearly and takes the first matching row. The accessors hand out the tables in
 * row order, so the row order of each table is also the order in which outputs emit series and
 * labels. The conversions turn a reading into the number that leaves, after its scale, and a meta
 * member into label text or a gauge value; null or unfit values yield nothing.
 */
#include "export/metric_names.h"

#include <algorithm>
#include <charconv>
#include <iterator>

namespace dorvane {

namespace {

// Short aliases that keep the type column of each METRIC_NAMES row narrow: G is a gauge and C a
// counter.
constexpr MetricType G = MetricType::gauge;
constexpr MetricType C = MetricType::counter;

// The key rewritten by the naming rules: `_pct` is a ratio (÷100), `_c`
// degrees Celsius, `_w` watts, `_mhz` hertz (×10^6), `_mj` joules (÷1000),
// `_sec` seconds, `_per_sec` per second; cumulative counts are counters
// ending `_total`; booleans are 0/1 gauges. A few names follow what operators
// already know instead (load1, receive/transmit, the GPU's own `lost`).
constexpr MetricName METRIC_NAMES[] = {
    // cpu
    {"cpu", "utilization_pct", "dorvane_cpu_utilization_ratio", G, 1, 100, "ratio",
     "Share of CPU time spent busy since the previous reading, all cores."},
    {"cpu", "load_1", "dorvane_cpu_load1", G, 1, 1, "", "Load average over 1 minute."},
    {"cpu", "load_5", "dorvane_cpu_load5", G, 1, 1, "", "Load average over 5 minutes."},
    {"cpu", "load_15", "dorvane_cpu_load15", G, 1, 1, "", "Load average over 15 minutes."},
    {"cpu", "freq_mhz", "dorvane_cpu_freq_hertz", G, 1e6, 1, "hertz", "Current CPU frequency."},
    // memory
    {"memory", "total_bytes", "dorvane_memory_total_bytes", G, 1, 1, "bytes", "Physical memory."},
    {"memory", "used_bytes", "dorvane_memory_used_bytes", G, 1, 1, "bytes", "Physical memory in use."},
    {"memory", "available_bytes", "dorvane_memory_available_bytes", G, 1, 1, "bytes",
     "Memory available to new programs without swapping."},
    {"memory", "cached_bytes", "dorvane_memory_cached_bytes", G, 1, 1, "bytes", "Memory of the page cache."},
    {"memory", "buffers_bytes", "dorvane_memory_buffers_bytes", G, 1, 1, "bytes", "Memory of block device buffers."},
    {"memory", "swap_total_bytes", "dorvane_memory_swap_total_bytes", G, 1, 1, "bytes", "Swap space."},
    {"memory", "swap_used_bytes", "dorvane_memory_swap_used_bytes", G, 1, 1, "bytes", "Swap space in use."},
    // os
    {"os", "uptime_sec", "dorvane_os_uptime_seconds", G, 1, 1, "seconds", "Time since the host booted."},
    // disk
    {"disk", "total_bytes", "dorvane_disk_total_bytes", G, 1, 1, "bytes", "Size of the file system."},
    {"disk", "used_bytes", "dorvane_disk_used_bytes", G, 1, 1, "bytes", "Space in use on the file system."},
    {"disk", "available_bytes", "dorvane_disk_available_bytes", G, 1, 1, "bytes",
     "Space available to unprivileged users."},
    {"disk", "read_bytes_per_sec", "dorvane_disk_read_bytes_per_second", G, 1, 1, "",
     "Bytes read from the device per second since the previous reading."},
    {"disk", "write_bytes_per_sec", "dorvane_disk_write_bytes_per_second", G, 1, 1, "",
     "Bytes written to the device per second since the previous reading."},
    // network
    {"network", "bytes_recv_per_sec", "dorvane_network_receive_bytes_per_second", G, 1, 1, "",
     "Bytes received per second since the previous reading."},
    {"network", "bytes_sent_per_sec", "dorvane_network_transmit_bytes_per_second", G, 1, 1, "",
     "Bytes sent per second since the previous reading."},
    {"network", "packets_recv_per_sec", "dorvane_network_receive_packets_per_second", G, 1, 1, "",
     "Packets received per second since the previous reading."},
    {"network", "packets_sent_per_sec", "dorvane_network_transmit_packets_per_second", G, 1, 1, "",
     "Packets sent per second since the previous reading."},
    {"network", "errors_in", "dorvane_network_receive_errors_total", C, 1, 1, "", "Receive errors of the interface."},
    {"network", "errors_out", "dorvane_network_transmit_errors_total", C, 1, 1, "",
     "Transmit errors of the interface."},
    // gpu
    {"gpu", "utilization_pct", "dorvane_gpu_utilization_ratio", G, 1, 100, "ratio",
     "Share of time a kernel ran on the GPU."},
    {"gpu", "memory_used_bytes", "dorvane_gpu_memory_used_bytes", G, 1, 1, "bytes", "GPU memory in use."},
    {"gpu", "memory_free_bytes", "dorvane_gpu_memory_free_bytes", G, 1, 1, "bytes", "GPU memory free."},
    {"gpu", "memory_total_bytes", "dorvane_gpu_memory_total_bytes", G, 1, 1, "bytes", "GPU memory."},
    {"gpu", "temperature_c", "dorvane_gpu_temperature_celsius", G, 1, 1, "celsius", "GPU core temperature."},
    {"gpu", "power_draw_w", "dorvane_gpu_power_draw_watts", G, 1, 1, "watts", "Power drawn by the GPU."},
    {"gpu", "power_limit_w", "dorvane_gpu_power_limit_watts", G, 1, 1, "watts", "Power management limit."},
    {"gpu", "fan_speed_pct", "dorvane_gpu_fan_speed_ratio", G, 1, 100, "ratio", "Fan speed, share of its maximum."},
    {"gpu", "clock_graphics_mhz", "dorvane_gpu_clock_graphics_hertz", G, 1e6, 1, "hertz", "Graphics clock."},
    {"gpu", "clock_memory_mhz", "dorvane_gpu_clock_memory_hertz", G, 1e6, 1, "hertz", "Memory clock."},
    {"gpu", "ecc_errors_total", "dorvane_gpu_ecc_errors_total", C, 1, 1, "",
     "Corrected ECC errors since the driver loaded."},
    {"gpu", "xid_errors", "dorvane_gpu_xid_errors_total", C, 1, 1, "", "Critical XID errors the agent has seen."},
    {"gpu", "last_xid", "dorvane_gpu_last_xid", G, 1, 1, "", "Code of the last critical XID error."},
    {"gpu", "ecc_uncorrected_volatile", "dorvane_gpu_ecc_uncorrected_volatile_total", C, 1, 1, "",
     "Uncorrected ECC errors since the driver loaded."},
    {"gpu", "ecc_uncorrected_aggregate", "dorvane_gpu_ecc_uncorrected_aggregate_total", C, 1, 1, "",
     "Uncorrected ECC errors over the GPU's life."},
    {"gpu", "remapped_rows_correctable", "dorvane_gpu_remapped_rows_correctable_total", C, 1, 1, "",
     "Memory rows remapped for correctable errors."},
    {"gpu", "remapped_rows_uncorrectable", "dorvane_gpu_remapped_rows_uncorrectable_total", C, 1, 1, "",
     "Memory rows remapped for uncorrectable errors."},
    {"gpu", "row_remap_pending", "dorvane_gpu_row_remap_pending", G, 1, 1, "",
     "1 while a row remapping waits for a GPU reset."},
    {"gpu", "row_remap_failed", "dorvane_gpu_row_remap_failed", G, 1, 1, "", "1 when a row remapping failed."},
    {"gpu", "retired_pages_pending", "dorvane_gpu_retired_pages_pending", G, 1, 1, "",
     "1 while retired pages wait for a GPU reset."},
    {"gpu", "clock_event_reasons", "dorvane_gpu_clock_event_reasons", G, 1, 1, "",
     "Bit mask of the reasons the clocks are held down."},
    {"gpu", "throttle_hw_slowdown", "dorvane_gpu_throttle_hw_slowdown", G, 1, 1, "",
     "1 while the hardware slows the clocks down."},
    {"gpu", "throttle_hw_thermal", "dorvane_gpu_throttle_hw_thermal", G, 1, 1, "",
     "1 while the hardware slows the clocks down for temperature."},
    {"gpu", "throttle_hw_power_brake", "dorvane_gpu_throttle_hw_power_brake", G, 1, 1, "",
     "1 while an external power brake slows the clocks down."},
    {"gpu", "throttle_sw_power_cap", "dorvane_gpu_throttle_sw_power_cap", G, 1, 1, "",
     "1 while the driver holds the clocks down for the power limit."},
    {"gpu", "throttle_sw_thermal", "dorvane_gpu_throttle_sw_thermal", G, 1, 1, "",
     "1 while the driver holds the clocks down for temperature."},
    {"gpu", "pcie_link_gen", "dorvane_gpu_pcie_link_gen", G, 1, 1, "", "Current PCIe link generation."},
    {"gpu", "pcie_link_width", "dorvane_gpu_pcie_link_width", G, 1, 1, "", "Current PCIe link width (lanes)."},
    {"gpu", "pcie_replay_errors", "dorvane_gpu_pcie_replay_errors_total", C, 1, 1, "", "PCIe replays."},
    {"gpu", "energy_mj", "dorvane_gpu_energy_joules_total", C, 1, 1000, "joules",
     "Energy the GPU used since the driver loaded."},
    {"gpu", "clock_sm_mhz", "dorvane_gpu_clock_sm_hertz", G, 1e6, 1, "hertz", "Streaming multiprocessor clock."},
    {"gpu", "power_limit_enforced_w", "dorvane_gpu_power_limit_enforced_watts", G, 1, 1, "watts",
     "Power limit the driver enforces."},
    {"gpu", "memory_copy_util_pct", "dorvane_gpu_memory_copy_util_ratio", G, 1, 100, "ratio",
     "Share of time the GPU memory was read or written."},
    {"gpu", "gpu_lost", "dorvane_gpu_lost", G, 1, 1, "", "1 when the GPU fell off the bus or its driver died."},
    {"gpu", "nvlink_links_active", "dorvane_gpu_nvlink_links_active", G, 1, 1, "", "NVLink links that are up."},
    {"gpu", "nvlink_links_down", "dorvane_gpu_nvlink_links_down", G, 1, 1, "",
     "NVLink links that were up at the agent's start and are not now."},
    {"gpu", "nvlink_crc_flit_errors", "dorvane_gpu_nvlink_crc_flit_errors_total", C, 1, 1, "",
     "NVLink flow-control CRC errors, over every link."},
    {"gpu", "nvlink_crc_data_errors", "dorvane_gpu_nvlink_crc_data_errors_total", C, 1, 1, "",
     "NVLink data CRC errors, over every link."},
    {"gpu", "nvlink_replay_errors", "dorvane_gpu_nvlink_replay_errors_total", C, 1, 1, "",
     "NVLink replays, over every link."},
    {"gpu", "nvlink_recovery_errors", "dorvane_gpu_nvlink_recovery_errors_total", C, 1, 1, "",
     "NVLink recoveries, over every link."},
    {"gpu", "nvlink_tx_bytes", "dorvane_gpu_nvlink_transmit_bytes_total", C, 1, 1, "bytes",
     "Data sent over NVLink, over every link."},
    {"gpu", "nvlink_rx_bytes", "dorvane_gpu_nvlink_receive_bytes_total", C, 1, 1, "bytes",
     "Data received over NVLink, over every link."},
    {"gpu", "fabric_ok", "dorvane_gpu_fabric_ok", G, 1, 1, "",
     "1 when the GPU's fabric registration completed with success, 0 when it failed."},
    // gpu_processes
    {"gpu_processes", "used_memory_bytes", "dorvane_gpu_process_memory_used_bytes", G, 1, 1, "bytes",
     "GPU memory a process uses."},
    {"gpu_processes", "sm_util_pct", "dorvane_gpu_process_sm_utilization_ratio", G, 1, 100, "ratio",
     "Share of time a process's kernels ran on the GPU's multiprocessors."},
    {"gpu_processes", "memory_util_pct", "dorvane_gpu_process_memory_utilization_ratio", G, 1, 100, "ratio",
     "Share of time a process read or wrote GPU memory."},
    {"gpu_processes", "encoder_util_pct", "dorvane_gpu_process_encoder_utilization_ratio", G, 1, 100, "ratio",
     "Share of time a process used the GPU's video encoder."},
    {"gpu_processes", "decoder_util_pct", "dorvane_gpu_process_decoder_utilization_ratio", G, 1, 100, "ratio",
     "Share of time a process used the GPU's video decoder."},
};

// Each row's use decides where a meta member lands: label rows join every series of the resource,
// info_label rows only the collector's info gauge, and gauge rows become series of their own under
// the row's name. Several keys are renamed on the way, so the GPU's index and a process's
// gpu_index both leave as the label gpu, and a process's series line up with its GPU's. A meta key
// with no row here is never visited by the loops that walk this table.
constexpr MetaName META_NAMES[] = {
    // os: all text, on the info gauge
    {"os", "hostname", MetaUse::info_label, "hostname", ""},
    {"os", "distribution", MetaUse::info_label, "distribution", ""},
    {"os", "kernel", MetaUse::info_label, "kernel", ""},
    {"os", "architecture", MetaUse::info_label, "architecture", ""},
    {"os", "boot_time", MetaUse::info_label, "boot_time", ""},
    // disk: the identity of a mount
    {"disk", "mountpoint", MetaUse::label, "mountpoint", ""},
    {"disk", "device", MetaUse::label, "device", ""},
    {"disk", "fstype", MetaUse::label, "fstype", ""},
    // gpu
    {"gpu", "index", MetaUse::label, "gpu", ""},
    {"gpu", "uuid", MetaUse::label, "uuid", ""},
    {"gpu", "name", MetaUse::info_label, "name", ""},
    {"gpu", "driver_version", MetaUse::info_label, "driver_version", ""},
    {"gpu", "cuda_version", MetaUse::info_label, "cuda_version", ""},
    {"gpu", "mig_mode", MetaUse::info_label, "mig_mode", ""},
    {"gpu", "fabric_state", MetaUse::info_label, "fabric_state", ""},
    {"gpu", "fabric_health", MetaUse::info_label, "fabric_health", ""},
    {"gpu", "pcie_gen", MetaUse::gauge, "dorvane_gpu_pcie_gen", "Maximum PCIe link generation of the GPU."},
    {"gpu", "pcie_width", MetaUse::gauge, "dorvane_gpu_pcie_width", "Maximum PCIe link width of the GPU (lanes)."},
    // gpu_processes: who runs each process
    {"gpu_processes", "gpu_index", MetaUse::label, "gpu", ""},
    {"gpu_processes", "gpu_uuid", MetaUse::label, "uuid", ""},
    {"gpu_processes", "pid", MetaUse::label, "pid", ""},
    {"gpu_processes", "name", MetaUse::label, "name", ""},
    {"gpu_processes", "user", MetaUse::label, "user", ""},
    {"gpu_processes", "container_id", MetaUse::label, "container_id", ""},
    {"gpu_processes", "pod_uid", MetaUse::label, "pod_uid", ""},
    {"gpu_processes", "slurm_job_id", MetaUse::label, "slurm_job_id", ""},
    {"gpu_processes", "systemd_unit", MetaUse::label, "systemd_unit", ""},
    {"gpu_processes", "kind", MetaUse::info_label, "kind", ""},
    {"gpu_processes", "cgroup", MetaUse::info_label, "cgroup", ""},
    {"gpu_processes", "gpu_instance_id", MetaUse::gauge, "dorvane_gpu_process_gpu_instance_id",
     "MIG GPU instance a process runs in."},
    {"gpu_processes", "compute_instance_id", MetaUse::gauge, "dorvane_gpu_process_compute_instance_id",
     "MIG compute instance a process runs in."},
};

// A collector's rows are emitted in this order by for_each_identity_label. A row with an empty
// meta_key takes the sample's resource key as its value, as the network interface does. The other
// rows read the named meta member, whose key can differ from the label: the process collector's
// meta gpu_uuid leaves as the label uuid.
constexpr IdentityLabel IDENTITY_LABELS[] = {
    {"disk", "mountpoint", "mountpoint"},
    {"disk", "device", "device"},
    {"disk", "fstype", "fstype"},
    {"network", "device", ""},
    {"gpu", "gpu", "index"},
    {"gpu", "uuid", "uuid"},
    {"gpu_processes", "gpu", "gpu_index"},
    {"gpu_processes", "uuid", "gpu_uuid"},
    {"gpu_processes", "pid", "pid"},
    {"gpu_processes", "name", "name"},
    {"gpu_processes", "user", "user"},
    {"gpu_processes", "container_id", "container_id"},
    {"gpu_processes", "pod_uid", "pod_uid"},
    {"gpu_processes", "slurm_job_id", "slurm_job_id"},
    {"gpu_processes", "systemd_unit", "systemd_unit"},
};

// The row order is the order in which collectors are rendered. A row with an empty info_name gets
// no info gauge, because its collector has no info_label meta. The os collector has only
// info_label meta, so everything it describes rides on dorvane_os_info with the value 1.
constexpr CollectorNames COLLECTOR_NAMES[] = {
    {"cpu", "", ""},
    {"memory", "", ""},
    {"os", "dorvane_os_info", "Identity of the host's operating system (value 1)."},
    {"disk", "", ""},  // every text of a mount is a label of its series
    {"network", "", ""},
    {"gpu", "dorvane_gpu_info", "Identity, driver and CUDA version of a GPU (value 1)."},
    {"gpu_processes", "dorvane_gpu_process_info", "Kind and cgroup of a process on a GPU (value 1)."},
};

}  // namespace

// Any type other than counter is written as gauge; the enum has only these two values.
std::string_view type_word(MetricType type) { return type == MetricType::counter ? "counter" : "gauge"; }

// Each span views a static array, so it stays valid for the whole program and needs no copy.
std::span<const CollectorNames> collector_names() { return COLLECTOR_NAMES; }
std::span<const MetricName> metric_names() { return METRIC_NAMES; }
std::span<const MetaName> meta_names() { return META_NAMES; }
std::span<const IdentityLabel> identity_labels() { return IDENTITY_LABELS; }

// A linear scan for the row matching both collector and key. The pair is needed because keys
// repeat across collectors: utilization_pct finds the cpu row or the gpu row depending on the
// collector. If a pair appeared twice, the first row would win. A nullptr tells the caller that
// the key has no series.
const MetricName* find_metric_name(std::string_view collector, std::string_view key) {
  const auto it = std::find_if(std::begin(METRIC_NAMES), std::end(METRIC_NAMES),
                               [&](const MetricName& m) { return m.collector == collector && m.key == key; });
  return it == std::end(METRIC_NAMES) ? nullptr : &*it;
}

// The same scan over META_NAMES. The key name under cpu returns nullptr, while name under gpu and
// under gpu_processes return different rows with different uses (info_label and label).
const MetaName* find_meta_name(std::string_view collector, std::string_view key) {
  const auto it = std::find_if(std::begin(META_NAMES), std::end(META_NAMES),
                               [&](const MetaName& m) { return m.collector == collector && m.key == key; });
  return it == std::end(META_NAMES) ? nullptr : &*it;
}

// Only counters lose the suffix, and only when the name really ends in _total. So
// dorvane_gpu_ecc_errors_total becomes dorvane_gpu_ecc_errors, while a gauge keeps its whole name.
std::string_view family_name(const MetricName& metric) {
  std::string_view name = metric.name;
  // 6 is the length of _total.
  if (metric.type == MetricType::counter && name.ends_with("_total")) name.remove_suffix(6);
  return name;
}

std::optional<double> scaled_value(const MetricName& metric, const MetricValue& value) {
  double reading;
  // A null reading yields no value, so callers can skip the series rather than write a zero.
  if (value.is_null()) return std::nullopt;
  if (value.is_bool()) {
    // Booleans leave as 1 and 0, so a flag such as gpu_lost is a plain gauge.
    reading = value.as_bool() ? 1.0 : 0.0;
  } else if (value.is_int()) {
    reading = static_cast<double>(value.as_int());
  } else {
    // Any reading that is neither null, boolean nor integer is read as a real.
    reading = value.as_real();
  }
  // The reading is multiplied first, then divided. A cpu utilization_pct of 42.5 leaves as 42.5 *
  // 1 / 100 = 0.425. A freq_mhz of 2400 leaves as 2400 * 1e6 / 1 = 2.4e9 hertz. An energy_mj of
  // 5000 leaves as 5000 * 1 / 1000 = 5 joules.
  return reading * metric.multiplier / metric.divisor;
}

// The returned view points either into digits or into the Value's own text, so both must outlive
// it. 24 bytes are enough for any 64-bit integer, whose longest decimal form, the most negative
// value with its sign, takes 20 characters.
std::string_view meta_label_text(const Value* value, std::array<char, 24>& digits) {
  // An absent member yields empty text rather than a failure.
  if (value == nullptr) return {};
  // to_chars writes no terminator, so the view's length comes from the end pointer it returns. For
  // example, 42 gives a view of the two characters 4 and 2.
  if (value->kind() == Value::Kind::Int) {
    const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value->as_int()).ptr;
    return std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data()));
  }
  // Text is returned as a view of the Value's own string, with no copy and no UTF-8 repair.
  if (value->is_str()) return value->as_str();
  // Reals, booleans, null and any other kind become empty, so a label never shows a formatted
  // float.
  return {};
}

// Accepts only the Int kind and reals. Null, text and every other kind give nullopt, so no gauge
// series is made for them; the number itself comes from to_double.
std::optional<double> meta_gauge_value(const Value* value) {
  if (value == nullptr || !(value->kind() == Value::Kind::Int || value->is_real())) return std::nullopt;
  return value->to_double();
}

}  // namespace dorvane

// The messages between the agent and its probe process, on their socket.
// Both ends are the same executable, so the form is the plain bytes of each
// value in a fixed order: each message is its length (4 bytes), the call's
// number (8 bytes), a kind byte, then the body. Each structure lists its
// members once, in `fields`, for writing and for reading alike.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "collectors/gpu_reader.h"
#include "platform/procfs.h"

namespace dorvane {

// What a request asks for.
enum class ProbeRequest : std::uint8_t {
  DISK_USAGE = 1,  // body: the mount point; answer: DiskUsage
  GPU_TICK = 2,    // body: whether to read the processes; answer: GpuTick
};

// How a call ended.
enum class ProbeOutcome : std::uint8_t {
  RETURNED = 0,      // body: the result
  SYSTEM_ERROR = 1,  // body: the error number and the error's text
  FAILED = 2,        // body: the failure's text
};

// A message that does not read as one.
class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest message either end accepts.
inline constexpr std::uint32_t MAX_PROBE_MESSAGE = 16u << 20;

class WireWriter {
 public:
  template <typename... T>
  void operator()(const T&... values) {
    (put(values), ...);
  }
  std::string take() { return std::move(bytes_); }

 private:
  template <typename T>
  void put(const T& value);
  void raw(const void* data, std::size_t size) { bytes_.append(static_cast<const char*>(data), size); }

  std::string bytes_;
};

class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : rest_(bytes) {}
  template <typename... T>
  void operator()(T&... values) {
    (get(values), ...);
  }
  // Throws WireError unless every byte was read.
  void finish() const {
    if (!rest_.empty()) throw WireError("probe message has bytes left over");
  }

 private:
  template <typename T>
  void get(T& value);
  void raw(void* data, std::size_t size) {
    if (rest_.size() < size) throw WireError("probe message ends early");
    std::memcpy(data, rest_.data(), size);
    rest_.remove_prefix(size);
  }
  std::uint32_t count() {
    std::uint32_t n = 0;
    raw(&n, sizeof n);
    if (n > rest_.size()) throw WireError("probe message ends early");  // every element takes a byte at least
    return n;
  }

  std::string_view rest_;
};

// ---- the members of each structure, in their order on the wire ----

// The structure T, to be written (const) or read.
template <typename S, typename T>
concept WireStruct = std::is_same_v<std::remove_const_t<S>, T>;

template <typename A, WireStruct<DiskUsage> S>
void fields(A& a, S& s) {
  a(s.total, s.used, s.free);
}
template <typename A, WireStruct<nvmlUtilization_t> S>
void fields(A& a, S& s) {
  a(s.gpu, s.memory);
}
template <typename A, WireStruct<nvmlMemory_t> S>
void fields(A& a, S& s) {
  a(s.total, s.free, s.used);
}
template <typename A, WireStruct<RemappedRows> S>
void fields(A& a, S& s) {
  a(s.correctable, s.uncorrectable, s.pending, s.failed);
}
template <typename A, WireStruct<MigMode> S>
void fields(A& a, S& s) {
  a(s.current, s.pending);
}
template <typename A, WireStruct<GpuFabricInfo> S>
void fields(A& a, S& s) {
  a(s.state, s.status, s.health_mask);
}
template <typename A, WireStruct<NvLinkReadings> S>
void fields(A& a, S& s) {
  a(s.links_active, s.links_down, s.crc_flit_errors, s.crc_data_errors, s.replay_errors, s.recovery_errors,
    s.tx_bytes, s.rx_bytes, s.active, s.recovery_by_link);
}
template <typename A, WireStruct<CgroupAttribution> S>
void fields(A& a, S& s) {
  a(s.container_id, s.pod_uid, s.slurm_job_id, s.systemd_unit, s.cgroup);
}
template <typename A, WireStruct<ProcessIdentity> S>
void fields(A& a, S& s) {
  a(s.name, s.user, s.attribution);
}
template <typename A, WireStruct<GpuProcess> S>
void fields(A& a, S& s) {
  a(s.pid, s.kind, s.used_memory, s.gpu_instance_id, s.compute_instance_id, s.sm_util_pct, s.memory_util_pct,
    s.encoder_util_pct, s.decoder_util_pct, s.identity);
}
template <typename A, WireStruct<GpuReadings> S>
void fields(A& a, S& s) {
  a(s.index, s.uuid, s.name, s.utilization, s.memory, s.temperature_c, s.power_usage_mw, s.power_limit_mw,
    s.driver_version, s.fan_speed_pct, s.clock_graphics_mhz, s.clock_memory_mhz, s.ecc_corrected_volatile,
    s.cuda_version, s.max_pcie_link_generation, s.max_pcie_link_width, s.xids, s.xid_errors, s.last_xid,
    s.ecc_uncorrected_volatile, s.ecc_uncorrected_aggregate, s.remapped_rows, s.retired_pages_pending,
    s.clock_event_reasons, s.pcie_link_generation, s.pcie_link_width, s.pcie_replay_errors, s.energy_mj,
    s.clock_sm_mhz, s.enforced_power_limit_mw, s.mig_mode, s.nvlink, s.fabric, s.fabric_failure, s.processes);
}
template <typename A, WireStruct<GpuAnswer> S>
void fields(A& a, S& s) {
  a(s.outcome, s.failure, s.readings, s.uuid_read, s.name_read, s.missing);
}
template <typename A, WireStruct<GpuTick> S>
void fields(A& a, S& s) {
  a(s.unavailable, s.gpus);
}

// ---- the forms of the values themselves ----

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsPair : std::false_type {};
template <typename A, typename B>
struct IsPair<std::pair<A, B>> : std::true_type {};

template <typename T>
void WireWriter::put(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    const std::uint8_t byte = value ? 1 : 0;
    raw(&byte, 1);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    raw(&value, sizeof value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const auto n = static_cast<std::uint32_t>(value.size());
    raw(&n, sizeof n);
    raw(value.data(), value.size());
  } else if constexpr (IsOptional<T>::value) {
    put(value.has_value());
    if (value) put(*value);
  } else if constexpr (IsVector<T>::value) {
    const auto n = static_cast<std::uint32_t>(value.size());
    raw(&n, sizeof n);
    for (const auto& element : value) put(element);
  } else if constexpr (IsPair<T>::value) {
    put(value.first);
    put(value.second);
  } else {
    fields(*this, value);
  }
}

template <typename T>
void WireReader::get(T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t byte = 0;
    raw(&byte, 1);
    value = byte != 0;
  } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
    raw(&value, sizeof value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    value.resize(count());
    raw(value.data(), value.size());
  } else if constexpr (IsOptional<T>::value) {
    bool present = false;
    get(present);
    if (!present) {
      value.reset();
      return;
    }
    get(value.emplace());
  } else if constexpr (IsVector<T>::value) {
    value.resize(count());
    for (auto& element : value) get(element);
  } else if constexpr (IsPair<T>::value) {
    get(value.first);
    get(value.second);
  } else {
    fields(*this, value);
  }
}

// One message as it goes on the socket: its length, then the call's number,
// the kind byte and `body`.
std::string probe_message(std::uint64_t call, std::uint8_t kind, std::string_view body);

// The parts of a message without its length.
struct ProbeMessage {
  std::uint64_t call = 0;
  std::uint8_t kind = 0;
  std::string_view body;
};
// Throws WireError for a message shorter than its header.
ProbeMessage read_probe_message(std::string_view message);

}  // namespace dorvane

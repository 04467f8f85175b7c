// The system-metrics facility: CPU, memory, mounts, disk and network figures
// of the host. `SystemMetrics` is the interface the collectors use;
// `ProcfsSystemMetrics` reads /proc, /sys and statvfs under a root directory
// ("/" in production, a fixture tree in tests).
//
// Failures: a file that cannot be read or a statvfs that fails throws
// std::system_error ("<path>: <reason>"); contents that cannot be parsed throw
// PlatformError ("<path>: <reason>"). A figure the host simply does not offer
// (no cpufreq, no Cached line, no diskstats) is not a failure: it comes back
// as an empty optional.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "platform/kept_file.h"

namespace dorvane {

// Contents of a kernel file that do not have the expected shape.
class PlatformError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct LoadAverages {
  double load_1 = 0, load_5 = 0, load_15 = 0;
};

struct VirtualMemory {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t available = 0;
  std::optional<std::int64_t> cached;
  std::optional<std::int64_t> buffers;
};

struct SwapMemory {
  std::int64_t total = 0;
  std::int64_t used = 0;
};

struct MountEntry {
  std::string device;      // as listed, e.g. "/dev/sda1"; may be empty
  std::string mountpoint;  // decoded
  std::string fstype;
  // The directory of the file system that the mount shows (decoded): "/"
  // for the whole file system, a sub-directory for a bind mount of one.
  std::string root = "/";
  // The file system's device number as listed ("major:minor"); empty when
  // unknown.
  std::string device_number;
  bool operator==(const MountEntry&) const = default;
};

struct DiskUsage {
  std::int64_t total = 0;
  std::int64_t used = 0;
  std::int64_t free = 0;  // available to an unprivileged user
};

struct DiskIoCounters {
  std::int64_t read_bytes = 0;
  std::int64_t write_bytes = 0;
  bool operator==(const DiskIoCounters&) const = default;
};

struct NetIoCounters {
  std::int64_t bytes_sent = 0;
  std::int64_t bytes_recv = 0;
  std::int64_t packets_sent = 0;
  std::int64_t packets_recv = 0;
  std::int64_t errin = 0;
  std::int64_t errout = 0;
  bool operator==(const NetIoCounters&) const = default;
};

// Keyed by the kernel's disk name (sda, sda1, nvme0n1p2, dm-0).
using DiskIoMap = std::map<std::string, DiskIoCounters>;
// Interfaces in the kernel's order.
using NetIoList = std::vector<std::pair<std::string, NetIoCounters>>;

class SystemMetrics {
 public:
  virtual ~SystemMetrics() = default;

  // Percent (0.0 to 100.0) of time all CPUs together were busy since the
  // previous call on this object; 0.0 on the first call. Returns at once.
  virtual double cpu_percent() = 0;
  virtual LoadAverages load_average() = 0;
  // Current CPU clock in MHz (mean over CPUs), or nothing when not reported.
  virtual std::optional<double> cpu_freq_mhz() = 0;
  virtual VirtualMemory virtual_memory() = 0;
  virtual SwapMemory swap_memory() = 0;
  // Instant of the last boot, seconds since the Unix epoch.
  virtual double boot_time() = 0;
  // File systems on physical devices, in mount-table order.
  virtual std::vector<MountEntry> disk_partitions() = 0;
  // Throws std::system_error when the mount point cannot be examined.
  virtual DiskUsage disk_usage(const std::string& mountpoint) = 0;
  virtual std::optional<DiskIoMap> disk_io_counters() = 0;
  virtual std::optional<NetIoList> net_io_counters() = 0;
};

class ProcfsSystemMetrics : public SystemMetrics {
 public:
  explicit ProcfsSystemMetrics(std::filesystem::path root = "/");

  double cpu_percent() override;
  LoadAverages load_average() override;
  std::optional<double> cpu_freq_mhz() override;
  VirtualMemory virtual_memory() override;
  SwapMemory swap_memory() override;
  double boot_time() override;
  std::vector<MountEntry> disk_partitions() override;
  DiskUsage disk_usage(const std::string& mountpoint) override;
  std::optional<DiskIoMap> disk_io_counters() override;
  std::optional<NetIoList> net_io_counters() override;

 private:
  // The path of an absolute host path inside the root.
  std::string host_path(std::string_view absolute) const;
  // The scaling_cur_freq files of the CPUs, found at the first call.
  std::vector<std::unique_ptr<KeptFile>>& frequency_files();

  std::filesystem::path root_;
  // The files every tick reads, kept open between ticks.
  KeptFile stat_;
  KeptFile loadavg_;
  KeptFile meminfo_;
  KeptFile cpuinfo_;
  KeptFile filesystems_;
  KeptFile mountinfo_;
  KeptFile diskstats_;
  KeptFile net_dev_;
  std::optional<std::vector<std::unique_ptr<KeptFile>>> frequency_files_;
  struct CpuBaseline {
    std::uint64_t busy, total;
  };
  std::optional<CpuBaseline> cpu_baseline_;
};

// The host's uptime in seconds: the wall clock minus the boot time that the
// system-metrics facility reports; 0.0 when that cannot be read.
double host_uptime(SystemMetrics* facility, const Clock& wall_clock = wall_now);

// The whole contents of a file, read with plain read(2) (procfs files report
// size 0). Throws std::system_error naming the path.
std::string read_text_file(const std::string& path);

// ---- Parsers over file contents; they throw PlatformError with the reason. ----

// Cumulative jiffies of the aggregate "cpu" line of /proc/stat. Busy is the
// total minus idle and iowait; guest time is already part of user and nice.
struct CpuTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
CpuTimes parse_stat_cpu(std::string_view stat);
// The "btime" line of /proc/stat.
double parse_stat_btime(std::string_view stat);
LoadAverages parse_loadavg(std::string_view loadavg);
// Mean of the "cpu MHz" lines of /proc/cpuinfo; nothing when there are none.
std::optional<double> parse_cpuinfo_mhz(std::string_view cpuinfo);

// /proc/meminfo as key -> bytes ("kB" figures multiplied by 1024; a figure
// beyond the int64 range saturates at its largest value).
using MemInfo = std::map<std::string, std::int64_t, std::less<>>;
MemInfo parse_meminfo(std::string_view meminfo);
// used = total - available, as procps 4 `free` computes it; available falls
// back to MemFree + Buffers + Cached (saturating) on kernels without MemAvailable.
VirtualMemory virtual_memory_from(const MemInfo& info);
SwapMemory swap_memory_from(const MemInfo& info);

// Undoes the kernel's octal escapes in mount-table fields (\040 space,
// \011 tab, \012 newline, \134 backslash).
std::string decode_mount_field(std::string_view field);
// Every entry of /proc/self/mountinfo, in order; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view mountinfo);
// File-system types of /proc/filesystems not marked "nodev".
std::set<std::string, std::less<>> parse_device_filesystems(std::string_view filesystems);
// The default listing: entries whose type is a device file system; where one
// mount point is mounted over again, only the visible (last) mount is kept.
std::vector<MountEntry> device_mounts(const std::vector<MountEntry>& entries,
                                      const std::set<std::string, std::less<>>& device_types);

// /proc/diskstats (old 7-field partition lines, 14-, 18- and 20-field lines);
// sectors are 512 bytes. Malformed lines are skipped.
DiskIoMap parse_diskstats(std::string_view diskstats);
// /proc/net/dev; the header must name the columns, malformed rows are skipped.
NetIoList parse_net_dev(std::string_view net_dev);

}  // namespace dorvane

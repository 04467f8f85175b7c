#include "collectors/disk.h"
#include "core/text.h"

#include <algorithm>
#include <system_error>

namespace dorvane {

namespace {

// File-system types never reported (compared exactly, case-sensitively).
constexpr std::array<std::string_view, 17> SKIP_FSTYPES = {
    "9p",       "autofs", "cgroup",  "cgroup2",    "devtmpfs", "fuse.gvfsd-fuse",
    "fusectl",  "hugetlbfs", "iso9660", "mqueue",  "nsfs",     "overlay",
    "proc",     "rpc_pipefs", "squashfs", "sysfs", "tmpfs"};

bool skipped_fstype(std::string_view fstype) {
  return std::find(SKIP_FSTYPES.begin(), SKIP_FSTYPES.end(), fstype) != SKIP_FSTYPES.end();
}

// The kernel's name of a device path: every "/dev/" removed
// (/dev/sda1 -> sda1, /dev/mapper/vg-root -> mapper/vg-root).
std::string device_name(std::string_view device_path) {
  constexpr std::string_view prefix = "/dev/";
  std::string name;
  while (true) {
    const auto at = device_path.find(prefix);
    name.append(device_path.substr(0, at));
    if (at == std::string_view::npos) return name;
    device_path.remove_prefix(at + prefix.size());
  }
}

}  // namespace

DiskCollector::DiskCollector(std::shared_ptr<SystemMetrics> metrics, Clock monotonic_clock, Clock wall_clock)
    : HostCollector(get_logger("dorvane_agent.collectors.disk")),
      metrics_(std::move(metrics)),
      monotonic_clock_(std::move(monotonic_clock)),
      wall_clock_(std::move(wall_clock)) {}

std::vector<Sample> DiskCollector::read() {
  const double now = monotonic_clock_();
  const double collected_at = wall_clock_();
  const DiskIoMap io = metrics_->disk_io_counters().value_or(DiskIoMap{});

  std::vector<Sample> samples;
  for (const MountEntry& mount : metrics_->disk_partitions()) {
    const std::string fstype(trim_ascii_space(mount.fstype));
    if (skipped_fstype(fstype) || mount.device.empty()) continue;

    DiskUsage usage;
    try {
      usage = metrics_->disk_usage(mount.mountpoint);
    } catch (const std::system_error& e) {
      log_.debug("disk_usage({}) skipped: {}", mount.mountpoint, e.what());
      continue;
    }
    MetricMap metrics;
    metrics.emplace_back("total_bytes", usage.total);
    metrics.emplace_back("used_bytes", usage.used);
    metrics.emplace_back("available_bytes", usage.free);

    const std::string device = device_name(mount.device);
    if (const auto counters = io.find(device); counters != io.end()) {
      const auto read = rates_.rate("disk:" + device + ":r", counters->second.read_bytes, now);
      const auto write = rates_.rate("disk:" + device + ":w", counters->second.write_bytes, now);
      if (read) metrics.emplace_back("read_bytes_per_sec", *read);
      if (write) metrics.emplace_back("write_bytes_per_sec", *write);
    }

    MetaMap meta;
    meta.emplace_back("fstype", fstype);
    meta.emplace_back("mountpoint", mount.mountpoint);
    meta.emplace_back("device", mount.device);
    samples.emplace_back("disk", collected_at, mount.mountpoint, std::move(metrics), std::move(meta));
  }
  return samples;
}

}  // namespace dorvane

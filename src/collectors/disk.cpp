#include "collectors/disk.h"
#include "core/literal.h"
#include "core/text.h"

#include <algorithm>
#include <set>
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

// A failed call on a mount point as a log line shows it: the path the error
// names in literal form, then the system's description ("'/mnt/x': No such
// file or directory"). Mount points are the host's text, not the agent's.
std::string mount_failure(const std::system_error& error) {
  const std::string description = error.code().message();
  std::string_view what = error.what();
  if (what == description) return description;  // no path in it
  // "{path}: {description}", cut short at a NUL byte in the path.
  if (what.ends_with(": " + description)) what.remove_suffix(description.size() + 2);
  return literal_str(what) + ": " + description;
}

}  // namespace

struct DiskCollector::Tick {
  double now;
  double collected_at = 0;  // stamped by the reading, once its calls are done
  DiskIoMap io;
  std::vector<std::pair<MountEntry, std::string>> mounts;  // each with its trimmed type
};

DiskCollector::DiskCollector(std::shared_ptr<SystemMetrics> metrics, Clock monotonic_clock, Clock wall_clock,
                             std::shared_ptr<Probe> probe, double statfs_deadline)
    : HostCollector(get_logger("dorvane_agent.collectors.disk")),
      metrics_(std::move(metrics)),
      monotonic_clock_(std::move(monotonic_clock)),
      wall_clock_(std::move(wall_clock)),
      probe_(std::move(probe)),
      statfs_deadline_(statfs_deadline) {}

DiskCollector::Tick DiskCollector::begin_tick() {
  Tick tick;
  tick.now = monotonic_clock_();
  tick.io = metrics_->disk_io_counters().value_or(DiskIoMap{});
  std::vector<std::pair<MountEntry, std::string>> counted;
  for (const MountEntry& mount : metrics_->disk_partitions()) {
    std::string fstype(trim_ascii_space(mount.fstype));
    if (skipped_fstype(fstype) || mount.device.empty()) continue;
    counted.emplace_back(mount, std::move(fstype));
  }
  // A bind mount of a sub-directory shows part of a file system that another
  // mount may show already: the service's sandbox binds such directories
  // over /tmp, /var/tmp, /home and /root (PrivateTmp, ProtectHome), and
  // those must not turn into disks of their own. One is left out when a
  // mount of the whole file system is listed, or an earlier sub-directory of
  // it; a file system shown only through such binds is still reported once.
  std::set<std::string, std::less<>> reported;
  for (const auto& [mount, fstype] : counted) {
    if (mount.root == "/" && !mount.device_number.empty()) reported.insert(mount.device_number);
  }
  for (auto& [mount, fstype] : counted) {
    const bool part = mount.root != "/" && !mount.device_number.empty();
    if (part && !reported.insert(mount.device_number).second) continue;
    tick.mounts.emplace_back(std::move(mount), std::move(fstype));
  }
  return tick;
}

Sample DiskCollector::sample_of(const MountEntry& mount, const std::string& fstype, const DiskUsage& usage,
                                const Tick& tick) {
  MetricMap metrics;
  metrics.emplace_back("total_bytes", usage.total);
  metrics.emplace_back("used_bytes", usage.used);
  metrics.emplace_back("available_bytes", usage.free);

  const std::string device = device_name(mount.device);
  if (const auto counters = tick.io.find(device); counters != tick.io.end()) {
    const auto read = rates_.rate("disk:" + device + ":r", counters->second.read_bytes, tick.now);
    const auto write = rates_.rate("disk:" + device + ":w", counters->second.write_bytes, tick.now);
    if (read) metrics.emplace_back("read_bytes_per_sec", *read);
    if (write) metrics.emplace_back("write_bytes_per_sec", *write);
  }

  MetaMap meta;
  // Mount tables are bytes (a Latin-1 path is common); samples carry text.
  // The raw path is still what statfs is asked about.
  const std::string mountpoint = to_valid_utf8(mount.mountpoint);
  meta.emplace_back("fstype", to_valid_utf8(fstype));
  meta.emplace_back("mountpoint", mountpoint);
  meta.emplace_back("device", to_valid_utf8(mount.device));
  return Sample("disk", tick.collected_at, mountpoint, std::move(metrics), std::move(meta));
}

std::vector<Sample> DiskCollector::read() {
  Tick tick = begin_tick();
  tick.collected_at = wall_clock_();
  std::vector<Sample> samples;
  for (const auto& [mount, fstype] : tick.mounts) {
    DiskUsage usage;
    try {
      usage = metrics_->disk_usage(mount.mountpoint);
    } catch (const std::system_error& e) {
      log_.debug("disk_usage({}) skipped: {}", literal_str(mount.mountpoint), mount_failure(e));
      continue;
    }
    samples.push_back(sample_of(mount, fstype, usage, tick));
  }
  return samples;
}

void DiskCollector::note_answered_mounts() {
  for (auto it = unanswered_.begin(); it != unanswered_.end();) {
    if (!it->second.call->done()) {
      ++it;
      continue;
    }
    log_.info("mount {} ({}) answered again after {:.1f}s", literal_str(it->first), literal_str(it->second.fstype),
              it->second.call->elapsed());
    it = unanswered_.erase(it);
  }
}

Task<std::vector<Sample>> DiskCollector::read_async() {
  note_answered_mounts();
  Tick tick = begin_tick();
  std::vector<std::pair<std::size_t, DiskUsage>> answered;  // by index into tick.mounts
  for (std::size_t index = 0; index < tick.mounts.size(); ++index) {
    const auto& [mount, fstype] = tick.mounts[index];
    // Never a second call for a mount whose first has not answered.
    if (unanswered_.contains(mount.mountpoint)) continue;

    auto call = probe_->try_disk_usage(mount.mountpoint);
    if (!call) {
      if (!pool_full_reported_) {
        log_.warning("disk collect skipped: all {} worker threads are held by calls that have not returned",
                     probe_->max_runners());
        pool_full_reported_ = true;
      }
      break;
    }
    pool_full_reported_ = false;
    if (!co_await call->wait_for(statfs_deadline_)) {
      log_.warning("mount {} ({}) did not answer within {}s; skipping it until it answers",
                   literal_str(mount.mountpoint), literal_str(fstype), number_text(statfs_deadline_));
      unanswered_.emplace(mount.mountpoint, Unanswered{fstype, std::move(call)});
      continue;
    }
    try {
      answered.emplace_back(index, call->result());
    } catch (const std::system_error& e) {
      log_.debug("disk_usage({}) skipped: {}", literal_str(mount.mountpoint), mount_failure(e));
    } catch (const ProbeUnavailable& e) {
      // The probe's own death is reported where it is seen.
      log_.debug("disk_usage({}) skipped: {}", literal_str(mount.mountpoint), e.what());
    }
  }
  // Stamped once every answer is in: other collectors may have queued
  // samples while this tick waited, and the queue keeps samples in the
  // order of their time.
  tick.collected_at = wall_clock_();
  std::vector<Sample> samples;
  samples.reserve(answered.size());
  for (const auto& [index, usage] : answered) {
    samples.push_back(sample_of(tick.mounts[index].first, tick.mounts[index].second, usage, tick));
  }
  co_return samples;
}

}  // namespace dorvane

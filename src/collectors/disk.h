// Capacity of each mounted file system on a device, and read and write rates
// of that device.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "collectors/base.h"
#include "core/logging.h"
#include "platform/clock.h"
#include "platform/procfs.h"

namespace dorvane {

// File-system types never reported (compared exactly, case-sensitively).
inline constexpr std::array<std::string_view, 17> _SKIP_FSTYPES = {
    "9p",       "autofs", "cgroup",  "cgroup2",    "devtmpfs", "fuse.gvfsd-fuse",
    "fusectl",  "hugetlbfs", "iso9660", "mqueue",  "nsfs",     "overlay",
    "proc",     "rpc_pipefs", "squashfs", "sysfs", "tmpfs"};

class DiskCollector : public Collector {
 public:
  explicit DiskCollector(std::shared_ptr<SystemMetrics> metrics = default_system_metrics(),
                         Clock monotonic_clock = monotonic_now, Clock wall_clock = wall_now);

  std::string name() const override { return "disk"; }
  std::vector<Sample> collect() override;

 private:
  std::shared_ptr<SystemMetrics> metrics_;
  Clock monotonic_clock_;
  Clock wall_clock_;
  DeltaRate rates_;
  Logger& log_;
};

}  // namespace dorvane

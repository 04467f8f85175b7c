// Capacity of each mounted file system on a device, and read and write rates
// of that device.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "collectors/base.h"
#include "core/clock.h"
#include "core/logging.h"
#include "platform/procfs.h"

namespace dorvane {

class DiskCollector : public HostCollector {
 public:
  explicit DiskCollector(std::shared_ptr<SystemMetrics> metrics = default_system_metrics(),
                         Clock monotonic_clock = monotonic_now, Clock wall_clock = wall_now);

  std::string name() const override { return "disk"; }

 private:
  std::vector<Sample> read() override;
  std::shared_ptr<SystemMetrics> metrics_;
  Clock monotonic_clock_;
  Clock wall_clock_;
  DeltaRate rates_;
};

}  // namespace dorvane

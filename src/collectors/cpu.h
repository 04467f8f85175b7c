// CPU utilisation, load averages and clock frequency of the host as a whole.
#pragma once

#include <memory>

#include "collectors/base.h"
#include "core/clock.h"
#include "core/logging.h"
#include "platform/procfs.h"

namespace dorvane {

class CpuCollector : public HostCollector {
 public:
  explicit CpuCollector(std::shared_ptr<SystemMetrics> metrics, Clock wall_clock = wall_now);

  std::string name() const override { return "cpu"; }

 private:
  std::vector<Sample> read() override;
  std::shared_ptr<SystemMetrics> metrics_;
  Clock wall_clock_;
};

}  // namespace dorvane

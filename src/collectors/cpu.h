// CPU utilisation, load averages and clock frequency of the host as a whole.
#pragma once

#include <memory>

#include "collectors/base.h"
#include "core/logging.h"
#include "platform/clock.h"
#include "platform/procfs.h"

namespace dorvane {

class CpuCollector : public Collector {
 public:
  explicit CpuCollector(std::shared_ptr<SystemMetrics> metrics = default_system_metrics(),
                        Clock wall_clock = wall_now);

  std::string name() const override { return "cpu"; }
  std::vector<Sample> collect() override;

 private:
  std::shared_ptr<SystemMetrics> metrics_;
  Clock wall_clock_;
  Logger& log_;
};

}  // namespace dorvane

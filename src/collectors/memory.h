// RAM and swap of the host.
#pragma once

#include <memory>

#include "collectors/base.h"
#include "core/logging.h"
#include "platform/clock.h"
#include "platform/procfs.h"

namespace dorvane {

class MemoryCollector : public Collector {
 public:
  explicit MemoryCollector(std::shared_ptr<SystemMetrics> metrics = default_system_metrics(),
                           Clock wall_clock = wall_now);

  std::string name() const override { return "memory"; }
  std::vector<Sample> collect() override;

 private:
  std::shared_ptr<SystemMetrics> metrics_;
  Clock wall_clock_;
  Logger& log_;
};

}  // namespace dorvane

// RAM and swap of the host.
#pragma once

#include <memory>

#include "collectors/base.h"
#include "core/clock.h"
#include "core/logging.h"
#include "platform/procfs.h"

namespace dorvane {

class MemoryCollector : public HostCollector {
 public:
  // The wall clock is injectable so that tests can fix the sample time.
  explicit MemoryCollector(std::shared_ptr<SystemMetrics> metrics, Clock wall_clock = wall_now);

  std::string name() const override { return "memory"; }

 private:
  // Private, so it is reached only through HostCollector's interface.
  std::vector<Sample> read() override;
  std::shared_ptr<SystemMetrics> metrics_;
  Clock wall_clock_;
};

}  // namespace dorvane

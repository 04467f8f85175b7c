// Byte and packet rates and error counts of each non-loopback interface.
#pragma once

#include <memory>
#include <string_view>

#include "collectors/base.h"
#include "core/clock.h"
#include "core/logging.h"
#include "platform/procfs.h"

namespace dorvane {

// "lo", or "lo" followed by one or more digits ("lo0"); not loop0 or lo-x.
bool is_loopback(std::string_view interface_name);

class NetworkCollector : public HostCollector {
 public:
  explicit NetworkCollector(std::shared_ptr<SystemMetrics> metrics, Clock monotonic_clock = monotonic_now,
                            Clock wall_clock = wall_now);

  std::string name() const override { return "network"; }

 private:
  std::vector<Sample> read() override;
  std::shared_ptr<SystemMetrics> metrics_;
  Clock monotonic_clock_;
  Clock wall_clock_;
  DeltaRate rates_;
};

}  // namespace dorvane

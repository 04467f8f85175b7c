// Uptime and identity of the host: node name, kernel, distribution,
// architecture, boot time.
#pragma once

#include <memory>

#include "collectors/base.h"
#include "core/clock.h"
#include "core/logging.h"
#include "platform/host_identity.h"
#include "platform/procfs.h"

namespace dorvane {

class OsCollector : public HostCollector {
 public:
  OsCollector(std::shared_ptr<SystemMetrics> metrics, std::shared_ptr<HostIdentity> identity,
              Clock wall_clock = wall_now);

  std::string name() const override { return "os"; }

  // PRETTY_NAME, else NAME, of the os-release file; empty text when neither
  // is set or the file cannot be read. Never fails.
  std::string distribution_name() const;

 private:
  std::vector<Sample> read() override;
  std::shared_ptr<SystemMetrics> metrics_;
  std::shared_ptr<HostIdentity> identity_;
  Clock wall_clock_;
};

}  // namespace dorvane

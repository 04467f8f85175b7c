// The collectors that the configuration switches on.
#pragma once

#include <memory>
#include <vector>

#include "collectors/base.h"
#include "core/config.h"

namespace dorvane {

// Newly built collectors, one per enabled kind, in the fixed order cpu,
// memory, os, disk, network, gpu. Each call builds fresh instances.
std::vector<std::unique_ptr<Collector>> enabled_collectors(const Config& config);

}  // namespace dorvane

// The table of collector kinds: which collectors exist, the order in which the
// agent builds, runs and announces them, and how each is made.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "collectors/base.h"
#include "core/config.h"

namespace dorvane {

struct CollectorKind {
  const CollectorSetting& setting;  // its configuration keys and members
  std::unique_ptr<Collector> (*make)();

  std::string_view name() const { return setting.name; }
  bool enabled_in(const Config& config) const { return config.collectors.*setting.enabled; }
  double interval_in(const Config& config) const { return config.intervals.*setting.interval; }
};

// Every kind, in the fixed order cpu, memory, os, disk, network, gpu.
extern const std::array<CollectorKind, 6> COLLECTOR_KINDS;

// Newly built collectors, one per enabled kind, in the table's order. Each
// call builds fresh instances.
std::vector<std::unique_ptr<Collector>> enabled_collectors(const Config& config);

// The names of the enabled kinds, in the table's order.
std::vector<std::string> _enabled_names(const Config& config);

}  // namespace dorvane

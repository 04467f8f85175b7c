// The table of collector kinds: which collectors exist, the order in which the
// agent builds, runs and announces them, and how each is made from the
// collaborators the collectors share.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "collectors/base.h"
#include "collectors/gpu.h"
#include "collectors/probe.h"
#include "core/clock.h"
#include "platform/host_identity.h"
#include "platform/procfs.h"

namespace dorvane {

// What the collectors read through. One of each serves every collector of
// the process (the CPU utilisation baseline lives in the metrics facility).
struct CollectorSources {
  std::shared_ptr<SystemMetrics> metrics;
  std::shared_ptr<HostIdentity> identity;
  std::shared_ptr<Probe> probe;  // the calls that can hang in the kernel or crash in NVML
  std::optional<GpuProcessReading> gpu_processes;  // the GPU collector's processes, when switched on
  Clock monotonic_clock = monotonic_now;
  Clock wall_clock = wall_now;
};

struct CollectorKind {
  std::string_view name;  // also its key in the configuration's `intervals` and `collectors`
  std::unique_ptr<Collector> (*make)(const CollectorSources& sources);
};

// Every kind, in the fixed order cpu, memory, os, disk, network, gpu.
extern const std::array<CollectorKind, 6> COLLECTOR_KINDS;

}  // namespace dorvane

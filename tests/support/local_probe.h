// The collectors' probe as the tests build it: the calls on worker threads of
// the test program itself, so a test sees them through the fake NVML library
// it loaded and the fake host it wrote (a hang or a crash there is the
// test's own).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "collectors/probe.h"
#include "core/worker_pool.h"
#include "platform/nvml.h"

namespace dorvane::testing {

inline std::shared_ptr<Probe> disk_probe(std::shared_ptr<SystemMetrics> metrics,
                                         std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>()) {
  return std::make_shared<InProcessProbe>(std::move(metrics), nullptr, std::move(pool));
}

inline std::shared_ptr<Probe> gpu_probe(GpuBackendLoader load,
                                        std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>(),
                                        std::shared_ptr<ProcessIdentityReader> identities = nullptr) {
  return std::make_shared<InProcessProbe>(nullptr, std::make_shared<GpuReader>(std::move(load), std::move(identities)),
                                          std::move(pool));
}

// The NVML binding of the library at `path`.
inline GpuBackendLoader nvml_at(const std::string& path) {
  return [path] { return std::make_unique<NvmlLibrary>(std::vector<std::string>{path}); };
}

}  // namespace dorvane::testing

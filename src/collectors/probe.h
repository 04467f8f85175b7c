// Where the collectors' calls that can hang in the kernel (statvfs of a dead
// NFS server or a hung FUSE mount) or crash in vendor code (NVML on a GPU
// that fell off the bus, a driver upgraded under a running library) are
// made. The event loop hands such a call over and waits for it at most a
// deadline; a call that passes it holds its runner until it returns, and
// when every runner is held the next call is refused at once.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "collectors/gpu_reader.h"
#include "core/worker_pool.h"
#include "platform/procfs.h"

namespace dorvane {

// A call the probe could not make: the process that was to make it died or
// could not be started. The collector's tick then goes on without it.
class ProbeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A call that failed before it started, with ProbeUnavailable.
template <typename R>
std::shared_ptr<PendingCall<R>> unavailable_call(const std::string& why) {
  auto call = std::make_shared<PendingCall<R>>();
  call->fail(std::make_exception_ptr(ProbeUnavailable(why)));
  return call;
}

class Probe {
 public:
  virtual ~Probe() = default;

  // Each call starts at once, or gives null when every runner is held by a
  // call that has not returned. A call that passed its deadline (its
  // wait_for gave false) is left to return in its own time.
  virtual std::shared_ptr<PendingCall<DiskUsage>> try_disk_usage(const std::string& mountpoint) = 0;
  virtual std::shared_ptr<PendingCall<GpuTick>> try_gpu_tick(bool with_processes) = 0;

  // The most runners that calls can hold at once.
  virtual std::size_t max_runners() const = 0;
  // Calls that have passed their deadline and not returned.
  virtual std::size_t overdue_calls() const = 0;
};

// The calls on worker threads of this process: for the tests and the
// benchmarks, which need no isolation from a hang or a crash.
class InProcessProbe : public Probe {
 public:
  InProcessProbe(std::shared_ptr<SystemMetrics> metrics, std::shared_ptr<GpuReader> gpu,
                 std::shared_ptr<WorkerPool> pool = std::make_shared<WorkerPool>());

  std::shared_ptr<PendingCall<DiskUsage>> try_disk_usage(const std::string& mountpoint) override;
  std::shared_ptr<PendingCall<GpuTick>> try_gpu_tick(bool with_processes) override;
  std::size_t max_runners() const override { return pool_->max_threads(); }
  std::size_t overdue_calls() const override { return pool_->busy(); }

 private:
  std::shared_ptr<SystemMetrics> metrics_;
  std::shared_ptr<GpuReader> gpu_;
  std::shared_ptr<WorkerPool> pool_;
};

}  // namespace dorvane

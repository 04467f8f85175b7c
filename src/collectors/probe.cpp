/*
 * Runs the probe's disk and GPU calls on a worker pool. A probe built without metrics, or without
 * a GPU reader, answers that call with one already failed with ProbeUnavailable instead of
 * submitting it.
 */
#include "collectors/probe.h"

namespace dorvane {

InProcessProbe::InProcessProbe(std::shared_ptr<SystemMetrics> metrics, std::shared_ptr<GpuReader> gpu,
                               std::shared_ptr<WorkerPool> pool)
    : metrics_(std::move(metrics)), gpu_(std::move(gpu)), pool_(std::move(pool)) {}

std::shared_ptr<PendingCall<DiskUsage>> InProcessProbe::try_disk_usage(const std::string& mountpoint) {
  if (!metrics_) return unavailable_call<DiskUsage>("this probe reads no file systems");
  // The lambda holds its own copies of the shared pointer and the mountpoint, so a call that
  // outlives its deadline still has what it reads.
  return pool_->try_submit<DiskUsage>([metrics = metrics_, mountpoint] { return metrics->disk_usage(mountpoint); });
}

std::shared_ptr<PendingCall<GpuTick>> InProcessProbe::try_gpu_tick(bool with_processes) {
  if (!gpu_) return unavailable_call<GpuTick>("this probe reads no GPUs");
  return pool_->try_submit<GpuTick>([gpu = gpu_, with_processes] { return gpu->read(with_processes); });
}

}  // namespace dorvane

// Capacity of each mounted file system on a device, and read and write rates
// of that device.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "collectors/base.h"
#include "collectors/probe.h"
#include "core/clock.h"
#include "core/logging.h"
#include "platform/procfs.h"

namespace dorvane {

class DiskCollector : public HostCollector {
 public:
  // Seconds the event loop waits for one mount's statvfs.
  static constexpr double STATFS_DEADLINE_SEC = 2.0;

  // A tick's statvfs calls are made by `probe`.
  DiskCollector(std::shared_ptr<SystemMetrics> metrics, Clock monotonic_clock, Clock wall_clock,
                std::shared_ptr<Probe> probe, double statfs_deadline = STATFS_DEADLINE_SEC);

  std::string name() const override { return "disk"; }

 private:
  struct Tick;
  struct Unanswered {
    std::string fstype;
    std::shared_ptr<PendingCall<DiskUsage>> call;
  };

  // The one-shot reading (show-inventory): statvfs on the calling thread.
  std::vector<Sample> read() override;
  // The agent's tick: each statvfs by the probe, waited for at most
  // the deadline; a mount that did not answer is left out until it does.
  Task<std::vector<Sample>> read_async() override;

  Tick begin_tick();
  Sample sample_of(const MountEntry& mount, const std::string& fstype, const DiskUsage& usage, const Tick& tick);
  // Forgets the calls that have answered since the last tick, one INFO line each.
  void note_answered_mounts();

  std::shared_ptr<SystemMetrics> metrics_;
  Clock monotonic_clock_;
  Clock wall_clock_;
  std::shared_ptr<Probe> probe_;
  double statfs_deadline_;
  DeltaRate rates_;
  std::map<std::string, Unanswered> unanswered_;  // by mount point
  bool pool_full_reported_ = false;
};

}  // namespace dorvane

// The probe the agent runs on: its calls made by probe processes, so that a
// call stuck in the kernel holds only a child (the agent still stops at
// once) and a crash in vendor code kills only a child.
//
// One child takes the calls. When one of its calls passes its deadline, the
// agent stops giving it work and keeps it only to learn when that call
// returns (then it is let go); the next call starts a fresh child. At most
// `max_children` children live at once: when all are held by calls that
// have not returned, a call is refused. A child that dies is one WARNING
// naming the signal or the exit status; a new one starts with the next call
// after a back-off, and calls until then fail with ProbeUnavailable.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "collectors/probe.h"
#include "core/async.h"
#include "core/clock.h"
#include "core/logging.h"

namespace dorvane {

class ChildProbe : public Probe {
 public:
  struct Options {
    // The probe process's command: the agent's own executable in probe mode.
    std::vector<std::string> command;
    std::size_t max_children = 4;
    // The pause before a child that died is replaced: doubled for each death
    // in a row, up to the longest; a child that lived `settled_after`
    // seconds starts the count afresh.
    double first_restart_delay = 1.0;
    double longest_restart_delay = 60.0;
    double settled_after = 60.0;
    Clock clock = monotonic_now;
  };

  // The agent's own executable (/proc/self/exe) in probe mode.
  static std::vector<std::string> own_command();

  ChildProbe(asio::any_io_executor executor, Options options);
  // Closes every channel; the children leave on their own (a stuck one once
  // its call returns), and nothing waits for them.
  ~ChildProbe() override;
  ChildProbe(const ChildProbe&) = delete;
  ChildProbe& operator=(const ChildProbe&) = delete;

  std::shared_ptr<PendingCall<DiskUsage>> try_disk_usage(const std::string& mountpoint) override;
  std::shared_ptr<PendingCall<GpuTick>> try_gpu_tick(bool with_processes) override;
  std::size_t max_runners() const override;
  std::size_t overdue_calls() const override;

  // The children alive: the one taking calls first (0 when there is none),
  // then those held by calls that have not returned.
  std::vector<pid_t> children() const;

 private:
  struct Child;
  struct State;

  template <typename R>
  std::shared_ptr<PendingCall<R>> try_call(std::uint8_t request, std::string body);

  std::shared_ptr<State> state_;
};

}  // namespace dorvane

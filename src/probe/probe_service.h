// The probe process: the agent's own executable, started by the agent in
// probe mode, making the calls that can hang in the kernel or crash in
// vendor code (statvfs of mounts, NVML) on the agent's behalf. It holds no
// configuration, no secret, no buffer and no socket but its channel to the
// agent, on descriptor 3. The requests of each kind (mounts, GPU ticks) run
// on a thread of their own, so a call that hangs holds up no other kind. It
// ends when the agent closes the channel or ends itself.
#pragma once

#include <string_view>

#include "collectors/gpu_reader.h"
#include "platform/procfs.h"

namespace dorvane {

// The argument that starts the executable in probe mode, followed by the
// agent's process id.
inline constexpr std::string_view PROBE_MODE_ARGUMENT = "--probe-process";
// The descriptor of the channel to the agent.
inline constexpr int PROBE_CHANNEL_FD = 3;

// Serves the requests on `channel` until it closes, then ends the process.
[[noreturn]] void serve_probe(int channel, SystemMetrics& metrics, GpuReader& gpu);

// The probe process's whole life, for `main`: `agent` is the process id the
// agent passed; the probe leaves at once when its parent is another.
[[noreturn]] void run_probe_process(std::string_view agent);

}  // namespace dorvane

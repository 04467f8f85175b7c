// The composition root: the collaborators of the service and of the one-shot
// commands, each built once and handed down through constructors, and the
// mapping of the loaded configuration onto the options of each component.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/buffer.h"
#include "agent/runtime.h"
#include "agent/scheduler.h"
#include "collectors/base.h"
#include "collectors/kinds.h"
#include "commands/executor.h"
#include "commands/runner.h"
#include "core/async.h"
#include "core/config.h"
#include "core/logging.h"
#include "export/metrics_exporter.h"
#include "net/connection.h"
#include "net/http_client.h"

namespace dorvane {

// Everything the components reach the host, the network and time through.
// The collectors' sources come first: a Collaborators is a CollectorSources.
struct Collaborators : CollectorSources {
  std::shared_ptr<WorkerPool> pool;  // the exporter's password checks
  std::function<double()> uptime;  // the host's uptime, in seconds
  Connect connect;
  MakePost make_post;  // remote write's requests
  std::function<double()> random;  // uniform in [0, 1)
  Sleep sleep = loop_sleep;
  Logger* logger = nullptr;  // the agent's
};

// The production collaborators: /proc and /sys under /, uname and os-release,
// probe processes on `executor` for the calls that can hang or crash (NVML by
// its default library names), one worker pool, the system clocks,
// Beast over TCP and TLS, a seeded generator, the event loop's timers, and
// the logger dorvane_agent.runtime.
Collaborators production_collaborators(const asio::any_io_executor& executor);

// The host's node name as the auth frame carries it (valid UTF-8); empty
// text when uname fails.
std::string host_name(HostIdentity& identity);

// ---- the configuration onto each component ----

// The names of the enabled collector kinds, in the table's order.
std::vector<std::string> enabled_collector_names(const Config& config);

// Newly built collectors, one per enabled kind, in the table's order (what
// show-inventory reads once).
std::vector<std::unique_ptr<Collector>> enabled_collectors(const Config& config, const CollectorSources& sources);

// The scheduler's jobs: the enabled collectors with their configured
// intervals, in the table's order.
std::vector<Scheduler::Job> scheduler_jobs(const Config& config, const CollectorSources& sources);

// The executor's time limits of the four commands as configured.
Timeouts command_timeouts(const CommandsConfig& config);

// The command runner: the helper's table, the time limits and the on/off
// switch (the agent adds the rest).
CommandRunner::Options runner_options(const Config& config, const Collaborators& collaborators);

// The capability names of a configuration: the enabled collectors in their
// fixed order, then "updates" when the remote commands are enabled.
std::vector<std::string> agent_capabilities(const Config& config);

// The exporter's endpoint of the `exporter` section; none when the section
// names no address.
std::optional<MetricsExporter::Options> exporter_options(const ExporterConfig& config,
                                                         const Collaborators& collaborators);

// Remote write of the `remote_write` section: the engine's URL, the
// credentials as a header, the extra headers, job="dorvane-agent",
// instance=<agent.id> and the external labels; none when the section names
// no URL.
std::optional<RemoteWriter::Options> remote_write_options(const Config& config, const Collaborators& collaborators);

// The agent of `config` over `collaborators`, without the files it keeps:
// no buffer, no state file, no command journal (open_agent_files adds them).
Agent::Options agent_options(const Config& config, const Collaborators& collaborators);

// What the service keeps on disk: the buffer at buffer.path (which heals what
// it can, is held by one agent only and gives up on a statement that keeps
// failing for `buffer_failure_limit_sec`), and beside it the state file and
// the journal of the commands started. Uses the options' clock and logger.
void open_agent_files(Agent::Options& options, const Config& config,
                      double buffer_failure_limit_sec = BUFFER_FAILURE_LIMIT_SEC);

}  // namespace dorvane

/*
 * Builds the production collaborators and maps a loaded Config onto the options of the agent,
 * scheduler, command runner, exporter and remote writer. The COLLECTOR_KINDS table drives the
 * collector names, the built collectors and the scheduler jobs, so all three come out in the same
 * order. Each kind's on/off switch and interval are read through member pointers looked up by the
 * kind's name. agent_options builds everything but the on-disk parts, and open_agent_files must
 * run afterwards because it takes the clock and logger from those options.
 */
#include "app/composition.h"

#include <map>
#include <random>
#include <utility>

#include "agent/state.h"
#include "collectors/gpu.h"
#include "commands/command_journal.h"
#include "core/http_url.h"
#include "core/redaction.h"
#include "core/text.h"
#include "core/worker_pool.h"
#include "platform/host_identity.h"
#include "platform/procfs.h"
#include "probe/child_probe.h"

namespace dorvane {

namespace {

// The configuration keys of a collector kind.
const CollectorSetting& setting_of(const CollectorKind& kind) { return collector_setting(kind.name); }

// The kind's setting holds a member pointer into Collectors, so the kind's name decides which flag
// of config.collectors is read.
bool enabled_in(const Config& config, const CollectorKind& kind) {
  return config.collectors.*setting_of(kind).enabled;
}

// The engine sits behind a shared_ptr, so every copy of the returned function draws from one
// stream, seeded once from random_device.
std::function<double()> seeded_random() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

Collaborators production_collaborators(const asio::any_io_executor& executor) {
  Collaborators made;
  made.metrics = std::make_shared<ProcfsSystemMetrics>();
  made.identity = std::make_shared<LinuxHostIdentity>();
  made.probe = std::make_shared<ChildProbe>(executor, ChildProbe::Options{.command = ChildProbe::own_command()});
  made.pool = std::make_shared<WorkerPool>();
  made.monotonic_clock = monotonic_now;
  made.wall_clock = wall_now;
  // Captures its own copies of the metrics pointer and the wall clock, so the function stays
  // usable after `made` is moved or destroyed.
  made.uptime = [metrics = made.metrics, wall_clock = made.wall_clock] {
    return host_uptime(metrics.get(), wall_clock);
  };
  made.connect = beast_connector();
  made.make_post = http_post;
  made.random = seeded_random();
  made.sleep = loop_sleep;
  made.logger = &get_logger("dorvane_agent.runtime");
  return made;
}

std::string host_name(HostIdentity& identity) {
  // Any exception from uname or the UTF-8 conversion gives empty text instead of stopping the
  // agent's setup.
  try {
    // The name goes into every auth frame, which must be valid UTF-8.
    return to_valid_utf8(identity.uname().nodename);
  } catch (...) {
    return {};
  }
}

std::vector<std::string> enabled_collector_names(const Config& config) {
  std::vector<std::string> names;
  for (const auto& kind : COLLECTOR_KINDS) {
    if (enabled_in(config, kind)) names.emplace_back(kind.name);
  }
  return names;
}

namespace {

// The sources with what the configuration adds: the GPU processes, read
// within the GPU tick, when they are switched on.
CollectorSources configured(const Config& config, CollectorSources sources) {
  // Without its own interval the GPU process reading follows the GPU interval: gpu_processes unset
  // and gpu at 10 gives 10.
  if (config.collectors.gpu_processes) {
    sources.gpu_processes = GpuProcessReading{config.intervals.gpu_processes.value_or(config.intervals.gpu)};
  }
  return sources;
}

}  // namespace

std::vector<std::unique_ptr<Collector>> enabled_collectors(const Config& config, const CollectorSources& sources) {
  // `sources` arrives by value in configured, so the caller's sources never get the GPU process
  // reading.
  const CollectorSources with_config = configured(config, sources);
  std::vector<std::unique_ptr<Collector>> collectors;
  for (const auto& kind : COLLECTOR_KINDS) {
    if (enabled_in(config, kind)) collectors.push_back(kind.make(with_config));
  }
  return collectors;
}

std::vector<Scheduler::Job> scheduler_jobs(const Config& config, const CollectorSources& sources) {
  const CollectorSources with_config = configured(config, sources);
  std::vector<Scheduler::Job> jobs;
  for (const auto& kind : COLLECTOR_KINDS) {
    if (enabled_in(config, kind)) {
      // The job's interval comes through the same member-pointer lookup as the enabled flag, so a
      // kind's switch and its interval cannot come from different keys.
      jobs.push_back({kind.make(with_config), config.intervals.*setting_of(kind).interval});
    }
  }
  return jobs;
}

Timeouts command_timeouts(const CommandsConfig& config) {
  return {{"apt_check", config.apt_check_timeout_sec},
          {"apt_update", config.apt_update_timeout_sec},
          {"apt_upgrade", config.apt_upgrade_timeout_sec},
          {"reboot", config.reboot_timeout_sec}};
}

CommandRunner::Options runner_options(const Config& config, const Collaborators& collaborators) {
  CommandRunner::Options options;
  options.argv_map = helper_argv(config.commands.helper_path);
  options.timeouts = command_timeouts(config.commands);
  options.enabled = config.commands.enabled;
  options.clock = collaborators.monotonic_clock;
  return options;
}

std::vector<std::string> agent_capabilities(const Config& config) {
  std::vector<std::string> names = enabled_collector_names(config);
  // "updates" goes after every collector name, so the capability list starts with the same order
  // as enabled_collector_names.
  if (config.commands.enabled) names.emplace_back("updates");
  return names;
}

Agent::Options agent_options(const Config& config, const Collaborators& collaborators) {
  Agent::Options options;
  options.agent_id = config.agent_id;
  options.api_key = config.api_key;
  options.websocket_url = config.websocket_url;
  options.hostname = host_name(*collaborators.identity);
  options.capabilities = agent_capabilities(config);
  // A Collaborators is a CollectorSources, so it can be passed as the sources directly.
  options.collectors = scheduler_jobs(config, collaborators);
  options.commands = runner_options(config, collaborators);
  options.connect = collaborators.connect;
  options.random = collaborators.random;
  options.uptime = collaborators.uptime;
  options.sleep = collaborators.sleep;
  options.logger = collaborators.logger;
  options.clock = collaborators.monotonic_clock;
  options.wall_clock = collaborators.wall_clock;
  options.exporter = exporter_options(config.exporter, collaborators);
  options.remote_write = remote_write_options(config, collaborators);
  return options;
}

std::optional<RemoteWriter::Options> remote_write_options(const Config& config, const Collaborators& collaborators) {
  const RemoteWriteConfig& section = config.remote_write;
  if (!section.enabled()) return std::nullopt;
  RemoteWriter::Options options;
  options.url = shown_url(section.url);
  options.post = collaborators.make_post({*parse_http_url(section.url).url, section.timeout_sec});
  // A bearer token takes precedence over basic auth, and only one Authorization header is added
  // before the configured extra headers.
  if (!section.bearer_token.empty()) {
    options.headers.emplace_back("Authorization", "Bearer " + section.bearer_token);
  } else if (section.basic_auth()) {
    options.headers.emplace_back("Authorization",
                                 basic_authorization(section.basic_auth_username, section.basic_auth_password));
  }
  for (const auto& [name, value] : section.headers) options.headers.emplace_back(name, value);
  // Sorted by name: the series' labels are kept sorted.
  std::map<std::string, std::string> labels = section.external_labels;
  // These two are set after the external labels are copied, so an external label named job or
  // instance is overwritten; {zone: a} gives instance, job, zone in that order.
  labels["job"] = "dorvane-agent";
  labels["instance"] = config.agent_id;
  options.labels.assign(labels.begin(), labels.end());
  options.max_sample_age_sec = section.max_sample_age_sec;
  options.wall_clock = collaborators.wall_clock;
  options.clock = collaborators.monotonic_clock;
  options.sleep = collaborators.sleep;
  options.random = collaborators.random;
  return options;
}

std::optional<MetricsExporter::Options> exporter_options(const ExporterConfig& config,
                                                         const Collaborators& collaborators) {
  if (!config.enabled()) return std::nullopt;
  MetricsExporter::Options options;
  options.server.host = config.host;
  options.server.port = config.port;
  options.server.tls_cert_file = config.tls_cert_file;
  options.server.tls_key_file = config.tls_key_file;
  options.server.basic_auth_users = config.basic_auth_users;
  options.server.pool = collaborators.pool.get();
  options.server.clock = collaborators.monotonic_clock;
  options.clock = collaborators.monotonic_clock;
  return options;
}

void open_agent_files(Agent::Options& options, const Config& config, double buffer_failure_limit_sec) {
  MetricBuffer::Options buffer;
  // Any setting other than Full maps to the normal sync mode.
  buffer.sync = config.buffer.sync == BufferSync::Full ? QueueSync::Full : QueueSync::Normal;
  buffer.clock = options.clock;
  buffer.failure_limit_sec = buffer_failure_limit_sec;
  buffer.failure_logger = options.logger;
  // The remote-write reader is registered only when remote write is on, so the buffer has no
  // reader to track otherwise.
  if (config.remote_write.enabled()) buffer.readers = {std::string(REMOTE_WRITE_READER)};
  options.buffer = std::make_unique<MetricBuffer>(config.buffer.path, config.buffer.max_items, std::move(buffer));
  // The state file and the command journal paths are both derived from the buffer path, so they
  // sit beside the buffer.
  options.state_path = state_file_path(config.buffer.path);
  // The service remembers the commands it started beside its own buffer.
  Logger& logger = options.logger ? *options.logger : get_logger("dorvane_agent.runtime");
  options.commands.journal = std::make_shared<CommandJournal>(command_journal_path(config.buffer.path), logger);
}

}  // namespace dorvane

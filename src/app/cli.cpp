#include "app/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <fmt/format.h>

#include "agent/runtime.h"
#include "agent/state.h"
#include "app/composition.h"
#include "app/service_checks.h"
#include "core/config_lint.h"
#include "core/literal.h"
#include "core/logging.h"
#include "core/redaction.h"
#include "core/worker_pool.h"
#include "platform/service_notify.h"

namespace dorvane {

namespace {

constexpr std::string_view DESCRIPTION =
    "Dorvane agent \u2014 a lightweight collector that streams GPU/CPU/memory/disk/network metrics to a Dorvane "
    "backend.";

std::string config_help(std::string_view text) { return fmt::format("{} (default: {})", text, DEFAULT_CONFIG_PATH); }

Args to_args(const ParseResult& parsed) {
  Args args;
  args.command = parsed.command;
  auto take = [&](const char* name) -> std::optional<std::string> {
    const auto it = parsed.values.find(name);
    if (it == parsed.values.end()) return std::nullopt;
    return it->second;
  };
  if (auto config = take("--config")) args.config = *config;
  args.backend = take("--backend");
  args.agent_id = take("--agent-id");
  args.api_key = take("--api-key");
  args.force = parsed.values.count("--force") > 0;
  args.json = parsed.values.count("--json") > 0;
  return args;
}

// Loads the configuration, or reports why not ("error: {message}") and gives nothing.
std::optional<Config> load_or_report(const std::string& path, Console console) {
  try {
    return load_config(path);
  } catch (const ConfigError& e) {
    console.err << "error: " << e.what() << std::endl;
    return std::nullopt;
  }
}

// Calls still out when the service stops: one stuck in the kernel in a probe
// process (a statvfs on a hung mount, NVML on a GPU that fell off the bus),
// or a worker thread still checking a password. Neither is worth waiting
// for. The orderly part of the stop is done by now (session closed with its
// handshake); close the buffer, then leave at once with the status. A stuck
// probe process is the kernel's from here: it ends once its call returns.
void leave_past_stuck_calls(Agent& agent, const Collaborators& collaborators, int status, Console console) {
  const std::size_t stuck = collaborators.pool->busy() + collaborators.probe->overdue_calls();
  if (stuck == 0) return;
  agent.buffer().close();
  get_logger("dorvane_agent.main")
      .warning("leaving without waiting for {} worker thread(s) inside calls that have not returned", stuck);
  console.out.flush();
  console.err.flush();
  std::fflush(nullptr);
  ::_exit(status);
}

// The file's text once more, for the checks that need it as written.
std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "https://0.0.0.0:9559/metrics (basic auth: alice, bob)": the users by name, never their hashes.
std::string exporter_summary(const ExporterConfig& exporter) {
  std::string users;
  for (const auto& [name, hash] : exporter.basic_auth_users) users += (users.empty() ? "" : ", ") + name;
  return fmt::format("{}://{}/metrics ({})", exporter.tls() ? "https" : "http", exporter.listen,
                     users.empty() ? std::string("no authentication") : "basic auth: " + users);
}

// "https://tsdb.example/api/v1/write (bearer token; headers: X-Scope-OrgID;
// external labels: cluster=gpu-east)": never a secret nor a header's value.
std::string remote_write_summary(const RemoteWriteConfig& remote_write) {
  std::string details = !remote_write.bearer_token.empty() ? "bearer token"
                        : remote_write.basic_auth()       ? "basic auth: " + remote_write.basic_auth_username
                                                          : "no authentication";
  std::string list;
  for (const auto& [name, value] : remote_write.headers) list += (list.empty() ? "" : ", ") + name;
  if (!list.empty()) details += "; headers: " + list;
  list.clear();
  for (const auto& [name, value] : remote_write.external_labels) {
    list += (list.empty() ? "" : ", ") + name + "=" + literal_str(value);
  }
  if (!list.empty()) details += "; external labels: " + list;
  return fmt::format("{} ({}), samples kept for {:g}s", shown_url(remote_write.url), details,
                     remote_write.max_sample_age_sec);
}

}  // namespace

ArgParser build_parser() {
  ArgParser parser(std::string(PROGRAM_NAME), std::string(DESCRIPTION),
                   fmt::format("{} {}", PROGRAM_NAME, AGENT_VERSION));
  parser.add_version_option("--version", "show program's version number and exit");
  const OptionSpec config{"--config", true, config_help("path to the config file"), ""};
  parser.add_command({"init",
                      "configure backend URL, agent ID, and API key (first-run setup)",
                      {
                          {"--backend", true, "backend base or WebSocket URL", ""},
                          {"--agent-id", true, "agent UUID from the UI", ""},
                          {"--api-key", true, "API key (prefer this or DORVANE_API_KEY env over typing it)", ""},
                          {"--config", true, config_help("path to write config"), ""},
                          {"--force", false, "overwrite an existing config file", ""},
                      }});
  parser.add_command({"validate-config", "load and validate the config file without starting the agent", {config}});
  parser.add_command({"show-inventory", "print discovered host/GPU hardware once, then exit", {config}});
  parser.add_command({"run", "run the collector + WSS send loop (service mode)", {config}});
  parser.add_command({"status",
                      "show whether the agent runs and delivers, from the state it keeps beside its buffer",
                      {config, {"--json", false, "print the state as JSON", ""}}});
  return parser;
}

int main(std::optional<std::vector<std::string>> argv, Console console) {
  configure_logging();
  Logger& log = get_logger("dorvane_agent.main");

  const ArgParser parser = build_parser();
  const ParseResult parsed = parser.parse(argv ? *argv : std::vector<std::string>{});
  if (parsed.exit) {
    console.out << parsed.out << std::flush;
    console.err << parsed.err << std::flush;
    return parsed.status;
  }
  const Args args = to_args(parsed);
  if (!args.command) {
    log.info("{} {} starting", PROGRAM_NAME, AGENT_VERSION);
    console.out << parser.format_help() << std::flush;
    return 0;
  }
  if (*args.command == "init") return cmd_init(args, console);
  if (*args.command == "validate-config") return cmd_validate_config(args, console);
  if (*args.command == "show-inventory") return cmd_show_inventory(args, console);
  if (*args.command == "status") return cmd_status(args, console);
  return cmd_run(args, console);
}

int main_entry(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return main(std::move(args));
}

int cmd_validate_config(const Args& args, Console console) {
  const std::string path = normal_path(args.config);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    console.err << "error: config file not found: " << path << std::endl;
    return 1;
  }
  warn_if_loose_perms(path, console.err);
  const std::optional<Config> loaded = load_or_report(path, console);
  if (!loaded) return 1;
  const Config& cfg = *loaded;
  // The loader accepts these; they are probably not what the file meant.
  std::vector<std::string> warnings = config_text_warnings(file_text(path), cfg);
  for (auto& warning : service_warnings(cfg, service_account())) warnings.push_back(std::move(warning));
  for (const auto& warning : warnings) console.err << "warning: " << warning << "\n";
  console.err << std::flush;
  // `run` refuses a level that names no log level; so does the check.
  if (!coerce_level(cfg.log_level)) {
    console.err << "error: unknown logging.level " << literal_str(cfg.log_level) << std::endl;
    return 1;
  }
  std::string names;
  for (const auto& name : enabled_collector_names(cfg)) names += (names.empty() ? "" : ", ") + name;
  console.out << "config OK: " << path << "\n"
              << "  agent_id: " << cfg.agent_id << "\n"
              << "  websocket_url: " << (cfg.websocket() ? shown_url(cfg.websocket_url) : "(none)") << "\n"
              << "  collectors: " << (names.empty() ? "(none)" : names) << "\n"
              << "  remote commands: "
              << (!cfg.websocket()          ? std::string("disabled (no backend session)")
                  : cfg.commands.enabled ? "enabled (helper " + cfg.commands.helper_path + ")"
                                         : std::string("disabled"))
              << "\n";
  if (cfg.exporter.enabled()) console.out << "  exporter: " << exporter_summary(cfg.exporter) << "\n";
  if (cfg.remote_write.enabled()) {
    console.out << "  remote write: " << remote_write_summary(cfg.remote_write) << "\n";
  }
  console.out << std::flush;
  return 0;
}

int cmd_run(const Args& args, Console console) {
  const std::string path = normal_path(args.config);
  const std::optional<Config> loaded = load_or_report(path, console);
  if (!loaded) return 1;
  const Config& cfg = *loaded;
  warn_if_loose_perms(path, console.err);
  const std::optional<int> level = coerce_level(cfg.log_level);
  if (!level) {
    console.err << "error: unknown logging.level " << literal_str(cfg.log_level) << std::endl;
    return 1;
  }
  asio::io_context io;
  const Collaborators collaborators = production_collaborators(io.get_executor());
  // The service holds back floods of identical warnings.
  configure_logging(*level, nullptr, collaborators.monotonic_clock);
  Logger& log = get_logger("dorvane_agent.main");

  // Signals are watched from before the agent is built, so an early SIGINT
  // or SIGTERM still ends the service in order.
  asio::signal_set signals(io);
  boost::system::error_code ignored;
  signals.add(SIGINT, ignored);
  signals.add(SIGTERM, ignored);
  signals.add(SIGHUP, ignored);

  // Under systemd (Type=notify): READY=1 with the first state, then the
  // state as STATUS= and, when a watchdog is kept, WATCHDOG=1 from the loop.
  ServiceNotifier notifier = ServiceNotifier::from_environment();
  bool ready_sent = false;

  std::exception_ptr failure;
  std::unique_ptr<Agent> agent;
  try {
    Agent::Options options = agent_options(cfg, collaborators);
    if (notifier.enabled()) {
      if (const auto watchdog = notifier.watchdog_sec()) {
        options.state_interval_sec = std::min(STATE_INTERVAL_SEC, *watchdog / 2);
      }
      options.on_state = [&notifier, &ready_sent](const AgentState& state) {
        std::string status = short_status(state_document(state));
        for (char& c : status) {
          if (c == '\n') c = ' ';  // one message line per field
        }
        std::string message = (ready_sent ? "" : "READY=1\n") + ("STATUS=" + status);
        if (notifier.watchdog_sec()) message += "\nWATCHDOG=1";
        ready_sent = notifier.notify(message) || ready_sent;
      };
    }
    open_agent_files(options, cfg);
    agent = std::make_unique<Agent>(io.get_executor(), std::move(options));
    if (auto exposed = exporter_exposure_warning(cfg.exporter)) log.warning("{}", *exposed);
    asio::co_spawn(io, serve(*agent, signals), [&](std::exception_ptr e) {
      failure = e;
      io.stop();  // tasks still pending (a command in flight) end with the loop
    });
    io.run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) console.err << "error: " << failure_text(failure) << std::endl;
  const int status = failure ? 1 : 0;
  if (agent) leave_past_stuck_calls(*agent, collaborators, status, console);
  return status;
}

void warn_if_loose_perms(const std::string& path, std::ostream& err) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const unsigned mode = st.st_mode & 07777;
  if (mode != 0600) {
    err << fmt::format("warning: {} has mode 0o{:o} (expected 0600) \u2014 secrets may be exposed", path, mode)
        << std::endl;
  }
}

}  // namespace dorvane

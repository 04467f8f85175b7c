// One agent of the fleet test of the whole agent, as a process of its own:
//
//   fleet_agent CONFIG LONG_SESSION_SEC
//
// It does what `dorvane-agent run` does with a configuration (the same
// Agent, log lines and orderly stop on SIGTERM or SIGINT), with one setting
// the shipped program never takes from outside: a session counts as long
// after LONG_SESSION_SEC seconds instead of a minute. A fleet's return after
// losing long sessions together then shows in seconds of real time; the wait
// after such a session does not depend on that setting (net/backoff.h).
// Test equipment only: it is neither installed nor packaged.
#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "agent/runtime.h"
#include "app/composition.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/failure.h"
#include "core/logging.h"
#include "probe/probe_service.h"

int main(int argc, char** argv) {
  using namespace dorvane;
  if (argc == 3 && argv[1] == PROBE_MODE_ARGUMENT) run_probe_process(argv[2]);
  char* end = nullptr;
  const double long_session_sec = argc == 3 ? std::strtod(argv[2], &end) : 0.0;
  if (argc != 3 || end == argv[2] || *end != '\0' || !(long_session_sec > 0)) {
    std::cerr << "usage: fleet_agent CONFIG LONG_SESSION_SEC (a positive number of seconds)\n";
    return 2;
  }
  configure_logging();
  try {
    const Config config = load_config(std::string(argv[1]));
    const std::optional<int> level = coerce_level(config.log_level);
    if (!level) throw ConfigError("unknown logging.level " + config.log_level);
    asio::io_context io;
    const Collaborators collaborators = production_collaborators(io.get_executor());
    configure_logging(*level, nullptr, collaborators.monotonic_clock);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    Agent::Options options = agent_options(config, collaborators);
    options.long_session_sec = long_session_sec;
    open_agent_files(options, config);
    Agent agent(io.get_executor(), std::move(options));
    std::exception_ptr failure;
    asio::co_spawn(io, serve(agent, signals), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.run();
    if (failure) std::rethrow_exception(failure);
  } catch (...) {
    std::cerr << "error: " << failure_text(std::current_exception()) << std::endl;
    return 1;
  }
  return 0;
}

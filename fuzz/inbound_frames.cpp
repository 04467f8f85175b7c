// Frames from the backend, handled as the agent handles them: one agent runs
// for the life of the process on virtual time, authenticated over a fake
// connection, and every input arrives on that session as one message (a
// text message when it is UTF-8, a binary one otherwise). Commands reach a
// runner whose executor answers at once instead of starting the helper.
// Whatever the input, the session and the agent go on, and every message
// the agent sends is one JSON object with a text `type`, in pure ASCII.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/co_spawn.hpp>

#include "agent/runtime.h"
#include "app/composition.h"
#include "commands/executor.h"
#include "commands/runner.h"
#include "core/json.h"
#include "core/text.h"
#include "fake_connection.h"
#include "fuzz_support.h"
#include "virtual_time.h"

using namespace dorvane;

namespace {

// Settles every command at once with a fixed result, as a helper that ran.
class InstantExecutor : public CommandExecutor {
 public:
  InstantExecutor() : CommandExecutor({}, Timeouts{}) {}
  Task<CommandResult> run(std::string name) override {
    CommandResult result{std::string(RESULT_SUCCESS), 0, name + " done\n", "2024-06-11T10:00:00Z",
                         "2024-06-11T10:00:01Z", std::nullopt};
    if (name == "apt_check") result.check = CheckPayload{{"openssl"}, false, {}};
    co_return result;
  }
};

bool pure_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

class World {
 public:
  explicit World(const fuzz::ScratchDir& scratch) : scratch_(scratch) {
    fuzz::quiet_logging();
    Config config;
    config.agent_id = "agent-fuzz";
    config.api_key = "dorvane_fuzz_KEY";
    config.websocket_url = "ws://127.0.0.1:1/ws/agent";
    config.buffer.path = (scratch_.path() / "buffer.sqlite").string();

    CommandRunner::Options runner;
    runner.agent_id = config.agent_id;
    runner.argv_map = helper_argv("/usr/local/sbin/dorvane-update-helper");
    runner.send = [this](Value frame) { return agent_->client().send_frame(std::move(frame)); };
    runner.executor = std::make_shared<InstantExecutor>();
    runner.reboot_settle = 0;
    runner.sleep = time_.sleeper();

    Agent::Options options = agent_options(config, production_collaborators(io_.get_executor()));
    options.collectors.clear();
    options.clock = time_.clock();
    options.sleep = time_.sleeper();
    options.hostname = "fuzz-host";
    options.connect = [this](const std::string&) -> Task<ConnectionPtr> {
      connection_ = std::make_shared<testing::FakeConnection>(io_);
      connection_->push(R"({"type":"auth_ok","heartbeat_interval_sec":1000})");
      co_return connection_;
    };
    options.command_runner = std::make_shared<CommandRunner>(io_.get_executor(), std::move(runner));
    open_agent_files(options, config);
    agent_ = std::make_unique<Agent>(io_.get_executor(), std::move(options));
    asio::co_spawn(io_, agent_->run(), [this](std::exception_ptr) { ended_ = true; });
    time_.run_until(time_.now() + 0.01);
    if (!connection_ || connection_->sent.empty()) fuzz::broken("the agent authenticates on the fake connection");
    connection_->sent.clear();
  }

  void deliver(std::string_view message) {
    fuzz::quiet_logging();
    const bool text = invalid_utf8_offset(message) == std::string_view::npos;
    const auto session = connection_;
    session->push(std::string(message), !text);
    time_.run_until(time_.now() + 0.01);
    if (ended_) fuzz::broken("no frame ends the agent");
    if (session != connection_ || session->closed) fuzz::broken("no frame ends an authenticated session");
    for (const std::string& sent : session->sent) check_sent(sent);
    session->sent.clear();
  }

 private:
  static void check_sent(const std::string& sent) {
    if (!pure_ascii(sent)) fuzz::broken("frames are written in pure ASCII");
    Value frame;
    try {
      frame = parse_json(sent);
    } catch (const JsonReadError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      fuzz::broken("what the agent sends reads back as JSON");
    }
    const Value* type = frame.is_map() ? frame.find("type") : nullptr;
    if (type == nullptr || !type->is_str()) fuzz::broken("every frame sent has a text type");
  }

  const fuzz::ScratchDir& scratch_;
  asio::io_context io_;
  testing::VirtualTime time_{io_};
  std::shared_ptr<testing::FakeConnection> connection_;
  std::unique_ptr<Agent> agent_;
  bool ended_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fuzz::ScratchDir scratch;
  // Never destroyed: its tasks stay pending on its own loop until the
  // process ends, and tearing the agent down under them proves nothing.
  static World* const world = new World(scratch);
  world->deliver(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

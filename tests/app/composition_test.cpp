// The composition root: every collaborator built once, and the configuration
// mapped onto the options of each component.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/io_context.hpp>

#include "agent/state.h"
#include "app/composition.h"
#include "commands/command_journal.h"
#include "core/config.h"
#include "fake_nvml_fixture.h"
#include "local_probe.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using testing::FixtureTree;
using testing::TempDir;

// A HostIdentity whose uname reports the given nodename with a fixed release and machine, or
// throws a std::system_error when failing is set. The throw lets tests reach host_name's
// empty-string result. os_release always returns one PRETTY_NAME entry.
class NamedHost : public HostIdentity {
 public:
  explicit NamedHost(std::string nodename, bool failing = false) : nodename_(std::move(nodename)), failing_(failing) {}
  UnameInfo uname() override {
    if (failing_) throw std::system_error(EFAULT, std::generic_category(), "uname");
    return {nodename_, "6.1.0-given", "x86_64"};
  }
  OsRelease os_release() override { return {{"PRETTY_NAME", "Given Linux"}}; }

 private:
  std::string nodename_;
  bool failing_;
};

// Keeps the collectors' order, since the tests compare these names with order-sensitive matchers.
std::vector<std::string> names_of(const std::vector<std::unique_ptr<Collector>>& collectors) {
  std::vector<std::string> names;
  for (const auto& collector : collectors) names.push_back(collector->name());
  return names;
}

// Each kind reads the host through what it is given: the facility over
// a fixture tree, the identity, the clocks, and the probe with its GPU binding.
TEST(Composition, EveryKindReadsThroughWhatItIsGiven) {
  std::ostringstream log;
  // Log output of the collectors goes into the local stream at DEBUG level rather than to the test
  // output; the default is restored once every collector has run.
  configure_logging(DEBUG, &log);
  const FixtureTree tree("host");
  // Counts each call of the pool's wake callback. The callback captures the shared_ptr by value,
  // so the counter lives as long as the pool holding that callback.
  auto wakes = std::make_shared<std::atomic<int>>(0);
  int loads = 0;
  int monotonic_readings = 0;
  CollectorSources sources;
  sources.metrics = std::make_shared<ProcfsSystemMetrics>(tree.root());
  sources.identity = std::make_shared<NamedHost>("node-given");
  // The probe gets the shared metrics, a GpuReader whose backend loader counts its calls and
  // throws, and a one-thread pool whose callback bumps wakes.
  sources.probe = std::make_shared<InProcessProbe>(
      sources.metrics, std::make_shared<GpuReader>(
                           [&]() -> std::unique_ptr<GpuBackend> {
                             ++loads;
                             // The failing load is why the gpu tick below is empty while loads is
                             // still 1: the reader tried the backend exactly once.
                             throw std::runtime_error("no NVML in this test");
                           },
                           nullptr),
      std::make_shared<WorkerPool>(1, [wakes] { ++*wakes; }));
  // Each reading returns one more than the last (101, 102, ...), and the count only has to be
  // above zero at the end.
  sources.monotonic_clock = [&] { return 100.0 + ++monotonic_readings; };
  // A fixed wall clock, so every sample from every collector must carry exactly this collected_at.
  sources.wall_clock = [] { return 1700000123.0; };

  // A default Config switches on all six collectors, and they are built in this fixed order with
  // gpu last.
  const auto collectors = enabled_collectors(Config{}, sources);
  ASSERT_EQ(names_of(collectors), (std::vector<std::string>{"cpu", "memory", "os", "disk", "network", "gpu"}));
  std::map<std::string, std::vector<Sample>> ticks;
  std::map<std::string, int> pool_calls;
  for (const auto& collector : collectors) {
    // The difference in wakes before and after one collector's tick is the number of calls that
    // collector sent through the probe's pool.
    const int before = *wakes;
    ticks[collector->name()] = testing::run_task(collector->collect_async());
    pool_calls[collector->name()] = *wakes - before;
  }
  configure_logging();

  EXPECT_EQ(ticks["cpu"].size(), 1u);
  EXPECT_EQ(ticks["memory"].size(), 1u);
  // The os collector keys its sample by the nodename NamedHost reports, not by the real host's
  // name.
  EXPECT_THAT(resource_keys(ticks["os"]), ElementsAre("node-given"));
  EXPECT_THAT(resource_keys(ticks["disk"]), ElementsAre("/"));
  EXPECT_THAT(resource_keys(ticks["network"]), ElementsAre("ifb0", "ifb1", "eth0"));
  EXPECT_TRUE(ticks["gpu"].empty());
  for (const auto& [name, samples] : ticks) {
    for (const Sample& sample : samples) EXPECT_EQ(sample.collected_at(), 1700000123.0) << name;
  }
  EXPECT_EQ(loads, 1);
  // The calls that can hang were made by the given probe.
  EXPECT_THAT(pool_calls, ElementsAre(Pair("cpu", 0), Pair("disk", 1), Pair("gpu", 1), Pair("memory", 0),
                                      Pair("network", 0), Pair("os", 0)));
  EXPECT_GT(monotonic_readings, 0);
}

// agent_options maps each configuration field onto Agent::Options. identity, uptime and random are
// replaced on the production collaborators so their values can be traced into the options.
TEST(Composition, TheConfigurationReachesTheAgentsOptions) {
  Config config;
  config.agent_id = "agent-c";
  config.api_key = "dorvane_test_COMPOSED";
  config.websocket_url = "wss://backend.example/ws/agent";
  config.collectors.memory = false;
  config.collectors.gpu = false;
  config.intervals.network = 7.0;
  config.commands.enabled = false;
  config.commands.helper_path = "/opt/helper";
  config.commands.apt_upgrade_timeout_sec = 7.5;
  Collaborators collaborators = production_collaborators(testing::unused_executor());
  // A nodename holding a byte that is not valid UTF-8.
  collaborators.identity = std::make_shared<NamedHost>("n\xfe" "de");
  collaborators.uptime = [] { return 42.0; };
  collaborators.random = [] { return 0.25; };

  Agent::Options options = agent_options(config, collaborators);
  EXPECT_EQ(options.agent_id, "agent-c");
  EXPECT_EQ(options.api_key, "dorvane_test_COMPOSED");
  EXPECT_EQ(options.websocket_url, "wss://backend.example/ws/agent");
  // The invalid byte comes back as the three-byte replacement sequence, and the letters around it
  // are kept.
  EXPECT_EQ(options.hostname, "n\xef\xbf\xbd" "de");  // valid UTF-8 for the auth frame
  // Capabilities list only the switched-on collectors. memory and gpu are off, so they drop out
  // and the others keep the build order.
  EXPECT_THAT(options.capabilities, ElementsAre("cpu", "os", "disk", "network"));
  std::vector<std::pair<std::string, double>> jobs;
  for (const auto& job : options.collectors) jobs.emplace_back(job.collector->name(), job.interval);
  // Only network's interval comes from the configuration (7.0). The other jobs keep the defaults:
  // cpu 2.0, os 60.0, disk 30.0.
  EXPECT_THAT(jobs, ElementsAre(Pair("cpu", 2.0), Pair("os", 60.0), Pair("disk", 30.0), Pair("network", 7.0)));
  EXPECT_EQ(options.commands.argv_map, helper_argv("/opt/helper"));
  // Only apt_upgrade takes the configured 7.5; the other commands keep their default timeouts.
  EXPECT_EQ(options.commands.timeouts,
            (Timeouts{{"apt_check", 120.0}, {"apt_update", 300.0}, {"apt_upgrade", 7.5}, {"reboot", 60.0}}));
  // Turning commands off still maps the helper path and timeouts; only the enabled flag changes.
  EXPECT_FALSE(options.commands.enabled);
  ASSERT_TRUE(options.uptime && options.random && options.connect);
  EXPECT_EQ(options.uptime(), 42.0);
  EXPECT_EQ(options.random(), 0.25);
  EXPECT_EQ(options.logger, &get_logger("dorvane_agent.runtime"));
  // The files are opened apart.
  EXPECT_EQ(options.buffer, nullptr);
  EXPECT_FALSE(options.state_path);
  EXPECT_EQ(options.commands.journal, nullptr);
}

// host_name reports the nodename unchanged when it is valid UTF-8. An invalid byte becomes the
// replacement sequence, and it returns "" when uname throws.
TEST(Composition, HostNameIsValidUtf8OrEmpty) {
  NamedHost plain("gpu-node-1");
  NamedHost latin1("caf\xe9");
  NamedHost failing("unused", true);
  EXPECT_EQ(host_name(plain), "gpu-node-1");
  EXPECT_EQ(host_name(latin1), "caf\xef\xbf\xbd");
  EXPECT_EQ(host_name(failing), "");
}

TEST(Composition, TheServiceKeepsItsStateAndJournalBesideItsOwnBuffer) {
  // Each sync mode gets its own TempDir, so the second pass opens fresh files rather than the
  // first pass's buffer.
  for (const BufferSync sync : {BufferSync::Normal, BufferSync::Full}) {
    SCOPED_TRACE(std::string(buffer_sync_name(sync)));
    TempDir dir;
    Config config;
    config.buffer.path = dir.file("queue.sqlite");
    config.buffer.max_items = 77;
    config.buffer.sync = sync;
    const Collaborators collaborators = production_collaborators(testing::unused_executor());
    Agent::Options options = agent_options(config, collaborators);
    open_agent_files(options, config);
    ASSERT_NE(options.buffer, nullptr);
    EXPECT_EQ(options.buffer->path(), config.buffer.path);
    EXPECT_EQ(options.buffer->max_items(), 77);
    // Commits wait for the disk only under BufferSync::Full; Normal gives false.
    EXPECT_EQ(options.buffer->commits_wait_for_disk(), sync == BufferSync::Full);
    // The state file and the command journal paths both derive from the buffer path, which places
    // them beside it.
    EXPECT_EQ(options.state_path, state_file_path(config.buffer.path));
    ASSERT_NE(options.commands.journal, nullptr);
    // After one command id is remembered, the journal file exists at the path derived from the
    // buffer path.
    options.commands.journal->remember("c-1");
    EXPECT_TRUE(std::filesystem::exists(command_journal_path(config.buffer.path)));

    // The buffer is held by one agent only.
    Agent::Options second = agent_options(config, collaborators);
    // The first options still hold the buffer open, so opening the same files for a second agent
    // throws.
    EXPECT_ANY_THROW(open_agent_files(second, config));
  }
}

TEST(Composition, AnAgentIsRefusedWithoutItsBufferOrTheClientsCollaborators) {
  // Each case removes one required part of otherwise complete options, and the Agent constructor
  // must refuse it with std::invalid_argument.
  struct Case {
    const char* missing;
    std::function<void(Agent::Options&)> take;
  };
  const Case cases[] = {
      {"buffer", [](Agent::Options& o) { o.buffer.reset(); }},
      {"connect", [](Agent::Options& o) { o.connect = nullptr; }},
      {"random", [](Agent::Options& o) { o.random = nullptr; }},
      {"uptime", [](Agent::Options& o) { o.uptime = nullptr; }},
  };
  TempDir dir;
  Config config;
  config.buffer.path = dir.file("b.sqlite");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    asio::io_context io;
    // options is scoped to one pass of the loop, so the buffer it opened is released before the
    // next case reopens the same path; the previous test shows that a second open throws while the
    // first is held.
    Agent::Options options = agent_options(config, production_collaborators(testing::unused_executor()));
    open_agent_files(options, config);
    c.take(options);
    // Each case gets a fresh io_context, and only its executor is handed to the agent.
    EXPECT_THROW(Agent(io.get_executor(), std::move(options)), std::invalid_argument);
  }
  // With all of them the agent is built.
  asio::io_context io;
  Agent::Options options = agent_options(config, production_collaborators(testing::unused_executor()));
  open_agent_files(options, config);
  // With nothing removed, the same options build an agent without throwing.
  EXPECT_NO_THROW(Agent(io.get_executor(), std::move(options)));
}

// Checks that every production collaborator is set and reads the real host.
TEST(Composition, ProductionCollaboratorsReadThisHost) {
  const Collaborators collaborators = production_collaborators(testing::unused_executor());
  ASSERT_TRUE(collaborators.metrics && collaborators.identity && collaborators.pool && collaborators.connect);
  ASSERT_TRUE(collaborators.uptime && collaborators.random && collaborators.probe);
  EXPECT_GT(collaborators.uptime(), 0.0);  // this host's real boot time
  // A hundred draws must each fall in the half-open range [0, 1).
  for (int i = 0; i < 100; ++i) {
    const double r = collaborators.random();
    ASSERT_GE(r, 0.0);
    ASSERT_LT(r, 1.0);
  }
  EXPECT_FALSE(host_name(*collaborators.identity).empty());
  EXPECT_EQ(collaborators.logger, &get_logger("dorvane_agent.runtime"));
}

// ---------------------------------------------------------------- the GPU collector in the table

TEST(GpuEnabledCollectors, GpuIsBuiltLastAndOnlyWhenSwitchedOn) {
  // Builds the production collectors for the given switches and returns their names in build
  // order.
  const auto names = [](Collectors flags) {
    Config config;
    config.collectors = flags;
    std::vector<std::string> out;
    for (const auto& collector : enabled_collectors(config, production_collaborators(testing::unused_executor()))) out.push_back(collector->name());
    return out;
  };
  EXPECT_EQ(names(Collectors{}), (std::vector<std::string>{"cpu", "memory", "os", "disk", "network", "gpu"}));
  // gpu comes first in the designated initializer, yet it is built after cpu: build order does not
  // follow field order.
  EXPECT_EQ(names(Collectors{.gpu = true, .cpu = true, .memory = false, .network = false, .disk = false,
                             .os = false}),
            (std::vector<std::string>{"cpu", "gpu"}));
  EXPECT_EQ(names(Collectors{.gpu = false, .cpu = true, .memory = false, .network = false, .disk = false,
                             .os = false}),
            std::vector<std::string>{"cpu"});
}

// What show-inventory does with only the gpu collector on: the production
// binding, by its default library name, finds the fake (already loaded under
// the soname libnvidia-ml.so.1) and lists each GPU by name and resource key.
// The probe is this process's: a probe process would not have the fake loaded.
TEST_F(GpuOnFakeNvml, InventoryWithOnlyGpuOnUsesTheDefaultLibraryName) {
  // Scripts the fake to report two GPUs.
  script(TWO_GPUS);
  Config config;
  config.collectors = Collectors{.gpu = true, .cpu = false, .memory = false, .network = false, .disk = false,
                                 .os = false};
  Collaborators collaborators = production_collaborators(testing::unused_executor());
  // The probe is replaced with one that uses the production binding loader, load_nvml_binding,
  // with no library name given.
  collaborators.probe = testing::gpu_probe(load_nvml_binding);
  std::vector<Sample> samples;
  for (const auto& collector : enabled_collectors(config, collaborators)) {
    // The synchronous collect is used, as show-inventory does; every sample is moved into one
    // list.
    for (Sample& sample : collector->collect()) samples.push_back(std::move(sample));
  }
  std::vector<std::string> lines;
  for (const Sample& sample : samples) {
    EXPECT_EQ(sample.collector(), "gpu");
    // Builds each line as "  - <name> [<resource key>]" from the sample's "name" metadata.
    lines.push_back("  - " + sample.meta_value("name")->as_str() + " [" + sample.resource_key() + "]");
  }
  EXPECT_THAT(lines, ElementsAre("  - NVIDIA A100-SXM4-80GB [GPU-0a1b]", "  - NVIDIA A100-SXM4-80GB [GPU-2c3d]"));
  EXPECT_THAT(take_calls(), ::testing::Contains("nvmlInit_v2"));
  // The run must have called nvmlInit_v2 on the fake, and the fake's log must be empty.
  EXPECT_THAT(take_log(), IsEmpty());
}

}  // namespace
}  // namespace dorvane

// The whole agent with its probe process: NVML (the fake libnvidia-ml) and
// statvfs run in a child of the agent, so a call that hangs or crashes
// there neither holds the agent's stop nor takes the agent down.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "backend_thread.h"
#include "fake_nvml_fixture.h"
#include "test_support.h"

namespace dorvane {
namespace {

using testing::AgentProcess;

constexpr const char* API_KEY = "dorvane_test_PROBEKEY";

// Times in seconds on the steady clock.
double seconds_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

class ProbeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    devbackend::BackendOptions options;
    options.port = 0;
    options.api_key = API_KEY;
    options.heartbeat_interval_sec = 1;
    options.on_frame = [this](const Value& frame) {
      if (frame.find("type")->as_str() != "metrics") return;
      const std::lock_guard lock(mutex_);
      for (const Value& sample : frame.find("samples")->as_list()) {
        if (sample.find("collector")->as_str() == "gpu") ++gpu_samples_;
      }
    };
    backend_ = std::make_unique<testing::BackendThread>(options);
  }

  void TearDown() override {
    agent_.reset();
    backend_.reset();
  }

  // `run` with the GPU and disk collectors on, over the GPUs of `nvml_script`.
  AgentProcess& start_agent(const std::string& nvml_script) {
    const std::string script = dir_.write("nvml-script", nvml_script);
    const std::string config = dir_.write(
        "agent.yaml", "agent: {id: probe-e2e}\n"
                      "authentication: {api_key: " + std::string(API_KEY) + "}\n"
                      "server: {url: 'ws://127.0.0.1:" + std::to_string(backend_->port()) + "'}\n"
                      "intervals: {gpu: 0.2, disk: 0.5}\n"
                      "collectors: {gpu: true, disk: true, cpu: false, memory: false, network: false, os: false}\n"
                      "buffer: {path: '" + dir_.file("state/buffer.sqlite") + "'}\n"
                      "commands: {enabled: false}\n");
    agent_ = std::make_unique<AgentProcess>(
        std::vector<std::string>{"/usr/bin/env", "-i",
                                 "LD_LIBRARY_PATH=" + std::filesystem::path(DORVANE_FAKE_NVML_PATH).parent_path().string(),
                                 "DORVANE_FAKE_NVML_SCRIPT=" + script, "PATH=/usr/bin:/bin", DORVANE_AGENT_BINARY, "run",
                                 "--config", config},
        dir_.file("agent.log"));
    return *agent_;
  }

  std::size_t gpu_samples() {
    const std::lock_guard lock(mutex_);
    return gpu_samples_;
  }

  bool more_gpu_samples(double seconds = 15.0) {
    const std::size_t before = gpu_samples();
    return testing::eventually([&] { return gpu_samples() >= before + 2; }, seconds);
  }

  // The agent's children: its probe processes.
  std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::istringstream in(testing::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                                             "/children"));
    for (pid_t child = 0; in >> child;) children.push_back(child);
    return children;
  }

  static std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::BackendThread> backend_;
  std::mutex mutex_;
  std::size_t gpu_samples_ = 0;
  std::unique_ptr<AgentProcess> agent_;
};

// An NVML call that never returns: one WARNING, GPU samples stop, and a
// SIGTERM still ends the agent's process (reaped here) within a second,
// with status 0, while the call is still stuck in its probe process.
TEST_F(ProbeEndToEnd, AHungNvmlCallDoesNotHoldTheStop) {
  const std::string flag = dir_.file("nvml-hangs");
  AgentProcess& agent = start_agent(TWO_GPUS + "hang nvmlDeviceGetTemperature " + flag + "\n");
  struct Release {
    std::string flag;
    ~Release() { std::filesystem::remove(flag); }
  } release{flag};
  ASSERT_TRUE(more_gpu_samples()) << agent.output();

  std::ofstream(flag) << "hang\n";
  const std::string warning = "WARNING dorvane_agent.collectors.gpu: NVML calls did not return within 5.0s; "
                              "GPU samples are skipped until they return";
  ASSERT_TRUE(testing::eventually([&] { return agent.output().find(warning) != std::string::npos; }, 15.0))
      << agent.output();
  EXPECT_FALSE(more_gpu_samples(1.0));

  const double term_at = seconds_now();
  agent.signal(SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return agent.exited(); }, 10.0)) << agent.output();
  const double reaped = seconds_now() - term_at;
  EXPECT_TRUE(std::filesystem::exists(flag)) << "the call was still stuck";
  EXPECT_LT(reaped, 1.0) << agent.output();
  EXPECT_EQ(agent.status(), 0) << agent.output();
  std::cout << "[ measure  ] SIGTERM to reaped during an NVML hang: " << reaped << "s" << std::endl;
}

// The library crashing inside a call kills the probe process, not the
// agent: one WARNING naming the signal, then GPU samples again from a new
// probe process. A probe process killed from outside is replaced the same way.
TEST_F(ProbeEndToEnd, ACrashInTheLibraryOrAKillCostsOnlyTheProbeProcess) {
  const std::string flag = dir_.file("nvml-crashes");
  AgentProcess& agent = start_agent(TWO_GPUS + "crash nvmlDeviceGetTemperature " + flag + "\n");
  ASSERT_TRUE(more_gpu_samples()) << agent.output();
  const std::vector<pid_t> first = children_of(agent.pid());
  ASSERT_EQ(first.size(), 1u) << agent.output();

  std::ofstream(flag) << "crash\n";
  const std::string crashed = "WARNING dorvane_agent.probe: probe process " + std::to_string(first[0]) +
                              " was killed by SIGSEGV; a new one starts in 1.0s";
  ASSERT_TRUE(testing::eventually([&] { return agent.output().find(crashed) != std::string::npos; }, 15.0))
      << agent.output();
  ASSERT_TRUE(more_gpu_samples()) << agent.output();
  EXPECT_FALSE(std::filesystem::exists(flag));
  const std::vector<pid_t> second = children_of(agent.pid());
  ASSERT_EQ(second.size(), 1u) << agent.output();
  EXPECT_NE(second[0], first[0]);

  ASSERT_EQ(::kill(second[0], SIGKILL), 0);
  const std::string killed = "WARNING dorvane_agent.probe: probe process " + std::to_string(second[0]) +
                             " was killed by SIGKILL; a new one starts in 2.0s";
  ASSERT_TRUE(testing::eventually([&] { return agent.output().find(killed) != std::string::npos; }, 15.0))
      << agent.output();
  ASSERT_TRUE(more_gpu_samples()) << agent.output();

  EXPECT_FALSE(agent.exited());
  const std::string log = agent.output();
  EXPECT_EQ(count_of(log, "WARNING dorvane_agent.probe:"), 2u) << log;
  EXPECT_EQ(count_of(log, "ERROR"), 0u) << log;
  agent.signal(SIGTERM);
  ASSERT_TRUE(testing::eventually([&] { return agent.exited(); }, 10.0)) << agent.output();
  EXPECT_EQ(agent.status(), 0) << agent.output();
}

}  // namespace
}  // namespace dorvane

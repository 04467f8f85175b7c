// The whole agent on the fake libnvidia-ml (support/fake_nvml_fixture.h).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "devbackend/backend.h"
#include "fake_nvml_fixture.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---------------------------------------------------------------- the whole agent

// `dorvane-agent run` with only the gpu collector on finds the fake as
// libnvidia-ml.so.1 through LD_LIBRARY_PATH, as it would find the real one,
// and its samples reach the development backend in metrics frames.
TEST(GpuEndToEnd, AgentRunSendsGpuSamplesInMetricsFrames) {
  testing::TempDir dir;
  const std::string script = dir.write("script", TWO_GPUS);
  constexpr const char* KEY = "e2e-key-7";

  boost::asio::io_context io;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Value> gpu_samples;
  devbackend::BackendOptions options;
  // Port 0 lets the backend take any free port; backend.port() then supplies it to the agent's
  // config below.
  options.port = 0;
  options.api_key = KEY;
  // Runs on the io thread: only metrics frames count, and their samples are appended under the
  // mutex before the waiting test thread is woken.
  options.on_frame = [&](const Value& frame) {
    if (frame.find("type")->as_str() != "metrics") return;
    const std::lock_guard lock(mutex);
    for (const Value& sample : frame.find("samples")->as_list()) gpu_samples.push_back(sample);
    arrived.notify_all();
  };
  devbackend::Backend backend(io, options);
  backend.start();
  std::thread server([&] { io.run(); });

  // Only the gpu collector is on, at 0.2 s, so every sample received is a GPU sample and two
  // arrive quickly.
  const std::string config = dir.write(
      "agent.yaml", "agent:\n  id: gpu-e2e\nauthentication:\n  api_key: " + std::string(KEY) +
                        "\nserver:\n  url: ws://127.0.0.1:" + std::to_string(backend.port()) +
                        "/ws/agent\nintervals:\n  gpu: 0.2\ncollectors: {gpu: true, cpu: false, memory: false, "
                        "network: false, disk: false, os: false}\nbuffer:\n  path: " + dir.file("buffer.sqlite") + "\n");
  const std::string agent_log = dir.file("agent.log");
  std::vector<std::string> argv_text = {DORVANE_AGENT_BINARY, "run", "--config", config};
  // execve passes exactly this environment, so the agent finds the fake library only through
  // LD_LIBRARY_PATH and the fake reads its GPUs from the script file.
  std::vector<std::string> env_text = {
      "LD_LIBRARY_PATH=" + std::filesystem::path(DORVANE_FAKE_NVML_PATH).parent_path().string(),
      "DORVANE_FAKE_NVML_SCRIPT=" + script, "PATH=/usr/bin:/bin"};
  // The char pointers point into argv_text and env_text, which must outlive the execve; both
  // arrays end with a null pointer as execve requires.
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const pid_t agent = ::fork();
  // In the child, the agent's stdout and stderr both go to agent.log; exit status 127 marks a
  // failed execve.
  if (agent == 0) {
    const int out = ::open(agent_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ASSERT_GT(agent, 0);

  {
    std::unique_lock lock(mutex);
    // Gives up after 20 seconds even with fewer samples; the ASSERT_GE below then reports that
    // with the agent's log.
    arrived.wait_for(lock, std::chrono::seconds(20), [&] { return gpu_samples.size() >= 2; });
  }
  ::kill(agent, SIGTERM);
  int status = -1;
  ::waitpid(agent, &status, 0);
  // The backend and its io thread are stopped and joined before the samples are read, so no frame
  // can arrive during the checks.
  boost::asio::post(io, [&] { backend.stop(); });
  io.stop();
  server.join();

  const std::string log = testing::read_file(agent_log);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << log;
  // The log must not contain the gpu collector's logger name anywhere.
  EXPECT_EQ(log.find("dorvane_agent.collectors.gpu"), std::string::npos) << log;
  const std::lock_guard lock(mutex);
  ASSERT_GE(gpu_samples.size(), 2u) << log;
  const auto keys_of = [](const Value& map) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : map.as_map()) keys.push_back(key.as_str());
    return keys;
  };
  // The first two samples are the script's two GPUs in order: index 0 is GPU-0a1b, index 1 is
  // GPU-2c3d.
  for (std::size_t i = 0; i < 2; ++i) {
    const Value& sample = gpu_samples[i];
    EXPECT_EQ(*sample.find("collector"), Value("gpu"));
    EXPECT_EQ(*sample.find("resource_key"), Value(i == 0 ? "GPU-0a1b" : "GPU-2c3d"));
    EXPECT_EQ(keys_of(*sample.find("metrics")), METRIC_KEYS);
    EXPECT_EQ(keys_of(*sample.find("meta")), META_KEYS);
  }
  const Value& first = gpu_samples[0];
  EXPECT_EQ(*first.find("metrics")->find("power_draw_w"), Value(312.456));
  EXPECT_TRUE(first.find("metrics")->find("power_limit_w")->is_real());
  EXPECT_EQ(*first.find("meta")->find("cuda_version"), Value("12.4"));
  EXPECT_EQ(*first.find("meta")->find("name"), Value("NVIDIA A100-SXM4-80GB"));
}

}  // namespace
}  // namespace dorvane

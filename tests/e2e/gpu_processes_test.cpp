// Real processes of this machine as the processes on the GPUs of the fake
// libnvidia-ml (support/fake_nvml_fixture.h): a whole `dorvane-agent run`
// with collectors.gpu_processes on names each of them as /proc shows it (its
// comm, its user, what its cgroup says), keeps NVML's figures for one that
// ended, and logs NVLink and fabric news of the same GPUs once per episode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "agent_process.h"
#include "devbackend/backend.h"
#include "fake_nvml_fixture.h"
#include "platform/process_identity.h"
#include "test_support.h"

namespace dorvane {
namespace {

using testing::AgentProcess;

constexpr const char* API_KEY = "dorvane_test_GPUPROCESSKEY";
constexpr const char* GPU0 = "GPU-5e1f0000-0000-4000-8000-00000000a100";
constexpr const char* GPU1 = "GPU-5e1f0000-0000-4000-8000-00000000a101";
// A container id as a runtime under systemd names its scope.
const std::string CONTAINER_ID = "d0c4e7a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d";
constexpr auto DEADLINE = std::chrono::seconds(30);

// `sleep` run under a name of the test's choosing: the kernel takes a
// process's comm from the name it was executed by, here a symbolic link.
// Optionally as another user. Killed (and reaped) at the end.
class SleepingProcess {
 public:
  SleepingProcess(const std::string& program, const passwd* as_user) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      if (as_user != nullptr && (::setgroups(0, nullptr) != 0 || ::setgid(as_user->pw_gid) != 0 ||
                                 ::setuid(as_user->pw_uid) != 0)) {
        (void)!::write(ready[1], "u", 1);
        _exit(126);
      }
      ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
      (void)!::write(ready[1], "x", 1);
      _exit(127);
    }
    ::close(ready[1]);
    // End of file: the exec succeeded, so /proc shows the new program.
    char failed = 0;
    const ssize_t n = ::read(ready[0], &failed, 1);
    ::close(ready[0]);
    if (pid_ < 0 || n != 0) throw std::runtime_error("cannot start " + program + " (" + failed + ")");
  }
  ~SleepingProcess() { end(); }
  SleepingProcess(const SleepingProcess&) = delete;
  SleepingProcess& operator=(const SleepingProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Kills and reaps the process: afterwards /proc has no entry for it.
  void end() {
    if (ended_) return;
    ended_ = true;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The mount point of the unified (v2) cgroup hierarchy: /sys/fs/cgroup on a
// v2 host, /sys/fs/cgroup/unified on a hybrid one; empty without one.
std::filesystem::path cgroup2_mount() {
  std::ifstream mountinfo("/proc/self/mountinfo");
  for (std::string line; std::getline(mountinfo, line);) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point, word;
    fields >> id >> parent >> device >> root >> mount_point;
    while (fields >> word && word != "-") {
    }
    std::string type;
    if (fields >> type && type == "cgroup2" && root == "/") return mount_point;
  }
  return {};
}

// A cgroup shaped like a docker container's scope under a slice of the
// test's own, in the unified hierarchy: <mount>/dorvane-test-<pid>.slice/
// docker-<id>.scope. It touches no cgroup of the machine but the two
// directories it creates, and removes them at the end (after moving any
// process still in them back to the root).
class DockerLikeCgroup {
 public:
  // Empty when the machine does not allow it (not root, no writable v2 hierarchy).
  static std::optional<DockerLikeCgroup> make() {
    const std::filesystem::path mount = cgroup2_mount();
    if (::geteuid() != 0 || mount.empty()) return std::nullopt;
    const std::string slice = "dorvane-test-" + std::to_string(::getpid()) + ".slice";
    const std::string scope = "docker-" + CONTAINER_ID + ".scope";
    if (::mkdir((mount / slice).c_str(), 0755) != 0) return std::nullopt;
    DockerLikeCgroup made(mount, slice, scope);
    if (::mkdir((mount / slice / scope).c_str(), 0755) != 0) return std::nullopt;
    return made;
  }
  DockerLikeCgroup(DockerLikeCgroup&& other) noexcept : mount_(std::move(other.mount_)), slice_(other.slice_), scope_(other.scope_) {
    other.mount_.clear();
  }
  DockerLikeCgroup& operator=(DockerLikeCgroup&&) = delete;
  ~DockerLikeCgroup() {
    if (mount_.empty()) return;
    const std::filesystem::path scope = mount_ / slice_ / scope_;
    std::ifstream procs(scope / "cgroup.procs");
    for (std::string pid; procs >> pid;) std::ofstream(mount_ / "cgroup.procs") << pid << '\n';
    // A process reaped a moment ago may keep the cgroup busy for a while.
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    for (const std::filesystem::path& dir : {scope, mount_ / slice_}) {
      while (::rmdir(dir.c_str()) != 0 && errno == EBUSY && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }

  bool add(pid_t pid) const { return static_cast<bool>(std::ofstream(mount_ / slice_ / scope_ / "cgroup.procs") << pid << '\n'); }
  // The path /proc/{pid}/cgroup gives for a process in it.
  std::string path() const { return "/" + slice_ + "/" + scope_; }
  const std::string& scope() const { return scope_; }

 private:
  DockerLikeCgroup(std::filesystem::path mount, std::string slice, std::string scope)
      : mount_(std::move(mount)), slice_(std::move(slice)), scope_(std::move(scope)) {}
  std::filesystem::path mount_;
  std::string slice_, scope_;
};

std::string comm_of(pid_t pid) {
  std::string comm = testing::read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

std::string user_name(uid_t uid) {
  const passwd* entry = ::getpwuid(uid);
  return entry != nullptr ? entry->pw_name : std::to_string(uid);
}

// What the GPUs' NVLink 0 and fabric registration (of GPU 1) say; link 1 is
// down at the collector's first reading and comes up only later.
struct LinkState {
  bool link0_up = true;
  bool link1_up = false;
  int fabric_status = 0;  // NVML_SUCCESS, or the code of a failed registration
};

constexpr std::int64_t GIB = 1024LL * 1024 * 1024;
constexpr std::int64_t TRAINER_MEMORY = 6 * GIB, VIEWER_MEMORY = 256LL * 1024 * 1024, SERVER_MEMORY_0 = GIB / 2,
                    SERVER_MEMORY_1 = 3 * GIB;

std::string script_for(pid_t trainer, pid_t viewer, pid_t server, const LinkState& links) {
  const std::string t = std::to_string(trainer), v = std::to_string(viewer), s = std::to_string(server);
  return std::string("gpu uuid=") + GPU0 +
         " name=NVIDIA%20H100%2080GB%20HBM3 util=71 mem_total=85899345920 mem_free=78000000000 "
         "mem_used=7899345920 temp=58 power=512000 limit=700000\n"
         "gpu uuid=" + GPU1 +
         " name=NVIDIA%20H100%2080GB%20HBM3 util=12 mem_total=85899345920 mem_free=82000000000 "
         "mem_used=3899345920 temp=44 power=150000 limit=700000\n"
         // The trainer is in both lists of GPU 0, each giving its whole usage.
         "process 0 compute " + t + " " + std::to_string(TRAINER_MEMORY) + "\n" +
         "process 0 graphics " + t + " " + std::to_string(TRAINER_MEMORY) + "\n" +
         "process 0 graphics " + v + " " + std::to_string(VIEWER_MEMORY) + "\n" +
         "process 0 compute " + s + " " + std::to_string(SERVER_MEMORY_0) + "\n" +
         "process 1 compute " + s + " " + std::to_string(SERVER_MEMORY_1) + "\n" +
         "putil 0 " + t + " 1779163629000000 87 45 3 1\n" +
         "link 1 0 " + (links.link0_up ? "up" : "down") + " tx=100 rx=200\n" +
         "link 1 1 " + (links.link1_up ? "up" : "down") + "\n" +
         "link 1 2 up\n" +
         "fabric 1 3 " + std::to_string(links.fabric_status) + "\n";
}

// The samples the development backend received, and a wait for a condition on them.
class ReceivedSamples {
 public:
  void add(const Value& frame) {
    if (frame.find("type")->as_str() != "metrics") return;
    const std::lock_guard lock(mutex_);
    for (const Value& sample : frame.find("samples")->as_list()) samples_.push_back(sample);
    arrived_.notify_all();
  }
  template <typename Condition>
  bool wait_until(Condition condition) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, DEADLINE, [&] { return condition(samples_); });
  }
  std::vector<Value> all() {
    const std::lock_guard lock(mutex_);
    return samples_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Value> samples_;
};

const Value& metric(const Value& sample, const char* key) { return *sample.find("metrics")->find(key); }
const Value& meta(const Value& sample, const char* key) { return *sample.find("meta")->find(key); }

std::vector<const Value*> samples_of(const std::vector<Value>& samples, const std::string& resource_key) {
  std::vector<const Value*> found;
  for (const Value& s : samples) {
    if (s.find("resource_key")->as_str() == resource_key) found.push_back(&s);
  }
  return found;
}

// How many GPU 1 samples show this NVLink and fabric state.
std::size_t gpu1_samples_with(const std::vector<Value>& samples, std::int64_t links_active, std::int64_t links_down,
                              std::int64_t fabric_ok) {
  return std::count_if(samples.begin(), samples.end(), [&](const Value& s) {
    return s.find("resource_key")->as_str() == GPU1 && metric(s, "nvlink_links_active") == Value(links_active) &&
           metric(s, "nvlink_links_down") == Value(links_down) && metric(s, "fabric_ok") == Value(fabric_ok);
  });
}

std::size_t lines_ending_with(const std::string& log, const std::string& text) {
  std::size_t n = 0;
  for (const std::string& line : split_lines(log)) n += line.ends_with(" " + text) ? 1 : 0;
  return n;
}

TEST(GpuProcessesEndToEnd, RealProcessesOnTheGpusAndTheirLinkNews) {
  testing::TempDir dir;
  // The programs are links in the test's directory, which a process of
  // another user must be able to reach.
  ::chmod(dir.path().c_str(), 0755);
  for (const char* name : {"dv-trainer", "dv-viewer", "dv-server"}) {
    std::filesystem::create_symlink("/bin/sleep", dir.path() / name);
  }
  // Root runs the viewer as another user; without root every process is the test's.
  const passwd* nobody = ::geteuid() == 0 ? ::getpwnam("nobody") : nullptr;
  std::optional<DockerLikeCgroup> cgroup = DockerLikeCgroup::make();

  SleepingProcess trainer(dir.file("dv-trainer"), nullptr);
  SleepingProcess viewer(dir.file("dv-viewer"), nobody);
  SleepingProcess server(dir.file("dv-server"), nullptr);
  // The server runs in the docker-like scope where the machine allows it;
  // elsewhere it stays in the test's own cgroup and its attribution is
  // whatever that one's path says (checked against the same rules below).
  if (cgroup && !cgroup->add(server.pid())) cgroup.reset();
  const std::string server_cgroup_file = testing::read_file("/proc/" + std::to_string(server.pid()) + "/cgroup");
  if (cgroup) {
    ASSERT_NE(server_cgroup_file.find("0::" + cgroup->path() + "\n"), std::string::npos) << server_cgroup_file;
  }

  const std::string script = dir.file("script");
  const auto write_script = [&](const LinkState& links) {
    // Whole at every nvmlInit: written aside, then renamed over the old one.
    dir.write("script.next", script_for(trainer.pid(), viewer.pid(), server.pid(), links));
    std::filesystem::rename(dir.file("script.next"), script);
  };
  write_script({});

  ReceivedSamples received;
  boost::asio::io_context io;
  devbackend::BackendOptions options;
  options.port = 0;
  options.api_key = API_KEY;
  options.on_frame = [&](const Value& frame) { received.add(frame); };
  devbackend::Backend backend(io, options);
  backend.start();
  std::thread server_thread([&] { io.run(); });
  const auto stop_backend = [&] {
    boost::asio::post(io, [&] { backend.stop(); });
    io.stop();
    if (server_thread.joinable()) server_thread.join();
  };

  const std::string config = dir.write(
      "agent.yaml", std::string("agent:\n  id: gpu-processes-e2e\nauthentication:\n  api_key: ") + API_KEY +
                        "\nserver:\n  url: ws://127.0.0.1:" + std::to_string(backend.port()) +
                        "/ws/agent\nintervals:\n  gpu: 0.2\n  gpu_processes: 0.2\n"
                        "collectors: {gpu: true, gpu_processes: true, cpu: false, memory: false, network: false, "
                        "disk: false, os: false}\nbuffer:\n  path: " + dir.file("buffer.sqlite") + "\n");
  const std::string agent_log = dir.file("agent.log");
  AgentProcess agent({"/usr/bin/env", "-i",
                      "LD_LIBRARY_PATH=" + std::filesystem::path(DORVANE_FAKE_NVML_PATH).parent_path().string(),
                      "DORVANE_FAKE_NVML_SCRIPT=" + script, "PATH=/usr/bin:/bin", DORVANE_AGENT_BINARY, "run",
                      "--config", config},
                     agent_log);

  const std::string trainer_key = std::string(GPU0) + "/" + std::to_string(trainer.pid());
  const std::string viewer_key = std::string(GPU0) + "/" + std::to_string(viewer.pid());
  const std::string server_key_0 = std::string(GPU0) + "/" + std::to_string(server.pid());
  const std::string server_key_1 = std::string(GPU1) + "/" + std::to_string(server.pid());
  const std::set<std::string> process_keys = {trainer_key, viewer_key, server_key_0, server_key_1};

  // ---- who runs each process, as this machine's /proc says
  ASSERT_TRUE(received.wait_until([&](const std::vector<Value>& samples) {
    return std::all_of(process_keys.begin(), process_keys.end(),
                       [&](const std::string& key) { return !samples_of(samples, key).empty(); });
  })) << agent.output();
  {
    const std::vector<Value> samples = received.all();
    const CgroupAttribution server_attribution =
        cgroup ? CgroupAttribution{CONTAINER_ID, "", "", cgroup->scope(), cgroup->path()}
               : cgroup_attribution(server_cgroup_file);
    struct Expected {
      std::string key;
      std::int64_t gpu_index;
      const char* gpu_uuid;
      pid_t pid;
      const char* kind;
      std::int64_t memory;
      std::string user;
      CgroupAttribution attribution;  // only checked for the server
    };
    const std::vector<Expected> expected = {
        {trainer_key, 0, GPU0, trainer.pid(), "both", TRAINER_MEMORY, user_name(::geteuid()), {}},
        {viewer_key, 0, GPU0, viewer.pid(), "graphics", VIEWER_MEMORY,
         user_name(nobody != nullptr ? nobody->pw_uid : ::geteuid()), {}},
        {server_key_0, 0, GPU0, server.pid(), "compute", SERVER_MEMORY_0, user_name(::geteuid()), server_attribution},
        {server_key_1, 1, GPU1, server.pid(), "compute", SERVER_MEMORY_1, user_name(::geteuid()), server_attribution},
    };
    const std::vector<std::string> meta_keys = {"gpu_index", "gpu_uuid",     "pid",          "name",
                                                "user",      "kind",         "container_id", "pod_uid",
                                                "slurm_job_id", "systemd_unit", "cgroup"};
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.key);
      const Value& sample = *samples_of(samples, e.key).front();
      EXPECT_EQ(*sample.find("collector"), Value("gpu_processes"));
      std::vector<std::string> keys;
      for (const auto& [key, value] : sample.find("meta")->as_map()) keys.push_back(key.as_str());
      EXPECT_EQ(keys, meta_keys);
      EXPECT_EQ(meta(sample, "gpu_index"), Value(e.gpu_index));
      EXPECT_EQ(meta(sample, "gpu_uuid"), Value(e.gpu_uuid));
      EXPECT_EQ(meta(sample, "pid"), Value(std::int64_t{e.pid}));
      EXPECT_EQ(meta(sample, "name"), Value(comm_of(e.pid)));
      EXPECT_EQ(meta(sample, "user"), Value(e.user));
      EXPECT_EQ(meta(sample, "kind"), Value(e.kind));
      // A process in two lists counts its memory once.
      EXPECT_EQ(metric(sample, "used_memory_bytes"), Value(e.memory));
      if (e.pid == server.pid()) {
        EXPECT_EQ(meta(sample, "container_id"), Value(e.attribution.container_id));
        EXPECT_EQ(meta(sample, "pod_uid"), Value(e.attribution.pod_uid));
        EXPECT_EQ(meta(sample, "slurm_job_id"), Value(e.attribution.slurm_job_id));
        EXPECT_EQ(meta(sample, "systemd_unit"), Value(e.attribution.systemd_unit));
        EXPECT_EQ(meta(sample, "cgroup"), Value(e.attribution.cgroup));
      }
    }
    EXPECT_EQ(comm_of(trainer.pid()), "dv-trainer");
    // The trainer's utilisation sample is news at the first reading only.
    std::vector<const Value*> with_utilisation;
    for (const Value& s : samples) {
      if (*s.find("collector") == Value("gpu_processes") && !metric(s, "sm_util_pct").is_null()) {
        with_utilisation.push_back(&s);
      }
    }
    ASSERT_EQ(with_utilisation.size(), 1u);
    const Value& busy = *with_utilisation.front();
    EXPECT_EQ(*busy.find("resource_key"), Value(trainer_key));
    EXPECT_EQ(metric(busy, "sm_util_pct"), Value(std::int64_t{87}));
    EXPECT_EQ(metric(busy, "memory_util_pct"), Value(std::int64_t{45}));
    EXPECT_EQ(metric(busy, "encoder_util_pct"), Value(std::int64_t{3}));
    EXPECT_EQ(metric(busy, "decoder_util_pct"), Value(std::int64_t{1}));
  }

  // ---- NVLink 0 of GPU 1 goes down and its fabric registration fails, for
  // several ticks; then both recover (and link 1, down from the start, comes up).
  ASSERT_TRUE(received.wait_until([](const auto& samples) { return gpu1_samples_with(samples, 2, 0, 1) >= 1; }))
      << agent.output();
  write_script({.link0_up = false, .link1_up = false, .fabric_status = 999});
  ASSERT_TRUE(received.wait_until([](const auto& samples) { return gpu1_samples_with(samples, 1, 1, 0) >= 3; }))
      << agent.output();
  write_script({.link0_up = true, .link1_up = true, .fabric_status = 0});
  ASSERT_TRUE(received.wait_until([](const auto& samples) { return gpu1_samples_with(samples, 3, 0, 1) >= 3; }))
      << agent.output();

  // ---- the server ends; NVML still lists it on both GPUs
  server.end();
  ASSERT_TRUE(received.wait_until([&](const std::vector<Value>& samples) {
    for (const std::string& key : {server_key_0, server_key_1}) {
      const std::vector<const Value*> found = samples_of(samples, key);
      if (found.empty() || meta(*found.back(), "name") != Value("")) return false;
    }
    return true;
  })) << agent.output();

  agent.signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
  while (!agent.exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop_backend();
  const std::string log = agent.output();
  ASSERT_TRUE(agent.exited()) << log;
  EXPECT_EQ(agent.status(), 0) << log;

  const std::vector<Value> samples = received.all();
  for (const auto& [key, memory] : {std::pair{server_key_0, SERVER_MEMORY_0}, std::pair{server_key_1, SERVER_MEMORY_1}}) {
    SCOPED_TRACE(key);
    const Value& gone = *samples_of(samples, key).back();
    EXPECT_EQ(metric(gone, "used_memory_bytes"), Value(memory));
    EXPECT_EQ(meta(gone, "kind"), Value("compute"));
    EXPECT_EQ(meta(gone, "pid"), Value(std::int64_t{server.pid()}));
    for (const char* key : {"name", "user", "container_id", "pod_uid", "slurm_job_id", "systemd_unit", "cgroup"}) {
      EXPECT_EQ(meta(gone, key), Value("")) << key;
    }
  }

  // One sample per (GPU, process) and tick, for exactly the processes
  // listed. A tick's process samples follow its GPU samples, so each run of
  // them between GPU samples is one tick (the last one perhaps cut short by
  // the end).
  std::vector<std::vector<std::string>> ticks;
  bool in_run = false;
  for (const Value& s : samples) {
    const bool process = *s.find("collector") == Value("gpu_processes");
    if (process && !in_run) ticks.emplace_back();
    if (process) ticks.back().push_back(s.find("resource_key")->as_str());
    in_run = process;
  }
  ASSERT_GE(ticks.size(), 2u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    std::vector<std::string>& keys = ticks[i];
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << ::testing::PrintToString(keys);
    const std::set<std::string> tick_keys(keys.begin(), keys.end());
    if (i + 1 < ticks.size()) {
      EXPECT_EQ(tick_keys, process_keys) << "tick " << i;
    } else {
      EXPECT_TRUE(std::includes(process_keys.begin(), process_keys.end(), tick_keys.begin(), tick_keys.end()));
    }
  }

  // Each change of link and fabric is news once; a link that was down at the
  // first reading is no news when it comes up.
  const std::string gpu1 = std::string("gpu 1 ('") + GPU1 + "')";
  EXPECT_EQ(lines_ending_with(log, warning_line(gpu1 + " NVLink 0 is down")), 1u) << log;
  EXPECT_EQ(lines_ending_with(log, warning_line(gpu1 + " fabric registration failed: Unknown Error")), 1u) << log;
  EXPECT_EQ(lines_ending_with(log, info_line(gpu1 + " NVLink 0 is up again")), 1u) << log;
  EXPECT_EQ(lines_ending_with(log, info_line(gpu1 + " fabric registration completed again")), 1u) << log;
  EXPECT_EQ(log.find("NVLink 1 "), std::string::npos) << log;
}

}  // namespace
}  // namespace dorvane

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/logging.h"
#include "gpu_readings.h"
#include "platform/procfs.h"
#include "probe/child_probe.h"
#include "probe/probe_wire.h"
#include "test_support.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// ---------------------------------------------------------------- the wire

template <typename T>
std::string bytes_of(const T& value) {
  WireWriter out;
  out(value);
  return out.take();
}

template <typename T>
T read_back(const std::string& bytes) {
  WireReader in(bytes);
  T value{};
  in(value);
  in.finish();
  return value;
}

// A tick with every member of every structure set, one with none, and the
// forms in between (a lost GPU, a failed one): each reads back to what was
// written, member for member (writing it again gives the same bytes), and
// a message cut short or with bytes left over is refused.
TEST(ProbeWire, EveryMemberReadsBackAndDamageIsRefused) {
  GpuTick full;
  full.gpus.reserve(3);
  GpuAnswer& read = full.gpus.emplace_back();
  read.readings = testing::every_gpu_reading(0);
  read.readings.xids = std::vector<unsigned long long>{79, 48};
  read.readings.nvlink->active = {0, 1, 5};
  read.readings.nvlink->recovery_by_link = {{0, 3}, {5, 9}};
  read.readings.fabric_failure = "Insufficient Resources";
  GpuProcess& process = read.readings.processes.emplace_back();
  process.pid = 4242;
  process.kind = "both";
  process.used_memory = 1ull << 33;
  process.gpu_instance_id = 1;
  process.compute_instance_id = 0;
  process.sm_util_pct = 40;
  process.memory_util_pct = 3;
  process.encoder_util_pct = 0;
  process.decoder_util_pct = 1;
  process.identity = ProcessIdentity{"python3", "ada", {"c0ffee", "pod", "77", "job.scope", "/a/b"}};
  read.uuid_read = read.name_read = true;
  read.missing = {"fabric info"};
  GpuAnswer& lost = full.gpus.emplace_back();
  lost.outcome = GpuAnswer::Outcome::LOST;
  lost.readings.index = 1;
  lost.readings.uuid = "GPU-\xff";
  lost.uuid_read = true;
  GpuAnswer& failed = full.gpus.emplace_back();
  failed.outcome = GpuAnswer::Outcome::FAILED;
  failed.failure = "Unknown Error";
  const GpuTick unavailable{.unavailable = "NVML unavailable: Driver Not Loaded", .gpus = {}};

  for (const GpuTick& tick : {full, unavailable, GpuTick{}}) {
    const std::string bytes = bytes_of(tick);
    const auto again = read_back<GpuTick>(bytes);
    EXPECT_EQ(bytes_of(again), bytes);
    EXPECT_EQ(again.unavailable, tick.unavailable);
    EXPECT_EQ(again.gpus.size(), tick.gpus.size());
    for (std::size_t cut = 0; cut < bytes.size(); cut += 7) {
      EXPECT_THROW(read_back<GpuTick>(bytes.substr(0, cut)), WireError) << cut;
    }
    EXPECT_THROW(read_back<GpuTick>(bytes + "x"), WireError);
  }
  const auto again = read_back<GpuTick>(bytes_of(full));
  EXPECT_EQ(gpu_sample(again.gpus[0].readings, 1.0).to_dict(), gpu_sample(read.readings, 1.0).to_dict());
  EXPECT_EQ(again.gpus[0].readings.processes.at(0).identity, process.identity);
  EXPECT_EQ(again.gpus[0].readings.nvlink->recovery_by_link, read.readings.nvlink->recovery_by_link);
  EXPECT_EQ(again.gpus[1].readings.uuid, "GPU-\xff");
  EXPECT_EQ(again.gpus[2].failure, "Unknown Error");

  const DiskUsage usage{1, -2, 3};
  const DiskUsage usage_again = read_back<DiskUsage>(bytes_of(usage));
  EXPECT_EQ(std::make_tuple(usage_again.total, usage_again.used, usage_again.free), std::make_tuple(1, -2, 3));
}

// ---------------------------------------------------------------- the processes

// Probe processes of this test program (it starts in probe mode as the
// agent does), over the fake NVML library found by its default name, on a
// loop the test runs and a clock it sets.
class ChildProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure_logging(DEBUG, &log_);
    const std::string fake_dir = std::filesystem::path(DORVANE_FAKE_NVML_PATH).parent_path();
    ::setenv("LD_LIBRARY_PATH", fake_dir.c_str(), 1);
    ::setenv("DORVANE_FAKE_NVML_SCRIPT", dir_.file("script").c_str(), 1);
    dir_.write("script", "gpu uuid=GPU-a temp=40\n");
  }
  void TearDown() override {
    probe_.reset();
    ::unsetenv("LD_LIBRARY_PATH");
    ::unsetenv("DORVANE_FAKE_NVML_SCRIPT");
    configure_logging();
  }

  ChildProbe& probe(std::size_t max_children = 4) {
    ChildProbe::Options options{.command = ChildProbe::own_command()};
    options.max_children = max_children;
    options.clock = [this] { return now_; };
    probe_ = std::make_unique<ChildProbe>(io_.get_executor(), std::move(options));
    return *probe_;
  }

  // Waits on the probe's loop for `call` at most `seconds`, as a collector
  // does; true when it finished.
  bool wait(const std::shared_ptr<BlockingCall>& call, double seconds = 10.0) {
    std::optional<bool> finished;
    boost::asio::co_spawn(io_, call->wait_for(seconds), [&](std::exception_ptr, bool done) { finished = done; });
    testing::run_io_until(io_, [&] { return finished.has_value(); }, seconds + 5.0);
    return finished.value_or(false);
  }

  template <typename Pred>
  bool run_until(Pred done, double seconds = 10.0) {
    return testing::run_io_until(io_, done, seconds);
  }

  std::vector<std::string> take_warnings() {
    std::vector<std::string> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) {
      if (line.find(" WARNING dorvane_agent.probe: ") != std::string::npos) {
        lines.push_back(line.substr(line.find("WARNING")));
      }
    }
    log_.str("");
    return lines;
  }

  testing::TempDir dir_;
  std::ostringstream log_;
  boost::asio::io_context io_;
  double now_ = 1000.0;
  std::unique_ptr<ChildProbe> probe_;
};

// The probe's answers are this process's own: a mount's figures, a failure
// with the same error and text, a tick of the fake's GPU. The child holds
// no descriptor but its channel and standard streams, and no secret of the
// agent's environment.
TEST_F(ChildProbeTest, AnswersAsThisProcessWouldAndHoldsNothingElse) {
  ::setenv("DORVANE_API_KEY", "dorvane_test_SECRET", 1);
  ChildProbe& children = probe();
  ProcfsSystemMetrics here;

  auto usage = children.try_disk_usage("/");
  ASSERT_TRUE(usage && wait(usage));
  const DiskUsage own = here.disk_usage("/");
  EXPECT_EQ(usage->result().total, own.total);

  auto missing = children.try_disk_usage("/no/such/mount");
  ASSERT_TRUE(missing && wait(missing));
  try {
    missing->result();
    ADD_FAILURE() << "a missing mount point answered";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "/no/such/mount: No such file or directory");
  }

  auto tick = children.try_gpu_tick(false);
  ASSERT_TRUE(tick && wait(tick));
  const GpuTick gpus = tick->result();
  ASSERT_EQ(gpus.gpus.size(), 1u);
  EXPECT_EQ(gpus.gpus[0].readings.uuid, "GPU-a");
  EXPECT_EQ(gpus.gpus[0].readings.temperature_c, 40u);

  const std::vector<pid_t> alive = children.children();
  ASSERT_EQ(alive.size(), 1u);
  const std::string proc = "/proc/" + std::to_string(alive[0]);
  std::vector<std::string> descriptors;
  for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
    descriptors.push_back(entry.path().filename());
  }
  std::sort(descriptors.begin(), descriptors.end());
  EXPECT_THAT(descriptors, ElementsAre("0", "1", "2", "3"));
  const std::string environment = testing::read_file(proc + "/environ");
  EXPECT_EQ(environment.find("DORVANE_API_KEY"), std::string::npos);
  EXPECT_NE(environment.find("DORVANE_FAKE_NVML_SCRIPT="), std::string::npos);
  ::unsetenv("DORVANE_API_KEY");
  EXPECT_THAT(take_warnings(), IsEmpty());
}

// A call that passes its deadline holds its child: the next call starts a
// fresh one, and the held child is let go once its call returns. When every
// child is held, a call is refused.
TEST_F(ChildProbeTest, ACallPastItsDeadlineHoldsItsChildAndTheBoundRefuses) {
  const std::string flag = dir_.file("hang");
  dir_.write("script", "gpu uuid=GPU-a temp=40\nhang nvmlDeviceGetTemperature " + flag + "\n");
  dir_.write("hang", "");
  struct Release {
    std::string flag;
    ~Release() { std::filesystem::remove(flag); }
  } release{flag};
  ChildProbe& children = probe(2);

  auto stuck = children.try_gpu_tick(false);
  ASSERT_TRUE(stuck);
  EXPECT_FALSE(wait(stuck, 0.3));
  EXPECT_EQ(children.overdue_calls(), 1u);
  auto usage = children.try_disk_usage("/");
  ASSERT_TRUE(usage && wait(usage));
  const std::vector<pid_t> two = children.children();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);

  // The second child hangs too: both are held, and the bound is reached.
  auto stuck_too = children.try_gpu_tick(false);
  ASSERT_TRUE(stuck_too);
  EXPECT_FALSE(wait(stuck_too, 0.3));
  EXPECT_EQ(children.overdue_calls(), 2u);
  EXPECT_EQ(children.try_disk_usage("/"), nullptr);

  std::filesystem::remove(flag);
  ASSERT_TRUE(run_until([&] { return stuck->done() && stuck_too->done() && children.children().size() == 1; }));
  EXPECT_EQ(stuck->result().gpus.size(), 1u);
  EXPECT_EQ(children.children(), std::vector<pid_t>{0});
  EXPECT_EQ(children.overdue_calls(), 0u);
  auto again = children.try_disk_usage("/");
  ASSERT_TRUE(again && wait(again));
  EXPECT_THAT(take_warnings(), IsEmpty());
}

// A child that dies (a crash in the library, a kill from outside) fails
// its call, is one WARNING naming the signal, and is replaced after the
// back-off; the pause doubles for a death in a row.
TEST_F(ChildProbeTest, ADeadChildIsOneWarningAndIsReplacedAfterTheBackOff) {
  const std::string flag = dir_.file("crash");
  dir_.write("script", "gpu uuid=GPU-a temp=40\ncrash nvmlDeviceGetTemperature " + flag + "\n");
  dir_.write("crash", "");
  ChildProbe& children = probe();

  auto crashed = children.try_gpu_tick(false);
  ASSERT_TRUE(crashed && wait(crashed));
  EXPECT_THROW(crashed->result(), ProbeUnavailable);
  ASSERT_TRUE(run_until([&] { return !log_.str().empty(); }));
  const auto warnings = take_warnings();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], StartsWith("WARNING dorvane_agent.probe: probe process "));
  EXPECT_THAT(warnings[0], HasSubstr(" was killed by SIGSEGV; a new one starts in 1.0s"));

  auto early = children.try_gpu_tick(false);
  ASSERT_TRUE(early && early->done());
  EXPECT_THROW(early->result(), ProbeUnavailable);

  now_ += 1.0;
  auto tick = children.try_gpu_tick(false);
  ASSERT_TRUE(tick && wait(tick));
  EXPECT_EQ(tick->result().gpus.size(), 1u);

  // Killed from outside, shortly after: twice the pause.
  const pid_t victim = children.children().at(0);
  ASSERT_EQ(::kill(victim, SIGKILL), 0);
  ASSERT_TRUE(run_until([&] { return children.children().at(0) == 0; }));
  EXPECT_THAT(take_warnings(), ElementsAre("WARNING dorvane_agent.probe: probe process " + std::to_string(victim) +
                                           " was killed by SIGKILL; a new one starts in 2.0s"));
  now_ += 2.0;
  auto after = children.try_gpu_tick(false);
  ASSERT_TRUE(after && wait(after));
  EXPECT_EQ(after->result().gpus.size(), 1u);
  EXPECT_NE(children.children().at(0), victim);
}

}  // namespace
}  // namespace dorvane

/*
 * Tests the periodic health line and the slow-collector warnings of HealthMonitor. The fixture
 * gives the monitor a wall clock, an uptime and a virtual sleeper that the tests control, and it
 * captures the log in a string stream. emit() writes one INFO line with the buffer depth, the last
 * send time and the uptime. run() emits once per period, and stop() ends it. record_collect() and
 * TimedCollector warn when a collector runs longer than its interval.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/health.h"
#include "platform/procfs.h"
#include "test_support.h"
#include "virtual_time.h"

namespace dorvane {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::VirtualTime;

class HealthTest : public ::testing::Test {
 protected:
  // Sends log output into log_ so lines() can read it; the destructor resets logging so later
  // tests never write into this freed stream.
  HealthTest() { configure_logging(INFO, &log_); }
  ~HealthTest() override { configure_logging(); }

  HealthMonitor::Options options() {
    HealthMonitor::Options o;
    // Both lambdas capture this, so a test can change wall_ or uptime_ after construction and the
    // next emit() sees the new value.
    o.clock = [this] { return wall_; };
    o.uptime = [this] { return uptime_; };
    o.sleep = time_.sleeper();
    o.logger = &get_logger("dorvane_agent.runtime");
    return o;
  }

  // Log lines without their time stamps.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(log_.str());
    // Drops the 24-character time stamp prefix, such as "2026-03-01 14:03:05,123 ", so
    // expectations do not depend on real time.
    for (std::string line; std::getline(in, line);) out.push_back(line.substr(24));
    return out;
  }

  TempDir dir_;
  // A real buffer, so enqueued records show up in the reported depth.
  MetricBuffer buffer_{dir_.file("buffer/agent.sqlite"), 100};
  asio::io_context io_;
  VirtualTime time_{io_};
  std::ostringstream log_;
  // The fraction .75 is cut off in the line, which shows 14:03:05Z.
  double wall_ = 1772373785.75;  // 2026-03-01T14:03:05.75Z
  double uptime_ = 86400.4;
};

TEST_F(HealthTest, LineShowsDepthLastSendAndUptime) {
  HealthMonitor monitor(buffer_, options());
  monitor.emit();
  buffer_.enqueue_many(std::vector<std::string>{"{}", "{}"});
  monitor.record_send();
  // Uptime is shown in whole seconds: 86400.4 gives 86400s and 0.5 gives 0s.
  uptime_ = 0.5;
  monitor.emit();
  EXPECT_THAT(lines(), ::testing::ElementsAre(
                           "INFO dorvane_agent.runtime: health: buffer_depth=0 last_send=never uptime=86400s",
                           "INFO dorvane_agent.runtime: health: buffer_depth=2 last_send=2026-03-01T14:03:05Z uptime=0s"));
}

// Both sources fail here, and emit() must still write a line, with buffer_depth=unknown and
// uptime=0s.
TEST_F(HealthTest, ABufferThatCannotCountGivesALineWithAnUnknownDepth) {
  HealthMonitor::Options o = options();
  o.uptime = []() -> double { throw std::runtime_error("no uptime"); };
  HealthMonitor monitor(buffer_, std::move(o));
  buffer_.close();  // every statement on it now fails
  EXPECT_NO_THROW(monitor.emit());
  EXPECT_THAT(lines(), ::testing::ElementsAre(
                           "INFO dorvane_agent.runtime: health: buffer_depth=unknown last_send=never uptime=0s"));
}

TEST_F(HealthTest, FirstLineOnePeriodAfterStartThenEveryPeriod) {
  HealthMonitor monitor(buffer_, options());
  asio::co_spawn(io_, monitor.run(), asio::detached);
  // No line at start: the first emit follows a full sleep, so at 300, 600 and 900 the count is 1,
  // then 3.
  time_.run_until(299.0);
  EXPECT_TRUE(lines().empty());
  time_.run_until(300.0);
  EXPECT_EQ(lines().size(), 1u);
  time_.run_until(900.0);
  EXPECT_EQ(lines().size(), 3u);
  for (double pause : time_.sleeps()) EXPECT_EQ(pause, DEFAULT_PERIOD_SEC);
}

TEST_F(HealthTest, StopDuringTheFirstPeriodWritesNothing) {
  HealthMonitor monitor(buffer_, options());
  bool done = false;
  asio::co_spawn(io_, monitor.run(), [&](std::exception_ptr) { done = true; });
  time_.run_until(100.0);
  // Stopping during the first sleep ends run() without a line.
  monitor.stop();
  time_.run_until(1000.0);
  EXPECT_TRUE(done);
  EXPECT_TRUE(lines().empty());

  HealthMonitor stopped(buffer_, options());
  // Stopped before run(), it returns at once without sleeping.
  stopped.stop();
  done = false;
  asio::co_spawn(io_, stopped.run(), [&](std::exception_ptr) { done = true; });
  // The context ran out of work earlier, so it must be restarted before poll() can run the new
  // coroutine.
  io_.restart();
  io_.poll();
  EXPECT_TRUE(done);
  EXPECT_TRUE(time_.sleeps().size() == 1u);  // only the first monitor slept
}

TEST_F(HealthTest, SlowCollectionWarningsUseTheGivenLogger) {
  HealthMonitor monitor(buffer_, options());
  // Only a duration strictly above the interval warns. 2.0049 still warns even though it prints as
  // 2.00.
  monitor.record_collect("disk", 30.0, 30.0);  // equal: nothing
  monitor.record_collect("disk", 31.266, 30.0);
  monitor.record_collect("gpu", 2.0049, 2.0);
  EXPECT_THAT(lines(), ::testing::ElementsAre(
                           "WARNING dorvane_agent.runtime: collector 'disk' took 31.27s (longer than its 30.0s interval)",
                           "WARNING dorvane_agent.runtime: collector 'gpu' took 2.00s (longer than its 2.0s interval)"));
}

TEST_F(HealthTest, TimedCollectorMeasuresEvenAFailingCall) {
  HealthMonitor monitor(buffer_, options());
  struct Slow : Collector {
    VirtualTime& time;
    bool fail = false;
    explicit Slow(VirtualTime& t) : time(t) {}
    std::string name() const override { return "disk"; }
    std::vector<Sample> collect() override {
      // The 45 virtual seconds exceed the 30s interval, so the successful call and the throwing
      // call each log a warning.
      time.spend(45.0);
      if (fail) throw std::runtime_error("unreadable");
      return {Sample("disk", 0, "/")};
    }
  };
  auto inner = std::make_shared<Slow>(time_);
  TimedCollector timed(monitor, inner, 30.0, time_.clock());
  EXPECT_EQ(timed.name(), "disk");
  EXPECT_EQ(timed.collect().size(), 1u);
  inner->fail = true;
  EXPECT_THROW(timed.collect(), std::runtime_error);
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_THAT(lines()[1], HasSubstr("collector 'disk' took 45.00s"));
}

TEST(HostUptime, BootTimeUnavailableGivesZero) {
  struct NoBootTime : SystemMetrics {
    double cpu_percent() override { return 0; }
    LoadAverages load_average() override { return {}; }
    std::optional<double> cpu_freq_mhz() override { return {}; }
    VirtualMemory virtual_memory() override { return {}; }
    SwapMemory swap_memory() override { return {}; }
    double boot_time() override { throw PlatformError("cannot read /proc/stat"); }
    std::vector<MountEntry> disk_partitions() override { return {}; }
    DiskUsage disk_usage(const std::string&) override { return {}; }
    std::optional<DiskIoMap> disk_io_counters() override { return {}; }
    std::optional<NetIoList> net_io_counters() override { return {}; }
  } facility;
  // A throwing boot_time() or a null pointer yields 0 rather than an exception.
  EXPECT_EQ(host_uptime(&facility), 0.0);
  EXPECT_EQ(host_uptime(nullptr), 0.0);
  EXPECT_GT(host_uptime(std::make_shared<ProcfsSystemMetrics>().get()), 0.0);  // this host's real boot time
}

TEST(FmtTs, NeverOrUtcText) {
  EXPECT_EQ(fmt_ts(std::nullopt), "never");
  // The fraction .999 is cut off, not rounded up to :06.
  EXPECT_EQ(fmt_ts(1772373785.999), "2026-03-01T14:03:05Z");
}

}  // namespace
}  // namespace dorvane

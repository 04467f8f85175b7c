/*
 * Exercises the Scheduler's per-collector loops on virtual time, where sleeps and collector work
 * advance a fake clock driven by one io_context, so tick times can be asserted exactly. Scripted
 * collectors spend clock time synchronously or await it, then fail or return nothing on demand.
 * The fixture spawns `run` with a cancellation slot and records completion, delivered samples and
 * every log line for each test to check. Further tests cover how build_scheduler turns a
 * configuration into jobs and how ticks_by_collector splits a tick's samples per collector.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "agent/scheduler.h"
#include "app/composition.h"
#include "test_support.h"
#include "virtual_time.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::VirtualTime;

// A collector scripted per tick: how long it "takes" on virtual time, and
// whether it fails or returns nothing.
class ScriptedCollector : public Collector {
 public:
  ScriptedCollector(std::string name, VirtualTime& time) : name_(std::move(name)), time_(time) {}
  std::string name() const override { return name_; }
  // Records the tick's start time, then spends `duration` on the shared clock before failing or
  // returning, so a failing tick still costs its time and the sample is stamped at the end of the
  // work.
  std::vector<Sample> collect() override {
    ticks.push_back(time_.now());
    time_.spend(duration);
    if (fail) throw std::runtime_error("boom");
    if (empty) return {};
    return {Sample(name_, time_.now(), name_)};
  }

  std::vector<double> ticks;
  double duration = 0.0;
  bool fail = false;
  bool empty = false;

 private:
  std::string name_;
  VirtualTime& time_;
};

// A collector whose tick waits on the event loop, as one waiting for a worker
// thread does; its synchronous path must not be taken by the loops.
class AwaitingCollector : public Collector {
 public:
  AwaitingCollector(std::string name, VirtualTime& time, double wait)
      : name_(std::move(name)), time_(time), wait_(wait) {}
  std::string name() const override { return name_; }
  // Reaching this override records a test failure, proving the loops went through collect_async
  // instead.
  std::vector<Sample> collect() override {
    ADD_FAILURE() << "the loop called the synchronous tick";
    return {};
  }
  // Waits on the event loop instead of spending time synchronously, so other loops keep running
  // during the wait; a failure is thrown only after the wait.
  Task<std::vector<Sample>> collect_async() override {
    ticks.push_back(time_.now());
    co_await time_.sleep(wait_);
    if (fail) throw std::runtime_error("late failure");
    co_return std::vector<Sample>{Sample(name_, time_.now(), name_)};
  }

  std::vector<double> ticks;
  bool fail = false;

 private:
  std::string name_;
  VirtualTime& time_;
  double wait_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  // Routes every log line at DEBUG and above into log_, so tests can demand an empty log or count
  // lines; the destructor restores the default logging.
  SchedulerTest() { configure_logging(DEBUG, &log_); }
  ~SchedulerTest() override { configure_logging(); }

  std::shared_ptr<ScriptedCollector> collector(const std::string& name) {
    return std::make_shared<ScriptedCollector>(name, time_);
  }

  // Starts `run` with a cancellation slot the test can pull.
  void start(Scheduler& scheduler) {
    // The completion handler runs only when `run` ends, normally or by exception, so finished_ and
    // error_ tell whether the loops stopped and whether cancellation escaped to the owner.
    asio::co_spawn(io_, scheduler.run(), asio::bind_cancellation_slot(cancel_.slot(), [this](std::exception_ptr e) {
                     finished_ = true;
                     error_ = e;
                   }));
  }

  asio::io_context io_;
  VirtualTime time_{io_};
  asio::cancellation_signal cancel_;
  std::ostringstream log_;
  bool finished_ = false;
  std::exception_ptr error_;
  std::vector<std::pair<std::string, double>> delivered_;

  OnSamples recorder() {
    // Stores each sample's collector with the virtual time of delivery, not the sample's own
    // timestamp.
    return [this](std::string, std::vector<Sample> samples) -> Task<void> {
      for (const auto& s : samples) delivered_.emplace_back(s.collector(), time_.now());
      co_return;
    };
  }
};

TEST_F(SchedulerTest, FirstTickAtOnceThenFixedDelayAfterTheWork) {
  auto cpu = collector("cpu");
  auto disk = collector("disk");
  cpu->duration = 1.5;
  Scheduler scheduler({{cpu, 2.0}, {disk, 30.0}}, recorder(), nullptr, time_.sleeper());
  start(scheduler);
  // cpu's loop works from 0 to 1.5 and sleeps to 3.5, works to 5.0 and sleeps to 7.0; disk's first
  // tick sits at 1.5 because cpu's synchronous work held the loop.
  time_.run_until(10.0);
  // cpu starts at 0, takes 1.5 s and sleeps 2.0 s: a tick every 3.5 s.
  EXPECT_THAT(cpu->ticks, ElementsAre(0.0, 3.5, 7.0));
  // disk's first tick waits only for cpu's synchronous work before it.
  EXPECT_THAT(disk->ticks, ElementsAre(1.5));
  // Every pause equals the configured interval exactly, so work time is added to the period and
  // never subtracted from the sleep.
  for (double pause : time_.sleeps()) EXPECT_TRUE(pause == 2.0 || pause == 30.0);
  EXPECT_EQ(delivered_.front(), std::make_pair(std::string("cpu"), 1.5));
  EXPECT_FALSE(finished_);
  EXPECT_EQ(log_.str(), "");
}

TEST_F(SchedulerTest, FailuresCostOnlyTheirTick) {
  auto broken = collector("cpu");
  broken->fail = true;
  auto quiet = collector("memory");
  quiet->empty = true;
  auto net = collector("network");
  int calls = 0;
  OnSamples failing = [&](std::string, std::vector<Sample>) -> Task<void> {
    ++calls;
    throw std::runtime_error("queue full");
    co_return;
  };
  // With zero-duration ticks, broken ticks at 0, 2, 4 and 6 despite throwing, and network at 0 and
  // 5; each network delivery throws in the callback.
  Scheduler scheduler({{broken, 2.0}, {quiet, 2.0}, {net, 5.0}}, failing, nullptr, time_.sleeper());
  start(scheduler);
  time_.run_until(6.0);
  EXPECT_THAT(broken->ticks, ElementsAre(0.0, 2.0, 4.0, 6.0));
  EXPECT_THAT(net->ticks, ElementsAre(0.0, 5.0));
  EXPECT_EQ(calls, 2);  // network only: the empty and the failing collector make no call
  const std::string log = log_.str();
  EXPECT_THAT(log, HasSubstr("WARNING dorvane_agent.scheduler: collector cpu raised: boom\n"));
  EXPECT_THAT(log, HasSubstr("WARNING dorvane_agent.scheduler: on_samples failed for network: queue full\n"));
  // Four collector lines are broken's four ticks; the empty collector logs nothing.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6);  // 4 collector lines, 2 callback lines
}

TEST_F(SchedulerTest, NamelessCollectorIsShownAsQuestionMark) {
  struct Nameless : Collector {
    std::vector<Sample> collect() override { throw std::runtime_error("no name"); }
  } nameless;
  // The scheduler is built only to call safe_collect directly; the collector's missing name is
  // logged as "?" and its exception yields an empty result.
  Scheduler scheduler({}, recorder());
  EXPECT_TRUE(scheduler.safe_collect(nameless).empty());
  EXPECT_THAT(log_.str(), HasSubstr("collector ? raised: no name"));
}

TEST_F(SchedulerTest, StopBeforeRunAndDuringThePause) {
  auto cpu = collector("cpu");
  Scheduler stopped_early({{cpu, 2.0}}, recorder(), nullptr, time_.sleeper());
  stopped_early.stop();
  // A stop requested before `run` starts ends it without a single tick.
  start(stopped_early);
  time_.run_until(1.0);
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(cpu->ticks.empty());

  finished_ = false;
  // Virtual time is already at 1.0 from the first run, so this scheduler's first tick falls at 1.0
  // and its pause lasts to 3.0; stopping at 1.5 lets that pause finish but prevents the tick at
  // 3.0.
  Scheduler scheduler({{cpu, 2.0}}, recorder(), nullptr, time_.sleeper());
  start(scheduler);
  time_.run_until(1.5);
  scheduler.stop();
  time_.run_until(10.0);
  EXPECT_TRUE(finished_);
  EXPECT_THAT(cpu->ticks, ElementsAre(1.0));  // the pause ends, no further tick
  EXPECT_FALSE(error_);
}

TEST_F(SchedulerTest, CancellationEndsLoopsInsideTheirPauseAndIsNoFailure) {
  auto cpu = collector("cpu");
  auto mem = collector("memory");
  Scheduler scheduler({{cpu, 2.0}, {mem, 60.0}}, recorder(), nullptr, time_.sleeper());
  start(scheduler);
  time_.run_until(3.0);
  // At 3.0, cpu is sleeping from its tick at 2.0 until 4.0 and memory until 60.0; terminal
  // cancellation ends both pauses early.
  cancel_.emit(asio::cancellation_type::terminal);
  time_.run_until(100.0);
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(error_);  // the cancellation travels on to the owner
  EXPECT_THAT(cpu->ticks, ElementsAre(0.0, 2.0));
  EXPECT_EQ(log_.str(), "");  // no backstop took it for a failure
}

TEST_F(SchedulerTest, CancellationDuringTheCallbackIsNotSwallowed) {
  auto cpu = collector("cpu");
  // The callback holds the loop for 10 s after the tick at 0, so the cancellation at 1.0 lands
  // inside it and must neither be logged as an on_samples failure nor let a second tick start.
  OnSamples slow = [this](std::string, std::vector<Sample>) -> Task<void> { co_await time_.sleep(10.0); };
  Scheduler scheduler({{cpu, 2.0}}, slow, nullptr, time_.sleeper());
  start(scheduler);
  time_.run_until(1.0);
  cancel_.emit(asio::cancellation_type::terminal);
  time_.run_until(50.0);
  EXPECT_TRUE(finished_);
  EXPECT_THAT(cpu->ticks, ElementsAre(0.0));
  EXPECT_EQ(log_.str(), "");
}

TEST_F(SchedulerTest, ATickThatAwaitsHoldsNoOtherLoop) {
  auto disk = std::make_shared<AwaitingCollector>("disk", time_, 5.0);
  auto cpu = collector("cpu");
  Scheduler scheduler({{disk, 30.0}, {cpu, 2.0}}, recorder(), nullptr, time_.sleeper());
  start(scheduler);
  time_.run_until(40.0);
  // disk awaits 5 s, so its first delivery is at 5.0 and its next tick at 5 + 30 = 35; meanwhile
  // cpu keeps its 2 s rhythm.
  EXPECT_THAT(disk->ticks, ElementsAre(0.0, 35.0));  // the interval follows the awaited work
  EXPECT_THAT(std::vector<double>(cpu->ticks.begin(), cpu->ticks.begin() + 4), ElementsAre(0.0, 2.0, 4.0, 6.0));
  EXPECT_NE(std::find(delivered_.begin(), delivered_.end(), std::make_pair(std::string("disk"), 5.0)),
            delivered_.end());
  EXPECT_EQ(log_.str(), "");
}

TEST_F(SchedulerTest, AnAwaitedTickThatFailsCostsItsTickAndItsCancellationIsNoFailure) {
  auto disk = std::make_shared<AwaitingCollector>("disk", time_, 5.0);
  disk->fail = true;
  Scheduler scheduler({{disk, 30.0}}, recorder(), nullptr, time_.sleeper());
  start(scheduler);
  // The first tick fails at 5.0 and the pause runs to 35.0, so at 37.0 the second tick is still
  // inside its 5 s wait.
  time_.run_until(37.0);  // the second tick is waiting
  cancel_.emit(asio::cancellation_type::terminal);
  time_.run_until(100.0);
  EXPECT_TRUE(finished_);
  EXPECT_TRUE(error_);
  EXPECT_THAT(disk->ticks, ElementsAre(0.0, 35.0));
  EXPECT_TRUE(delivered_.empty());
  // Skips the first two space-separated fields of the log line and compares the rest: exactly one
  // warning for the failure at 5.0, none for the cancelled second tick.
  EXPECT_EQ(log_.str().substr(log_.str().find(' ', log_.str().find(' ') + 1) + 1),
            "WARNING dorvane_agent.scheduler: collector disk raised: late failure\n");
}

TEST_F(SchedulerTest, NoJobsCompletesAtOnce) {
  Scheduler scheduler({}, recorder(), nullptr, time_.sleeper());
  start(scheduler);
  // poll runs only ready handlers without advancing virtual time, so `run` with no jobs must
  // finish without any pause.
  io_.poll();
  EXPECT_TRUE(finished_);
}

TEST(BuildScheduler, JobsFollowTheConfiguration) {
  Config cfg;
  // Only cpu, network and disk are enabled; gpu, memory and os yield no job.
  cfg.collectors = Collectors{.gpu = false, .cpu = true, .memory = false, .network = true, .disk = true, .os = false};
  cfg.intervals.network = 7.0;
  const Scheduler scheduler = build_scheduler(scheduler_jobs(cfg, production_collaborators(testing::unused_executor())),
                                              [](std::string, std::vector<Sample>) -> Task<void> { co_return; });
  std::vector<std::pair<std::string, double>> jobs;
  for (const auto& job : scheduler.jobs()) jobs.emplace_back(job.collector->name(), job.interval);
  // cpu and disk keep their default intervals while network takes the override, and the job order
  // differs from the field order of Collectors, where network comes before disk.
  EXPECT_THAT(jobs, ElementsAre(std::make_pair("cpu", 2.0), std::make_pair("disk", 30.0),
                                std::make_pair("network", 7.0)));
}

}  // namespace
}  // namespace dorvane

namespace dorvane {
namespace {

// ticks_by_collector groups samples by collector with the collector's own samples before a
// companion's, hands on a companion that ticked even with no samples, and drops the collector
// itself when it gave nothing.
TEST(TicksByCollector, ATickIsSplitPerCollectorAndACompanionThatTickedIsDeliveredEvenEmpty) {
  const auto sample = [](const char* collector, const char* key) { return Sample(collector, 1.0, key); };
  struct Case {
    const char* name;
    std::vector<Sample> samples;
    std::vector<std::string> companions_ticked;
    std::vector<std::pair<std::string, std::vector<std::string>>> expected;  // collector, resource keys
  };
  const std::vector<Case> cases = {
      {"one collector", {sample("gpu", "a"), sample("gpu", "b")}, {}, {{"gpu", {"a", "b"}}}},
      {"a companion's samples after the collector's",
       {sample("gpu", "a"), sample("gpu_processes", "a/1"), sample("gpu_processes", "a/2")},
       {"gpu_processes"},
       {{"gpu", {"a"}}, {"gpu_processes", {"a/1", "a/2"}}}},
      {"a companion that ticked with nothing", {sample("gpu", "a")}, {"gpu_processes"},
       {{"gpu", {"a"}}, {"gpu_processes", {}}}},
      {"an empty tick of the collector itself is not handed on", {}, {}, {}},
      {"the companion alone, when the collector gave nothing", {}, {"gpu_processes"}, {{"gpu_processes", {}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::pair<std::string, std::vector<std::string>>> got;
    for (auto& [collector, samples] : ticks_by_collector(c.samples, c.companions_ticked)) {
      std::vector<std::string> keys;
      for (const Sample& s : samples) keys.push_back(s.resource_key());
      got.emplace_back(collector, keys);
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace dorvane

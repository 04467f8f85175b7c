#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "net/backoff.h"

namespace dorvane {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const double JUST_BELOW_ONE = std::nextafter(1.0, 0.0);

TEST(BackoffDelay, ExactDelaysPerAttemptAndDraw) {
  struct Case {
    double r;
    std::vector<double> delays;  // attempts 1 to 8
  };
  const Case cases[] = {
      {0.0, {0.8, 1.6, 3.2, 6.4, 12.8, 25.6, 48, 48}},
      {0.25, {0.9, 1.8, 3.6, 7.2, 14.4, 28.8, 51, 51}},
      {0.5, {1, 2, 4, 8, 16, 32, 54, 54}},
      {0.75, {1.1, 2.2, 4.4, 8.8, 17.6, 35.2, 57, 57}},
  };
  for (const auto& c : cases) {
    std::vector<double> delays;
    for (int attempt = 1; attempt <= 8; ++attempt) delays.push_back(backoff_delay(attempt, c.r));
    ASSERT_EQ(delays.size(), c.delays.size());
    for (std::size_t i = 0; i < delays.size(); ++i) {
      EXPECT_DOUBLE_EQ(delays[i], c.delays[i]) << "r=" << c.r << " attempt " << i + 1;
    }
  }
}

TEST(BackoffDelay, StaysInsideItsRangeAtTheEdges) {
  // Below the cap: up to 1.2 x base (rounding may reach it); at the cap:
  // strictly below 60 for any attempt count.
  EXPECT_LE(backoff_delay(6, JUST_BELOW_ONE), 38.4);
  EXPECT_GT(backoff_delay(6, JUST_BELOW_ONE), 38.39);
  for (std::int64_t attempt : {std::int64_t{7}, std::int64_t{8}, std::int64_t{5000},
                               std::numeric_limits<std::int64_t>::max()}) {
    EXPECT_EQ(backoff_delay(attempt, 0.0), 48.0) << attempt;
    EXPECT_LT(backoff_delay(attempt, JUST_BELOW_ONE), 60.0) << attempt;
    EXPECT_GT(backoff_delay(attempt, JUST_BELOW_ONE), 59.99) << attempt;
  }
  // A source that strays outside [0, 1) cannot push a delay out of range.
  EXPECT_LT(backoff_delay(9, 1.0), 60.0);
  EXPECT_EQ(backoff_delay(9, -0.5), 48.0);
}

TEST(BackoffDelay, CappedDelaysDoNotPileOntoTheCap) {
  // Evenly spaced draws give as many distinct delays, spread evenly over
  // [48, 60): no value is shared, as the clamped cap once was by half of them.
  constexpr int DRAWS = 10000;
  std::set<double> delays;
  int in_last_second = 0;
  for (int i = 0; i < DRAWS; ++i) {
    const double delay = backoff_delay(8, static_cast<double>(i) / DRAWS);
    delays.insert(delay);
    if (delay >= 59.0) ++in_last_second;
  }
  EXPECT_EQ(delays.size(), static_cast<std::size_t>(DRAWS));
  EXPECT_EQ(*delays.begin(), 48.0);
  EXPECT_LT(*delays.rbegin(), 60.0);
  EXPECT_EQ(in_last_second, DRAWS / 12);
}

class ReconnectBackoffTest : public ::testing::Test {
 protected:
  // Draws come from `draws` in order, then 0.5.
  ReconnectBackoff backoff_{[this] {
    if (draws_.empty()) return 0.5;
    const double r = draws_.front();
    draws_.pop_front();
    return r;
  }};
  std::deque<double> draws_;

  // (delay, attempt) of each failure in turn.
  std::vector<std::pair<double, std::int64_t>> fail(const std::vector<std::optional<double>>& sessions) {
    std::vector<std::pair<double, std::int64_t>> waits;
    for (const auto& authenticated_for : sessions) {
      const auto wait = backoff_.after_failure(authenticated_for);
      waits.emplace_back(wait.delay, wait.attempt);
    }
    return waits;
  }
};

using Waits = std::vector<std::pair<double, std::int64_t>>;
constexpr std::nullopt_t NEVER = std::nullopt;  // a session that never authenticated

TEST_F(ReconnectBackoffTest, FailuresAndShortSessionsEscalateToTheCap) {
  EXPECT_THAT(fail({NEVER, NEVER, 10.0, NEVER, 59.0, 0.0, NEVER, 59.999}),
              ElementsAreArray(Waits{{1, 1}, {2, 2}, {4, 3}, {8, 4}, {16, 5}, {32, 6}, {54, 7}, {54, 8}}));
  EXPECT_EQ(backoff_.attempt(), 8);
}

TEST_F(ReconnectBackoffTest, ALongSessionSpreadsTheNextWaitAndStartsOver) {
  fail({NEVER, NEVER, NEVER, NEVER, NEVER, NEVER, NEVER});  // at the cap
  draws_ = {0.9, 0.25, 0.0, 0.0};
  EXPECT_THAT(fail({60.0, NEVER, NEVER, 86400.0}), ElementsAreArray(Waits{{4.5, 0}, {0.9, 1}, {1.6, 2}, {0, 0}}));
  // The spread stays below 5 s, and the count goes on from attempt 1.
  draws_ = {JUST_BELOW_ONE};
  const auto wait = backoff_.after_failure(3600.0);
  EXPECT_LT(wait.delay, 5.0);
  EXPECT_GT(wait.delay, 4.99);
  EXPECT_THAT(fail({NEVER, 30.0}), ElementsAreArray(Waits{{1, 1}, {2, 2}}));
}

// The threshold of a long session is an option: a session that lasted it or
// longer starts the count again with a spread wait, a shorter one counts on.
TEST(ReconnectBackoffThreshold, ASessionIsLongFromTheThresholdItWasGiven) {
  struct Case {
    const char* name;
    std::optional<double> long_session_sec;  // none: the default
    double session;
    Waits waits;  // after three failed attempts and then that session
  };
  const Case cases[] = {
      {"default, just under a minute", std::nullopt, 59.999, {{1, 1}, {2, 2}, {4, 3}, {8, 4}}},
      {"default, a minute", std::nullopt, 60.0, {{1, 1}, {2, 2}, {4, 3}, {2.5, 0}}},
      {"2 s, just under", 2.0, 1.999, {{1, 1}, {2, 2}, {4, 3}, {8, 4}}},
      {"2 s, exactly", 2.0, 2.0, {{1, 1}, {2, 2}, {4, 3}, {2.5, 0}}},
      {"2 s, a minute", 2.0, 60.0, {{1, 1}, {2, 2}, {4, 3}, {2.5, 0}}},
      {"two minutes, one minute", 120.0, 60.0, {{1, 1}, {2, 2}, {4, 3}, {8, 4}}},
  };
  for (const auto& c : cases) {
    const auto half = [] { return 0.5; };
    ReconnectBackoff backoff = c.long_session_sec ? ReconnectBackoff(half, {.long_session_sec = *c.long_session_sec})
                                                  : ReconnectBackoff(half);
    Waits waits;
    const std::vector<std::optional<double>> sessions = {NEVER, NEVER, NEVER, c.session};
    for (const auto& session : sessions) {
      const auto wait = backoff.after_failure(session);
      waits.emplace_back(wait.delay, wait.attempt);
    }
    EXPECT_THAT(waits, ElementsAreArray(c.waits)) << c.name;
  }
}

TEST_F(ReconnectBackoffTest, ResetStartsTheCountOver) {
  fail({NEVER, NEVER, NEVER});
  backoff_.reset();
  EXPECT_THAT(fail({NEVER}), ElementsAre(std::pair<double, std::int64_t>{1, 1}));
}

}  // namespace
}  // namespace dorvane

// The session client's reconnect policy: how long to wait after a failed
// session, and when the count of failures starts again. It draws from an
// injected random source and is told how long each session was
// authenticated, so tests and benchmarks drive it on virtual time.
//
// At fleet scale two things matter beyond one agent: delays at the cap are
// spread over their whole range (not piled onto the cap), and a session that
// ran for a while ends the escalation, so a backend restart is followed by a
// short reconnection spread over a few seconds rather than a minute's wait.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace dorvane {

inline constexpr double INITIAL_BACKOFF = 1.0;
inline constexpr double MAX_BACKOFF = 60.0;
inline constexpr double BACKOFF_JITTER = 0.2;
// A session authenticated at least this long starts the count of failures
// again (the default of ReconnectBackoff::Options::long_session_sec).
inline constexpr double LONG_SESSION_SEC = MAX_BACKOFF;
// The first reconnection after such a session waits uniformly in [0, this).
inline constexpr double RECONNECT_SPREAD_SEC = 5.0;

// Seconds to wait before the attempt-th reconnection (attempt >= 1), given a
// draw r uniform in [0, 1). Below the cap: base 2^(attempt-1) seconds with up
// to 20 % jitter either way; at the cap: uniform in [48, 60).
double backoff_delay(std::int64_t attempt, double r);

class ReconnectBackoff {
 public:
  // Uniform reals in [0, 1).
  using Random = std::function<double()>;

  struct Wait {
    double delay;          // seconds
    std::int64_t attempt;  // the failure count it belongs to; 0 after a long session
  };

  struct Options {
    // A session authenticated at least this many seconds is a long one. Only
    // tests that must show a fleet's return in seconds set it shorter.
    double long_session_sec = LONG_SESSION_SEC;
  };

  explicit ReconnectBackoff(Random random) : ReconnectBackoff(std::move(random), Options{}) {}
  ReconnectBackoff(Random random, Options options) : random_(std::move(random)), options_(options) {}

  // A session failed after having been authenticated for `authenticated_for`
  // seconds (nullopt: it never was). A long session (long_session_sec or
  // more) starts the count again and its wait is a short spread; any other
  // failure counts one more.
  Wait after_failure(std::optional<double> authenticated_for);
  // A session ended without a failure (the client was stopped).
  void reset() { attempt_ = 0; }

  // backoff_delay with a fresh draw.
  double compute_backoff(std::int64_t attempt) { return backoff_delay(attempt, random_()); }
  std::int64_t attempt() const { return attempt_; }

 private:
  Random random_;
  Options options_;
  std::int64_t attempt_ = 0;
};

}  // namespace dorvane

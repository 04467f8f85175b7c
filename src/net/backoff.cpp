#include "net/backoff.h"

#include <algorithm>
#include <cmath>

namespace dorvane {

namespace {

// A draw kept inside [0, 1), whatever the source gave.
double unit_draw(double r) { return std::clamp(r, 0.0, std::nextafter(1.0, 0.0)); }

// `value` kept strictly below `limit` (rounding can reach it when r is close to 1).
double below(double value, double limit) { return std::min(value, std::nextafter(limit, 0.0)); }

}  // namespace

double backoff_delay(std::int64_t attempt, double r) {
  r = unit_draw(r);
  // 2^(attempt-1) reaches the cap at attempt 7; larger exponents are never computed.
  const std::int64_t exponent = std::max<std::int64_t>(attempt, 1) - 1;
  const double base = exponent >= 6 ? MAX_BACKOFF
                                    : std::min(INITIAL_BACKOFF * std::ldexp(1.0, static_cast<int>(exponent)),
                                               MAX_BACKOFF);
  if (base >= MAX_BACKOFF) {
    // Spread over the lower jitter range: clamping base + jitter would put
    // every upward draw on exactly the cap, and agents that failed together
    // would come back in the same millisecond.
    const double low = MAX_BACKOFF * (1.0 - BACKOFF_JITTER);
    return below(low + (MAX_BACKOFF - low) * r, MAX_BACKOFF);
  }
  const double jitter = base * BACKOFF_JITTER * (2.0 * r - 1.0);
  return std::clamp(base + jitter, 0.0, MAX_BACKOFF);
}

ReconnectBackoff::Wait ReconnectBackoff::after_failure(std::optional<double> authenticated_for) {
  if (authenticated_for && *authenticated_for >= options_.long_session_sec) {
    // The backend was healthy for a while: escalation starts over, and the
    // fleet that lost it together comes back spread over a few seconds.
    attempt_ = 0;
    return {below(RECONNECT_SPREAD_SEC * unit_draw(random_()), RECONNECT_SPREAD_SEC), attempt_};
  }
  ++attempt_;
  return {compute_backoff(attempt_), attempt_};
}

}  // namespace dorvane

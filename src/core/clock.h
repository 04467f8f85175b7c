// The two clocks that components take as collaborators: a monotonic clock for
// rates and durations, the wall clock for timestamps and uptimes. Both read
// seconds as a real; tests pass their own functions to get exact results.
#pragma once

#include <chrono>
#include <functional>

namespace dorvane {

using Clock = std::function<double()>;

// Seconds on a clock that never goes backwards (arbitrary origin).
inline double monotonic_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Seconds since the Unix epoch.
inline double wall_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace dorvane

// UTC timestamp text: "%Y-%m-%dT%H:%M:%SZ", whole seconds, the fraction
// dropped (never rounded).
#pragma once

#include <string>

#include "core/value.h"

namespace dorvane {

// Seconds since the Unix epoch (wall clock). Fails with std::out_of_range for
// a value that is not finite or whose whole seconds do not fit an int64.
std::string iso_utc(double epoch_seconds);

// A calendar time; one without a zone is taken to be UTC, one with a zone is
// converted to UTC.
std::string iso_utc(const DateTime& when);

}  // namespace dorvane

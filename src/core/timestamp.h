// UTC timestamp text: "%Y-%m-%dT%H:%M:%SZ", whole seconds, the fraction
// dropped (never rounded); and its reader.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/value.h"

namespace dorvane {

// Seconds since the Unix epoch (wall clock). Fails with std::out_of_range for
// a value that is not finite or whose whole seconds do not fit an int64.
std::string iso_utc(double epoch_seconds);

// A calendar time; one without a zone is taken to be UTC, one with a zone is
// converted to UTC.
std::string iso_utc(const DateTime& when);

// The seconds since the Unix epoch of text as iso_utc writes it (a year of
// one to twelve digits, optionally negative), also with a fraction of a
// second before the "Z" (".25Z"); nullopt for any other text and for a date
// or time of day that does not exist (month 13, February 30, hour 24).
std::optional<double> parse_iso_utc(std::string_view text);

}  // namespace dorvane

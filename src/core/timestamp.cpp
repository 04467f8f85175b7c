/*
 * Converts between seconds since the Unix epoch and UTC text of the form year-month-dayThh:mm:ssZ,
 * going through day counts in both directions. days_from_civil turns a date into days since
 * 1970-01-01. format_utc splits seconds into days and a time of day, then turns the days back into
 * a date. iso_utc accepts either epoch seconds or a DateTime normalized to UTC by its offset.
 * parse_iso_utc reads the text back, checks each field against real calendar limits, and adds an
 * optional fraction.
 */
#include "core/timestamp.h"

#include <chrono>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "core/literal.h"

namespace dorvane {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls at the end of a counted year; January and
  // February count as the previous year.
  y -= m <= 2;
  // Floors the division for negative years, so era is the 400-year block that contains y.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: March 1 gives 0, and for January m + 9 = 10 gives (1530 + 2) / 5
  // = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The offset makes 1970-01-01 map to 0: there era is 4 and doe is 135080, and 4 * 146097 +
  // 135080 = 719468.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::string format_utc(std::int64_t whole_seconds) {
  // Division truncates toward zero, so a negative remainder borrows a day. For example, -1 gives
  // days -1 and rem 86399, which is 1969-12-31T23:59:59Z.
  std::int64_t days = whole_seconds / 86400;
  std::int64_t rem = whole_seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  // civil_from_days
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March, so mp 10 and 11 are January and February, and the year below
  // moves up by one for them.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", y, m, d, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

}  // namespace

std::string iso_utc(double epoch_seconds) {
  // Only whole seconds that fit an int64 have a calendar date here; anything
  // else (a damaged boot time near 2^64, NaN) is refused rather than converted.
  constexpr double LIMIT = 9223372036854775808.0;  // 2^63
  const double whole = std::floor(epoch_seconds);
  // The negated range test refuses NaN, which fails every comparison, along with both infinities.
  if (!(whole >= -LIMIT && whole < LIMIT)) {
    throw std::out_of_range("timestamp out of range: " + number_text(epoch_seconds));
  }
  return format_utc(static_cast<std::int64_t>(whole));
}

std::string iso_utc(const DateTime& when) {
  std::int64_t seconds = days_from_civil(when.date.year, static_cast<unsigned>(when.date.month),
                                         static_cast<unsigned>(when.date.day)) *
                             86400 +
                         when.hour * 3600 + when.minute * 60 + when.second;
  // Subtracting the offset turns local time into UTC: 10:00 at an offset of +60 minutes becomes
  // 09:00Z.
  if (when.utc_offset_minutes) seconds -= std::int64_t{*when.utc_offset_minutes} * 60;
  return format_utc(seconds);
}

namespace {

// Reads exactly `count` decimal digits at `at`, moving past them.
std::optional<int> fixed_digits(std::string_view text, std::size_t& at, std::size_t count) {
  // at never exceeds text.size() here, because consume only moves past a character that is
  // present, so the subtraction cannot wrap.
  if (text.size() - at < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i, ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool consume(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

bool leap_year(std::int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

unsigned days_in_month(std::int64_t year, int month) {
  constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must already lie in 1..12; the caller's range check runs first through short-circuit
  // evaluation.
  return month == 2 && leap_year(year) ? 29 : DAYS[month - 1];
}

}  // namespace

std::optional<double> parse_iso_utc(std::string_view text) {
  std::size_t at = 0;
  const bool negative = consume(text, at, '-');
  std::int64_t year = 0;
  const std::size_t year_start = at;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    // Refuses a thirteenth digit, so the year has at most twelve digits.
    if (at - year_start == 12) return std::nullopt;
    year = year * 10 + (text[at++] - '0');
  }
  if (at == year_start) return std::nullopt;
  if (negative) year = -year;

  const auto field = [&](char separator, std::size_t digits) -> std::optional<int> {
    if (!consume(text, at, separator)) return std::nullopt;
    return fixed_digits(text, at, digits);
  };
  const auto month = field('-', 2);
  const auto day = field('-', 2);
  const auto hour = field('T', 2);
  const auto minute = field(':', 2);
  const auto second = field(':', 2);
  // Any field that is missing, has the wrong separator or has too few digits rejects the whole
  // text.
  if (!month || !day || !hour || !minute || !second) return std::nullopt;
  // The day limit uses the parsed year, so 2024-02-29 passes and 2023-02-29 does not.
  if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(year, *month) ||
      *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }

  double fraction = 0;
  if (consume(text, at, '.')) {
    std::int64_t digits = 0;
    double scale = 1;
    const std::size_t fraction_start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Allows at most nine fraction digits, so scale stays an exact power of ten. For example,
      // ".25" gives 25 / 100 = 0.25.
      if (at - fraction_start == 9) return std::nullopt;
      digits = digits * 10 + (text[at++] - '0');
      scale *= 10;
    }
    if (at == fraction_start) return std::nullopt;
    fraction = static_cast<double>(digits) / scale;
  }
  // "Z" must be the last character; any trailing text is rejected.
  if (!consume(text, at, 'Z') || at != text.size()) return std::nullopt;

  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // long double holds every int64 exactly, so the whole seconds are rounded once.
  const long double whole = static_cast<long double>(days) * 86400 + (*hour * 3600 + *minute * 60 + *second);
  return static_cast<double>(whole + fraction);
}

}  // namespace dorvane

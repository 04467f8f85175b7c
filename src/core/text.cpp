/*
 * Decodes UTF-8 one unit at a time through utf8_unit and builds the other helpers on it. Repair
 * replaces each invalid unit with one replacement character, the offset search stops at the first
 * invalid unit, and trimming walks whole code points in from each end. A unit is either a
 * well-formed sequence or the bytes read up to the first one that cannot continue it, so every
 * walker advances by at least one byte. The rest stand alone: ASCII upper-casing and trimming,
 * encoding a code point, and a duration in its two largest units.
 */
#include "core/text.h"

#include <cstdint>
#include <string>

namespace dorvane {

namespace {

// Zero-width characters such as U+200B fall outside these ranges and are not white space here.
bool is_space_code_point(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

// Precondition: i < text.size(), since the lead byte is read unchecked. Example: E2 82 AC gives cp
// 0x2, then (0x2 << 6) | 0x02 = 0x82, then (0x82 << 6) | 0x2C = 0x20AC, length 3.
Utf8Unit utf8_unit(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {1, true, lead};
  std::size_t length = 0;
  char32_t cp = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // C0 and C1 are left out of the two-byte range because they could only encode code points below
  // 0x80.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // no overlong forms
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    // Stray continuation bytes, C0, C1 and F5 to FF each form a one-byte invalid unit.
    return {1, false, 0};
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A sequence cut off by the end of the text is invalid with length k, covering only the bytes
    // seen.
    if (i + k >= text.size()) return {k, false, 0};
    const unsigned char next = byte(i + k);
    // Only the second byte has the narrowed range. For example, E0 80 fails here with length 1,
    // and the 80 is then read as its own invalid unit.
    const bool fits = k == 1 ? (next >= low && next <= high) : (next & 0xC0) == 0x80;
    if (!fits) return {k, false, 0};
    cp = (cp << 6) | (next & 0x3F);
  }
  return {length, true, cp};
}

std::string to_valid_utf8(std::string_view bytes) {
  static constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Unit unit = utf8_unit(bytes, i);
    if (unit.valid) {
      out.append(bytes.substr(i, unit.length));
    } else {
      out.append(REPLACEMENT_CHARACTER);
    }
    // unit.length is at least 1 in every case, so the loop always advances.
    i += unit.length;
  }
  return out;
}

std::string_view trim_space(std::string_view text) {
  // Leading: decode forwards.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Unit unit = utf8_unit(text, begin);
    // An invalid unit stops the trim, so malformed bytes at the edge are kept.
    if (!unit.valid || !is_space_code_point(unit.code_point)) break;
    begin += unit.length;
  }
  // Trailing: step back to the start of each sequence.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const Utf8Unit unit = utf8_unit(text, start);
    // The decoded unit must end exactly at end; otherwise the bytes there are not one complete
    // sequence and trimming stops.
    if (!unit.valid || start + unit.length != end || !is_space_code_point(unit.code_point)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Bytes of multi-byte UTF-8 sequences are all 0x80 or above, so they pass through unchanged.
std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::size_t invalid_utf8_offset(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Unit unit = utf8_unit(text, i);
    if (!unit.valid) return i;
    i += unit.length;
  }
  return std::string_view::npos;
}

// Example: 0xE9 is below 0x800, so it becomes 0xC0 | (0xE9 >> 6) = C3, then 0x80 | 0x29 = A9.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view whitespace = " \t\n\r\f\v";
  const auto begin = text.find_first_not_of(whitespace);
  if (begin == std::string_view::npos) return {};
  // find_last_not_of cannot give npos here, because begin already found a byte that is not white
  // space.
  return text.substr(begin, text.find_last_not_of(whitespace) - begin + 1);
}

std::string duration_text(double seconds) {
  // The upper bound keeps the conversion defined (and no clock reaches it).
  const std::int64_t total = seconds > 0 && seconds < 9.2e18 ? static_cast<std::int64_t>(seconds) : 0;
  // Example: 93784 seconds gives 1 day and 7384 % 86400 / 3600 = 2 hours, so the result is "1d
  // 2h".
  const std::int64_t days = total / 86400, hours = total % 86400 / 3600, minutes = total % 3600 / 60;
  const std::int64_t secs = total % 60;
  if (days > 0) return std::to_string(days) + "d " + std::to_string(hours) + "h";
  if (hours > 0) return std::to_string(hours) + "h " + std::to_string(minutes) + "m";
  if (minutes > 0) return std::to_string(minutes) + "m " + std::to_string(secs) + "s";
  return std::to_string(secs) + "s";
}

}  // namespace dorvane

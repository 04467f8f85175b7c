// Small text helpers: white space, case, and UTF-8 decoding, encoding and repair.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dorvane {

// The text with white space removed at both ends; white space as Unicode
// defines it (tab to carriage return, the information separators, space,
// next line, no-break space and the other Unicode space separators).
std::string_view trim_space(std::string_view text);

// True when the text holds at least one character that is not white space.
inline bool has_non_space(std::string_view text) { return !trim_space(text).empty(); }

// The text with ASCII white space (space, tab to carriage return) removed at
// both ends, as the kernel's files pad their fields.
std::string_view trim_ascii_space(std::string_view text);

std::string ascii_upper(std::string_view text);

// One unit of UTF-8 text at some offset: a well-formed sequence (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF) with its code point,
// or else the maximal invalid subpart there (at least one byte), which is
// what one U+FFFD stands for when the text is repaired.
struct Utf8Unit {
  std::size_t length;
  bool valid;
  char32_t code_point;  // when valid
};

Utf8Unit utf8_unit(std::string_view text, std::size_t i);

// The text with every malformed unit replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of the code point `cp`.
void append_utf8(std::string& out, char32_t cp);

// The offset of the first byte that does not belong to a valid UTF-8
// sequence, or npos when the whole text is valid UTF-8.
std::size_t invalid_utf8_offset(std::string_view text);

// A length of time for a person, in its two largest units: "45s", "12m 5s",
// "3h 2m", "2d 4h". Whole seconds; a negative or non-finite length counts as none.
std::string duration_text(double seconds);

}  // namespace dorvane

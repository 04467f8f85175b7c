// Small text helpers shared by the configuration loader and the command line.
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

std::string ascii_upper(std::string_view text);

// The length of the valid UTF-8 sequence that starts at `i` (its code point
// in `code_point`), or 0 when the byte there starts none.
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t* code_point);

// The offset of the first byte that does not belong to a valid UTF-8
// sequence, or npos when the whole text is valid UTF-8.
std::size_t invalid_utf8_offset(std::string_view text);

}  // namespace dorvane

// Small text helpers shared by the configuration loader and the command line.
#pragma once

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

// The offset of the first byte that does not belong to a valid UTF-8
// sequence, or npos when the whole text is valid UTF-8.
std::size_t invalid_utf8_offset(std::string_view text);

}  // namespace dorvane

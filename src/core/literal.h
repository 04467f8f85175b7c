// Number text and literal form: how numbers and values are written in JSON,
// messages and log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/value.h"

namespace dorvane {

// Integers in plain decimal.
std::string number_text(std::int64_t value);
// The shortest decimal that reads back to the same double, always with a
// fractional part or an exponent: 2.0, 0.25, 1e-05, 1e+16. Non-finite values
// give inf, -inf and nan.
std::string number_text(double value);

// A text in quotes with escapes: single quotes unless the text holds a single
// quote and no double quote.
std::string literal_str(std::string_view text);

// Any value in literal form: 'text', 12, 2.5, True, None, [1, 2], {'a': 1}.
std::string literal(const Value& value);

// The literal form cut short for a log line: whole when it is at most
// `max_chars` characters long, else its first `max_chars` characters (never
// part of one) followed by "... ({n} characters)", n being the length of the
// whole literal form. A megabyte received from outside costs one short line.
std::string literal_excerpt(const Value& value, std::size_t max_chars = 200);

}  // namespace dorvane

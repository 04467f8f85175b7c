// JSON text for frames and buffered samples: our own writer (exact number
// text, pure ASCII with lowercase \u escapes) and a reader on RapidJSON that
// builds a dorvane::Value.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "core/value.h"

namespace dorvane {

// Separators between members and elements and after a member name.
enum class JsonStyle {
  Compact,  // "," and ":" (frames on the wire)
  Spaced,   // ", " and ": " (sample payloads in the buffer)
};

// A value with no JSON form (bytes, date, datetime, set), a key of a kind that
// has no JSON text, or text that is not valid UTF-8.
class JsonWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text that is not one JSON value, nests too deeply, or escapes a lone
// surrogate.
class JsonReadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Deepest nesting of arrays and objects that parse_json accepts.
inline constexpr int MAX_JSON_DEPTH = 256;

// Members in their own order; text escaped to pure ASCII; integers in plain
// decimal, reals as number text, non-finite reals as NaN, Infinity, -Infinity.
// Keys that are integers, reals, booleans or null are written as the quoted
// JSON text of the key.
std::string to_json(const Value& value, JsonStyle style = JsonStyle::Compact);

// Same, appending to `out`; on failure `out` may end in a partial text.
void append_json(std::string& out, const Value& value, JsonStyle style = JsonStyle::Compact);

// One JSON value with optional surrounding white space. Accepts NaN, Infinity
// and -Infinity; integers become Int (BigInt beyond 64 bits), numbers with a
// fraction or exponent become Real (infinite beyond the double range, zero
// below it); a \u escape of a surrogate that is not part of a pair is
// refused, so every text read is valid UTF-8; a member name given twice keeps
// its first position and takes the later value.
Value parse_json(std::string_view text);

}  // namespace dorvane

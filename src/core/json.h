// JSON text for frames and buffered samples: our own writer (exact number
// text, pure ASCII with lowercase \u escapes) and a reader on RapidJSON that
// builds a dorvane::Value, or tells what it reads to a handler of its own.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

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

// What the reader meets in a JSON text, in the text's order: the scalars in
// the kinds parse_json gives them (an integer beyond 64 bits as its digits),
// text and member names decoded, containers opened and closed. A repeated
// member name is told as often as it comes.
class JsonHandler {
 public:
  virtual ~JsonHandler() = default;
  virtual void null() = 0;
  virtual void boolean(bool value) = 0;
  virtual void integer(std::int64_t value) = 0;
  virtual void big_integer(std::string_view digits) = 0;
  virtual void real(double value) = 0;
  virtual void text(std::string_view value) = 0;
  virtual void start_object() = 0;
  virtual void key(std::string_view name) = 0;
  virtual void end_object() = 0;
  virtual void start_array() = 0;
  virtual void end_array() = 0;
};

// Reads `text` as parse_json does, telling `handler` each thing it meets;
// throws JsonReadError for every text parse_json refuses, after the handler
// was told what came before the fault.
void read_json(std::string_view text, JsonHandler& handler);

// The handler that builds the Value parse_json returns: a repeated member
// name keeps its first position and takes the later value.
class JsonValueBuilder final : public JsonHandler {
 public:
  JsonValueBuilder();
  ~JsonValueBuilder() override;

  void null() override;
  void boolean(bool value) override;
  void integer(std::int64_t value) override;
  void big_integer(std::string_view digits) override;
  void real(double value) override;
  void text(std::string_view value) override;
  void start_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void start_array() override;
  void end_array() override;

  // The value built; the builder starts over.
  Value take();

 private:
  struct Open;
  void add(Value value);
  void close();

  std::vector<Open> open_;
  Value root_;
};

}  // namespace dorvane

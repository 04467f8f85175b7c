#include "core/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "core/literal.h"
#include "core/text.h"

namespace dorvane {

// ---------------------------------------------------------------- writing

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

void append_u_escape(std::string& out, char32_t unit) {
  const char escape[6] = {'\\', 'u', HEX_DIGITS[(unit >> 12) & 0xF], HEX_DIGITS[(unit >> 8) & 0xF],
                          HEX_DIGITS[(unit >> 4) & 0xF], HEX_DIGITS[unit & 0xF]};
  out.append(escape, sizeof escape);
}

void append_escaped_code_point(std::string& out, char32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (cp > 0xFFFF) {  // as its UTF-16 surrogate pair
    const char32_t offset = cp - 0x10000;
    append_u_escape(out, 0xD800 + (offset >> 10));
    append_u_escape(out, 0xDC00 + (offset & 0x3FF));
  } else {
    append_u_escape(out, cp);
  }
}

// Printable ASCII other than the quotation mark and the backslash is copied in
// runs; everything else is escaped.
void append_string(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t run_start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    out.append(s.data() + run_start, i - run_start);
    if (c < 0x80) {
      append_escaped_code_point(out, c);
      ++i;
    } else {
      const Utf8Unit cp = utf8_unit(s, i);
      if (!cp.valid) {
        char detail[64];
        std::snprintf(detail, sizeof detail, " (byte 0x%02x at offset %zu)", c, i);
        throw JsonWriteError(std::string("text is not valid UTF-8") + detail);
      }
      append_escaped_code_point(out, cp.code_point);
      i += cp.length;
    }
    run_start = i;
  }
  out.append(s.data() + run_start, s.size() - run_start);
  out.push_back('"');
}

void append_int(std::string& out, std::int64_t value) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

void append_real(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value < 0 ? "-Infinity" : "Infinity";
  } else {
    out += number_text(value);
  }
}

// Scalars that have a JSON text; false for every other kind.
bool append_scalar(std::string& out, const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::Null: out += "null"; return true;
    case K::Bool: out += value.as_bool() ? "true" : "false"; return true;
    case K::Int: append_int(out, value.as_int()); return true;
    case K::BigInt: out += value.as_big_int().digits; return true;
    case K::Real: append_real(out, value.as_real()); return true;
    default: return false;
  }
}

class JsonWriter {
 public:
  JsonWriter(std::string& out, JsonStyle style)
      : out_(out),
        item_separator_(style == JsonStyle::Compact ? "," : ", "),
        key_separator_(style == JsonStyle::Compact ? ":" : ": ") {}

  void write(const Value& value) {
    using K = Value::Kind;
    switch (value.kind()) {
      case K::Str: append_string(out_, value.as_str()); return;
      case K::List: write_list(value.as_list()); return;
      case K::Map: write_map(value.as_map()); return;
      default:
        if (!append_scalar(out_, value)) {
          throw JsonWriteError("Object of type " + std::string(type_name(value)) +
                               " is not JSON serializable");
        }
    }
  }

 private:
  void write_list(const List& items) {
    out_.push_back('[');
    bool first = true;
    for (const auto& item : items) {
      if (!first) out_ += item_separator_;
      first = false;
      write(item);
    }
    out_.push_back(']');
  }

  void write_map(const Map& members) {
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out_ += item_separator_;
      first = false;
      write_key(key);
      out_ += key_separator_;
      write(value);
    }
    out_.push_back('}');
  }

  void write_key(const Value& key) {
    if (key.is_str()) {
      append_string(out_, key.as_str());
      return;
    }
    const size_t mark = out_.size();
    out_.push_back('"');
    if (!append_scalar(out_, key)) {
      out_.resize(mark);
      throw JsonWriteError("keys must be str, int, float, bool or None, not " +
                           std::string(type_name(key)));
    }
    out_.push_back('"');
  }

  std::string& out_;
  std::string_view item_separator_;
  std::string_view key_separator_;
};

}  // namespace

void append_json(std::string& out, const Value& value, JsonStyle style) {
  JsonWriter(out, style).write(value);
}

std::string to_json(const Value& value, JsonStyle style) {
  std::string out;
  out.reserve(256);
  append_json(out, value, style);
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// The length of the longest prefix of `bytes` that is strict UTF-8;
// bytes.size() when all of it is.
size_t valid_utf8_prefix(std::string_view bytes) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  size_t i = 0;
  while (i < bytes.size()) {
    // Eight ASCII bytes at a time: the common case in frames.
    std::uint64_t word = 0;
    if (bytes.size() - i >= sizeof word) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & HIGH_BITS) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Unit unit = utf8_unit(bytes, i);
    if (!unit.valid) break;
    i += unit.length;
  }
  return i;
}

// What RapidJSON reads, checked and put in our kinds, for a JsonHandler: the
// numbers' kinds from their text, text whose escapes decode to valid UTF-8,
// nesting within MAX_JSON_DEPTH. Returning false stops the reader; `error()`
// then holds the reason.
class ReaderEvents {
 public:
  explicit ReaderEvents(JsonHandler& handler) : handler_(handler) {}

  bool Null() {
    handler_.null();
    return true;
  }
  bool Bool(bool b) {
    handler_.boolean(b);
    return true;
  }
  // With numbers read as text only RawNumber is called; these complete the
  // handler interface.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Int64(u); }
  bool Int64(std::int64_t i) {
    handler_.integer(i);
    return true;
  }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) return Int64(static_cast<std::int64_t>(u));
    handler_.big_integer(std::to_string(u));
    return true;
  }
  bool Double(double d) {
    handler_.real(d);
    return true;
  }

  bool RawNumber(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    // A number that the stream stood in for arrives as "0"; its own text counts.
    std::string_view number_text(text, length);
    if (stood_in_) number_text = *std::exchange(stood_in_, std::nullopt);
    if (!number(number_text)) {
      error_ = "Invalid value.";
      return false;
    }
    return true;
  }

  // The text of a number that the reader is given as "0" (see LongNumberStream).
  void stand_in_for(std::string_view number) { stood_in_ = number; }

  bool String(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (!escapes_well_formed(text, length)) return false;
    handler_.text(std::string_view(text, length));
    return true;
  }

  bool StartObject() {
    if (!open()) return false;
    handler_.start_object();
    return true;
  }
  bool Key(const char* text, rapidjson::SizeType length, bool /*copy*/) {
    if (!escapes_well_formed(text, length)) return false;
    handler_.key(std::string_view(text, length));
    return true;
  }
  bool EndObject(rapidjson::SizeType) {
    --depth_;
    handler_.end_object();
    return true;
  }

  bool StartArray() {
    if (!open()) return false;
    handler_.start_array();
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    --depth_;
    handler_.end_array();
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  // The text itself is valid UTF-8 (checked before reading), so a surrogate
  // in a decoded string came from an escape: RapidJSON refuses a lone high
  // surrogate but encodes a lone low one (\udc00) as three bytes that are
  // not UTF-8, and no answer quoting such a text could be written.
  bool escapes_well_formed(const char* text, rapidjson::SizeType length) {
    const std::string_view decoded(text, length);
    if (decoded.find('\xED') == std::string_view::npos) return true;
    if (invalid_utf8_offset(decoded) == std::string_view::npos) return true;
    error_ = "The surrogate pair in string is invalid.";
    return false;
  }

  // The reader hands over the number's text: digits only make an integer,
  // a fraction or exponent a real. Of the named tokens that the reader lets
  // through (NaN, Inf, Infinity, each with a sign), only NaN, Infinity and
  // -Infinity are numbers; the others are refused (false).
  bool number(std::string_view text) {
    bool is_real = false;
    for (const char c : text) {
      if (c == '.' || c == 'e' || c == 'E') {
        is_real = true;
      } else if (c == 'N' || c == 'I') {
        if (text == "NaN") return Double(std::nan(""));
        if (text == "Infinity") return Double(HUGE_VAL);
        if (text == "-Infinity") return Double(-HUGE_VAL);
        return false;
      }
    }
    const char* const end = text.data() + text.size();
    if (!is_real) {
      std::int64_t i = 0;
      if (std::from_chars(text.data(), end, i).ec == std::errc()) return Int64(i);
      handler_.big_integer(text);
      return true;
    }
    double d = 0;
    // Underflow to zero or a subnormal is a value, not a fault.
    if (std::from_chars(text.data(), end, d).ec != std::errc()) {
      d = std::strtod(std::string(text).c_str(), nullptr);
    }
    return Double(d);
  }

  bool open() {
    if (depth_ >= MAX_JSON_DEPTH) {
      error_ = "Nesting deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels.";
      return false;
    }
    ++depth_;
    return true;
  }

  JsonHandler& handler_;
  int depth_ = 0;
  std::string error_;
  std::optional<std::string_view> stood_in_;
};

// The end of the JSON number that starts at `start`, or `start` when no valid
// number starts there (-?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?).
size_t number_end(std::string_view text, size_t start) {
  size_t i = start;
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return start;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (digits() == 0) return start;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return start;
  }
  return i;
}

// Whether RapidJSON might refuse the number as too big: it computes a
// double while it reads and fails past the double range, for an integer part
// of about 308 digits and for a positive exponent beyond 308. Such numbers
// are read from their own text instead: an integer of any length is a big
// integer, a real beyond the range is infinite, as strtod reads it.
bool beyond_reader_range(std::string_view number) {
  constexpr size_t SAFE_DIGITS = 300;
  constexpr size_t SAFE_EXPONENT_DIGITS = 2;
  const size_t exponent_at = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, exponent_at);
  const size_t whole_digits = mantissa.substr(0, mantissa.find('.')).size() - (number.starts_with('-') ? 1 : 0);
  if (whole_digits > SAFE_DIGITS) return true;
  if (exponent_at == std::string_view::npos) return false;
  std::string_view exponent = number.substr(exponent_at + 1);
  if (exponent.starts_with('-')) return false;  // underflow is a value; RapidJSON reads it
  if (exponent.starts_with('+')) exponent.remove_prefix(1);
  return exponent.size() > SAFE_EXPONENT_DIGITS;
}

// Where, outside strings, the text holds numbers beyond the reader's range:
// [begin, end) of each, in order.
std::vector<std::pair<size_t, size_t>> long_numbers(std::string_view text) {
  std::vector<std::pair<size_t, size_t>> found;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      const size_t end = number_end(text, i);
      if (end == i) continue;  // not a number: the reader reports it
      if (beyond_reader_range(text.substr(i, end - i))) found.emplace_back(i, end);
      i = end - 1;
    }
  }
  return found;
}

// The text as RapidJSON reads it: a NUL byte reads as the end.
class TextStream {
 public:
  using Ch = char;

  explicit TextStream(std::string_view text) : text_(text) {}

  Ch Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  Ch Take() { return pos_ < text_.size() ? text_[pos_++] : '\0'; }
  size_t Tell() const { return pos_; }

  // Never written to (the text is not parsed in place).
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 protected:
  std::string_view text_;
  size_t pos_ = 0;
};

// The text as RapidJSON reads it, except that each number beyond its range
// (at `long_numbers`) reads as "0" (a number the reader always accepts) while
// the builder is handed the number's own text. Tell() counts offsets in the
// real text.
class LongNumberStream : public TextStream {
 public:
  LongNumberStream(std::string_view text, std::vector<std::pair<size_t, size_t>> long_numbers, ReaderEvents& events)
      : TextStream(text), long_(std::move(long_numbers)), events_(events) {}

  Ch Peek() const { return at_long_number() ? '0' : TextStream::Peek(); }
  Ch Take() {
    if (!at_long_number()) return TextStream::Take();
    const auto [begin, end] = long_[next_long_++];
    events_.stand_in_for(text_.substr(begin, end - begin));
    pos_ = end;
    return '0';
  }

 private:
  bool at_long_number() const { return next_long_ < long_.size() && long_[next_long_].first == pos_; }

  std::vector<std::pair<size_t, size_t>> long_;
  size_t next_long_ = 0;
  ReaderEvents& events_;
};

std::string read_error(std::string_view reason, size_t offset) {
  return std::string(reason) + " (at offset " + std::to_string(offset) + ")";
}

}  // namespace

namespace {

// Reads `text` from `stream` into `events`; throws JsonReadError.
template <typename Stream>
void read_stream(std::string_view text, Stream& stream, ReaderEvents& events) {
  constexpr unsigned FLAGS = rapidjson::kParseIterativeFlag | rapidjson::kParseNanAndInfFlag |
                             rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<FLAGS>(stream, events);
  if (result.IsError()) {
    const std::string_view reason = events.error().empty()
                                        ? std::string_view(rapidjson::GetParseError_En(result.Code()))
                                        : std::string_view(events.error());
    throw JsonReadError(read_error(reason, result.Offset()));
  }
  // The stream reads a NUL byte as the end of the text; whatever
  // follows the value must still be refused.
  if (stream.Tell() != text.size()) {
    throw JsonReadError(read_error(
        rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular), stream.Tell()));
  }
}

}  // namespace

void read_json(std::string_view text, JsonHandler& handler) {
  // The whole text is checked for UTF-8 first, which is faster than the
  // reader's own check inside strings and covers every byte.
  const size_t valid = valid_utf8_prefix(text);
  if (valid != text.size()) throw JsonReadError(read_error("Invalid UTF-8 byte sequence.", valid));
  ReaderEvents events(handler);
  std::vector<std::pair<size_t, size_t>> long_ones = long_numbers(text);
  if (long_ones.empty()) {  // the usual text: read as it is
    TextStream stream(text);
    read_stream(text, stream, events);
  } else {
    LongNumberStream stream(text, std::move(long_ones), events);
    read_stream(text, stream, events);
  }
}

Value parse_json(std::string_view text) {
  JsonValueBuilder builder;
  read_json(text, builder);
  return builder.take();
}

// ---------------------------------------------------------------- the Value builder

namespace {

// Beyond this many members an object gets a name index, so that a frame with
// many members is not read in quadratic time.
constexpr size_t LINEAR_LOOKUP_LIMIT = 16;

}  // namespace

struct JsonValueBuilder::Open {
  Value container;
  std::string key;  // the member name awaiting its value (objects)
  std::unordered_map<std::string, size_t> index;  // member name -> position, for large objects

  // A repeated name keeps its first position and takes the later value.
  void add_member(Value value) {
    Map& members = container.as_map();
    if (members.size() < LINEAR_LOOKUP_LIMIT) {
      for (auto& [name, existing] : members) {
        if (name.as_str() == key) {
          existing = std::move(value);
          return;
        }
      }
    } else {
      if (index.empty()) {
        for (size_t i = 0; i < members.size(); ++i) index.emplace(members[i].first.as_str(), i);
      }
      const auto [slot, inserted] = index.try_emplace(key, members.size());
      if (!inserted) {
        members[slot->second].second = std::move(value);
        return;
      }
    }
    members.emplace_back(Value(std::move(key)), std::move(value));
  }
};

JsonValueBuilder::JsonValueBuilder() = default;
JsonValueBuilder::~JsonValueBuilder() = default;

void JsonValueBuilder::null() { add(Value()); }
void JsonValueBuilder::boolean(bool value) { add(Value(value)); }
void JsonValueBuilder::integer(std::int64_t value) { add(Value(value)); }
void JsonValueBuilder::big_integer(std::string_view digits) { add(Value(BigInt{std::string(digits)})); }
void JsonValueBuilder::real(double value) { add(Value(value)); }
void JsonValueBuilder::text(std::string_view value) { add(Value(std::string(value))); }

void JsonValueBuilder::start_object() { open_.push_back(Open{Value(Map{}), {}, {}}); }
void JsonValueBuilder::key(std::string_view name) { open_.back().key.assign(name); }
void JsonValueBuilder::start_array() { open_.push_back(Open{Value(List{}), {}, {}}); }

void JsonValueBuilder::end_object() { close(); }
void JsonValueBuilder::end_array() { close(); }

void JsonValueBuilder::close() {
  Value done = std::move(open_.back().container);
  open_.pop_back();
  add(std::move(done));
}

void JsonValueBuilder::add(Value value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return;
  }
  Open& top = open_.back();
  if (top.container.is_list()) {
    top.container.as_list().push_back(std::move(value));
  } else {
    top.add_member(std::move(value));
  }
}

Value JsonValueBuilder::take() {
  Value value = std::exchange(root_, Value());
  open_.clear();
  return value;
}

}  // namespace dorvane

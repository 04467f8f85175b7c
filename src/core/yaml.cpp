#include "core/yaml.h"

#include <fmt/format.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/literal.h"

namespace dorvane {
namespace {

// Deeper documents are refused, so that recursion over a Value (copies,
// destruction, literal form) stays shallow.
constexpr std::size_t MAX_DEPTH = 512;
// What copies for anchors and aliases may add to a document beyond its own
// nodes ("billion laughs").
constexpr std::size_t MAX_COPIED_NODES = 1'000'000;
constexpr std::size_t MAX_COPIED_BYTES = 64 * 1024 * 1024;
// Longer integer literals are refused: converting them would take quadratic time.
constexpr std::size_t MAX_INT_DIGITS = 4300;

// ---------------------------------------------------------------------------
// Marks and fault texts

struct Mark {
  std::size_t line = 0, column = 0;  // 0-based, as libyaml counts them
};

Mark mark_of(const yaml_mark_t& mark) { return {mark.line, mark.column}; }

std::string at(Mark mark) { return fmt::format(" at line {}, column {}", mark.line + 1, mark.column + 1); }

// "{context} at ...: {problem} at ...", the shape of libyaml's own texts.
std::string in_context(std::string_view context, Mark context_mark, std::string_view problem, Mark problem_mark) {
  return fmt::format("{}{}: {}{}", context, at(context_mark), problem, at(problem_mark));
}

// The line and column of a byte offset; libyaml gives only the offset for
// faults in the input encoding.
Mark mark_at_offset(std::string_view text, std::size_t offset) {
  Mark mark;
  offset = std::min(offset, text.size());
  for (std::size_t i = 0; i < offset; ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    const bool crlf = ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if (ch == '\n' || (ch == '\r' && !crlf)) {
      ++mark.line;
      mark.column = 0;
    } else if ((ch & 0xC0) != 0x80 && !crlf) {
      ++mark.column;  // count characters, not UTF-8 continuation bytes
    }
  }
  return mark;
}

// A fault in building values from well-formed YAML (a tag, a key, a scalar
// that cannot be converted). It is reported only after the rest of the
// stream has parsed, so that syntax faults and a second document, which come
// to light before any value would be built, take precedence.
class ConstructError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scalar whose text its tag cannot convert; `reason` may be empty.
struct BadScalar {
  std::string reason;
};

// ---------------------------------------------------------------------------
// libyaml

struct ParserDeleter {
  void operator()(yaml_parser_t* parser) const noexcept {
    yaml_parser_delete(parser);
    delete parser;
  }
};

// One parser event, released when it goes out of scope.
class Event {
 public:
  Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (filled_) yaml_event_delete(&raw_);
  }

  const yaml_event_t& raw() const { return raw_; }
  yaml_event_type_t type() const { return raw_.type; }
  Mark mark() const { return mark_of(raw_.start_mark); }

 private:
  friend class EventSource;
  yaml_event_t raw_{};
  bool filled_ = false;
};

// libyaml's parser over UTF-8 text; every fault it finds becomes a YamlError
// with its own problem text.
class EventSource {
 public:
  explicit EventSource(std::string_view text) : text_(text), parser_(new yaml_parser_t{}) {
    if (!yaml_parser_initialize(parser_.get())) throw YamlError("out of memory");
    yaml_parser_set_input_string(parser_.get(), reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    yaml_parser_set_encoding(parser_.get(), YAML_UTF8_ENCODING);
  }

  void next(Event& event) {
    if (!yaml_parser_parse(parser_.get(), &event.raw_)) throw YamlError(fault_text());
    event.filled_ = true;
  }

 private:
  std::string fault_text() const {
    const yaml_parser_t& parser = *parser_;
    if (parser.error == YAML_MEMORY_ERROR) return "out of memory";
    std::string problem = parser.problem ? parser.problem : "unreadable YAML";
    if (parser.error == YAML_READER_ERROR) {
      if (parser.problem_value != -1) problem += fmt::format(" #x{:04x}", parser.problem_value);
      return problem + at(mark_at_offset(text_, parser.problem_offset));
    }
    const Mark problem_mark = mark_of(parser.problem_mark);
    if (parser.context) return in_context(parser.context, mark_of(parser.context_mark), problem, problem_mark);
    return problem + at(problem_mark);
  }

  std::string_view text_;
  std::unique_ptr<yaml_parser_t, ParserDeleter> parser_;
};

// ---------------------------------------------------------------------------
// Tags

constexpr std::string_view TAG_PREFIX = "tag:yaml.org,2002:";

enum class Tag { Str, Int, Float, Bool, Null, Timestamp, Binary, Merge, Value, Seq, Map, Set, Omap, Pairs };

constexpr std::pair<std::string_view, Tag> TAG_NAMES[] = {
    {"str", Tag::Str},       {"int", Tag::Int},       {"float", Tag::Float},
    {"bool", Tag::Bool},     {"null", Tag::Null},     {"timestamp", Tag::Timestamp},
    {"binary", Tag::Binary}, {"merge", Tag::Merge},   {"value", Tag::Value},
    {"seq", Tag::Seq},       {"map", Tag::Map},       {"set", Tag::Set},
    {"omap", Tag::Omap},     {"pairs", Tag::Pairs},
};

std::optional<Tag> standard_tag(std::string_view tag) {
  if (!tag.starts_with(TAG_PREFIX)) return std::nullopt;
  tag.remove_prefix(TAG_PREFIX.size());
  for (const auto& [name, value] : TAG_NAMES) {
    if (name == tag) return value;
  }
  return std::nullopt;
}

std::string full_tag(Tag tag) {
  for (const auto& [name, value] : TAG_NAMES) {
    if (value == tag) return fmt::format("{}{}", TAG_PREFIX, name);
  }
  return std::string(TAG_PREFIX);
}

std::string no_constructor(std::string_view tag) {
  return fmt::format("could not determine a constructor for the tag {}", literal_str(tag));
}

bool is_mapping_tag(Tag tag) { return tag == Tag::Map || tag == Tag::Set; }
bool is_sequence_tag(Tag tag) { return tag == Tag::Seq || tag == Tag::Omap || tag == Tag::Pairs; }

// ---------------------------------------------------------------------------
// Plain scalar typing (YAML 1.1)

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_digit_(char c) { return is_digit(c) || c == '_'; }
bool is_binary_(char c) { return c == '0' || c == '1' || c == '_'; }
bool is_octal_(char c) { return (c >= '0' && c <= '7') || c == '_'; }
bool is_hex_(char c) { return is_digit_(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A reading position in a scalar, for the hand-written matchers below.
struct Cursor {
  std::string_view text;
  std::size_t pos = 0;

  bool done() const { return pos == text.size(); }
  std::string_view rest() const { return text.substr(pos); }
  bool peek(char c) const { return pos < text.size() && text[pos] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++pos;
    return true;
  }
  bool eat(std::string_view prefix) {
    if (!rest().starts_with(prefix)) return false;
    pos += prefix.size();
    return true;
  }
  bool eat_sign() { return eat('-') || eat('+'); }
  std::size_t eat_while(bool (*accept)(char), std::size_t max = std::string_view::npos) {
    const std::size_t start = pos;
    while (pos < text.size() && pos - start < max && accept(text[pos])) ++pos;
    return pos - start;
  }
};

template <std::size_t N>
bool one_of(std::string_view text, const std::string_view (&words)[N]) {
  return std::find(std::begin(words), std::end(words), text) != std::end(words);
}

constexpr std::string_view TRUE_WORDS[] = {"yes", "Yes", "YES", "true", "True", "TRUE", "on", "On", "ON"};
constexpr std::string_view FALSE_WORDS[] = {"no", "No", "NO", "false", "False", "FALSE", "off", "Off", "OFF"};
constexpr std::string_view NULL_WORDS[] = {"", "~", "null", "Null", "NULL"};
constexpr std::string_view INF_WORDS[] = {"inf", "Inf", "INF"};
constexpr std::string_view NAN_WORDS[] = {"nan", "NaN", "NAN"};

// One or more base-60 groups (?::[0-5]?[0-9])+.
bool eat_sexagesimal_groups(Cursor& c) {
  std::size_t groups = 0;
  while (c.eat(':')) {
    const std::size_t start = c.pos;
    const std::size_t digits = c.eat_while(is_digit);
    if (!(digits == 1 || (digits == 2 && c.text[start] <= '5'))) return false;
    ++groups;
  }
  return groups > 0;
}

// (?:[eE][-+][0-9]+)?
bool eat_optional_exponent(Cursor& c) {
  if (!c.eat('e') && !c.eat('E')) return true;
  return c.eat_sign() && c.eat_while(is_digit) > 0;
}

//   [-+]?0b[0-1_]+ | [-+]?0[0-7_]+ | [-+]?(?:0|[1-9][0-9_]*) | [-+]?0x[0-9a-fA-F_]+
// | [-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+
bool looks_like_int(std::string_view text) {
  Cursor c{text};
  c.eat_sign();
  if (c.eat("0b")) return c.eat_while(is_binary_) > 0 && c.done();
  if (c.eat("0x")) return c.eat_while(is_hex_) > 0 && c.done();
  if (c.eat('0')) return c.done() || (c.eat_while(is_octal_) > 0 && c.done());
  if (c.eat_while(is_digit, 1) == 0) return false;
  c.eat_while(is_digit_);
  return c.done() || (eat_sexagesimal_groups(c) && c.done());
}

//   [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)? | \.[0-9_]+(?:[eE][-+][0-9]+)?
// | [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]* | [-+]?\.(?:inf|Inf|INF) | \.(?:nan|NaN|NAN)
bool looks_like_float(std::string_view text) {
  Cursor c{text};
  if (c.eat('.')) {
    if (one_of(c.rest(), INF_WORDS) || one_of(c.rest(), NAN_WORDS)) return true;
    return c.eat_while(is_digit_) > 0 && eat_optional_exponent(c) && c.done();
  }
  c.eat_sign();
  if (c.eat('.')) return one_of(c.rest(), INF_WORDS);
  if (c.eat_while(is_digit, 1) == 0) return false;
  c.eat_while(is_digit_);
  if (c.peek(':')) {
    if (!eat_sexagesimal_groups(c) || !c.eat('.')) return false;
    c.eat_while(is_digit_);
    return c.done();
  }
  if (!c.eat('.')) return false;
  c.eat_while(is_digit_);
  return eat_optional_exponent(c) && c.done();
}

// The parts of a timestamp as the YAML 1.1 timestamp type writes it:
// YYYY-M[M]-D[D] optionally followed by ([Tt]|[ \t]+)H[H]:MM:SS(.fraction)?
// and an optional zone ([ \t]*(Z|[-+]H[H](:MM)?)).
struct TimestampText {
  int year = 0, month = 0, day = 0;
  bool two_digit_month_and_day = false;
  bool has_time = false;
  int hour = 0, minute = 0, second = 0;
  std::string_view fraction;
  std::optional<int> offset_minutes;
};

std::optional<int> read_number(Cursor& c, std::size_t min_digits, std::size_t max_digits) {
  const std::size_t start = c.pos;
  if (c.eat_while(is_digit, max_digits) < min_digits) return std::nullopt;
  int value = 0;
  for (char digit : c.text.substr(start, c.pos - start)) value = value * 10 + (digit - '0');
  return value;
}

std::optional<TimestampText> scan_timestamp(std::string_view text) {
  Cursor c{text};
  TimestampText t;
  const auto year = read_number(c, 4, 4);
  if (!year || !c.eat('-')) return std::nullopt;
  const std::size_t month_start = c.pos;
  const auto month = read_number(c, 1, 2);
  const std::size_t month_digits = c.pos - month_start;
  if (!month || !c.eat('-')) return std::nullopt;
  const std::size_t day_start = c.pos;
  const auto day = read_number(c, 1, 2);
  if (!day) return std::nullopt;
  t.year = *year;
  t.month = *month;
  t.day = *day;
  t.two_digit_month_and_day = month_digits == 2 && c.pos - day_start == 2;
  if (c.done()) return t;

  if (!c.eat('T') && !c.eat('t') && c.eat_while(is_blank) == 0) return std::nullopt;
  const auto hour = read_number(c, 1, 2);
  if (!hour || !c.eat(':')) return std::nullopt;
  const auto minute = read_number(c, 2, 2);
  if (!minute || !c.eat(':')) return std::nullopt;
  const auto second = read_number(c, 2, 2);
  if (!second) return std::nullopt;
  t.has_time = true;
  t.hour = *hour;
  t.minute = *minute;
  t.second = *second;
  if (c.eat('.')) {
    const std::size_t start = c.pos;
    t.fraction = text.substr(start, c.eat_while(is_digit));
  }
  if (c.done()) return t;

  c.eat_while(is_blank);
  if (c.eat('Z')) {
    t.offset_minutes = 0;
  } else {
    const bool negative = c.peek('-');
    if (!c.eat_sign()) return std::nullopt;
    const auto zone_hours = read_number(c, 1, 2);
    if (!zone_hours) return std::nullopt;
    int zone_minutes = 0;
    if (c.eat(':')) {
      const auto minutes = read_number(c, 2, 2);
      if (!minutes) return std::nullopt;
      zone_minutes = *minutes;
    }
    const int offset = *zone_hours * 60 + zone_minutes;
    t.offset_minutes = negative ? -offset : offset;
  }
  if (!c.done()) return std::nullopt;
  return t;
}

// The date form [0-9]{4}-[0-9]{2}-[0-9]{2}, or a date with a time.
bool looks_like_timestamp(std::string_view text) {
  const auto t = scan_timestamp(text);
  return t && (t->has_time || t->two_digit_month_and_day);
}

// The tag of an untagged plain scalar, tried in the order bool, float, int,
// merge, null, timestamp, value.
Tag resolve_plain(std::string_view text) {
  if (one_of(text, TRUE_WORDS) || one_of(text, FALSE_WORDS)) return Tag::Bool;
  if (looks_like_float(text)) return Tag::Float;
  if (looks_like_int(text)) return Tag::Int;
  if (text == "<<") return Tag::Merge;
  if (one_of(text, NULL_WORDS)) return Tag::Null;
  if (looks_like_timestamp(text)) return Tag::Timestamp;
  if (text == "=") return Tag::Value;
  return Tag::Str;
}

// ---------------------------------------------------------------------------
// Scalar construction

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Takes a leading sign off `text`; true when it was a minus.
bool take_sign(std::string_view& text) {
  if (text.empty() || (text[0] != '-' && text[0] != '+')) return false;
  const bool negative = text[0] == '-';
  text.remove_prefix(1);
  return negative;
}

// An unsigned integer of any size, in base 10^9 limbs, least significant first.
class Magnitude {
 public:
  // *this = *this * factor + addend
  void mul_add(std::uint32_t factor, std::uint32_t addend) {
    std::uint64_t carry = addend;
    for (auto& limb : limbs_) {
      const std::uint64_t x = std::uint64_t{limb} * factor + carry;
      limb = static_cast<std::uint32_t>(x % LIMB);
      carry = x / LIMB;
    }
    for (; carry != 0; carry /= LIMB) limbs_.push_back(static_cast<std::uint32_t>(carry % LIMB));
  }

  void add(const Magnitude& other) {
    if (limbs_.size() < other.limbs_.size()) limbs_.resize(other.limbs_.size(), 0);
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < limbs_.size(); ++i) {
      const std::uint64_t x = limbs_[i] + carry + (i < other.limbs_.size() ? other.limbs_[i] : 0);
      limbs_[i] = static_cast<std::uint32_t>(x % LIMB);
      carry = x / LIMB;
    }
    if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
  }

  std::string decimal() const {
    if (limbs_.empty()) return "0";
    std::string out = std::to_string(limbs_.back());
    for (std::size_t i = limbs_.size() - 1; i-- > 0;) out += fmt::format("{:09}", limbs_[i]);
    return out;
  }

 private:
  static constexpr std::uint64_t LIMB = 1'000'000'000;
  std::vector<std::uint32_t> limbs_;  // no leading zero limb
};

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

Magnitude read_digits(std::string_view digits, std::uint32_t base) {
  if (digits.empty()) throw BadScalar{};
  Magnitude value;
  for (char c : digits) {
    const int digit = digit_value(c);
    if (digit >= static_cast<int>(base)) throw BadScalar{};
    value.mul_add(base, static_cast<std::uint32_t>(digit));
  }
  return value;
}

Value signed_integer(bool negative, const Magnitude& magnitude) {
  const std::string digits = magnitude.decimal();
  std::uint64_t u = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  constexpr std::uint64_t max = std::numeric_limits<std::int64_t>::max();
  if (ec == std::errc{} && end == digits.data() + digits.size()) {
    if (!negative && u <= max) return Value(static_cast<std::int64_t>(u));
    if (negative && u <= max + 1) return Value(static_cast<std::int64_t>(0 - u));
  }
  return Value(BigInt{(negative ? "-" : "") + digits});
}

// Underscores dropped; "0"; "0b" binary; "0x" hexadecimal; another leading
// "0" octal; ":" base 60; otherwise decimal.
Value construct_int(std::string_view text) {
  const std::string cleaned = without_underscores(text);
  std::string_view v = cleaned;
  const bool negative = take_sign(v);
  if (v.size() > MAX_INT_DIGITS) throw BadScalar{fmt::format("more than {} digits", MAX_INT_DIGITS)};
  if (v == "0") return Value(0);
  if (v.starts_with("0b")) return signed_integer(negative, read_digits(v.substr(2), 2));
  if (v.starts_with("0x")) return signed_integer(negative, read_digits(v.substr(2), 16));
  if (v.starts_with('0')) return signed_integer(negative, read_digits(v, 8));
  if (v.find(':') == std::string_view::npos) return signed_integer(negative, read_digits(v, 10));
  Magnitude value;  // each group times 60^k, by Horner's rule
  for (std::size_t start = 0;;) {
    const std::size_t colon = v.find(':', start);
    value.mul_add(60, 0);
    value.add(read_digits(v.substr(start, colon - start), 10));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return signed_integer(negative, value);
}

// For a decimal outside the double range: whether it is too large (rather than too small).
bool is_huge(std::string_view decimal) {
  const std::size_t e = decimal.find('e');
  const std::string_view mantissa = decimal.substr(0, e);
  long long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = decimal.substr(e + 1);
    const bool negative = take_sign(digits);
    // Past this bound only the exponent's sign decides (no text has that
    // many digits), and the sums below stay far from overflowing.
    constexpr long long EXPONENT_BOUND = 1'000'000'000'000'000;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), exponent);
    if (ec == std::errc::result_out_of_range || exponent > EXPONENT_BOUND) exponent = EXPONENT_BOUND;
    if (negative) exponent = -exponent;
  }
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction = point == std::string_view::npos ? "" : mantissa.substr(point + 1);
  if (const std::size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    return static_cast<long long>(whole.size() - first) + exponent > 0;
  }
  const std::size_t first = fraction.find_first_not_of('0');
  return first != std::string_view::npos && exponent - static_cast<long long>(first) > 0;
}

// An unsigned decimal real (lower case): digits with an optional point and
// exponent, or inf, infinity, nan. Out-of-range values become infinity or zero.
double decimal_real(std::string_view v) {
  if (v == "inf" || v == "infinity") return std::numeric_limits<double>::infinity();
  if (v == "nan") return std::numeric_limits<double>::quiet_NaN();
  Cursor c{v};
  std::size_t digits = c.eat_while(is_digit);
  if (c.eat('.')) digits += c.eat_while(is_digit);
  if (digits == 0) throw BadScalar{};
  if (c.eat('e')) {
    c.eat_sign();
    if (c.eat_while(is_digit) == 0) throw BadScalar{};
  }
  if (!c.done()) throw BadScalar{};
  double value = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
  if (ec == std::errc::result_out_of_range) return is_huge(v) ? std::numeric_limits<double>::infinity() : 0.0;
  if (ec != std::errc{} || end != v.data() + v.size()) throw BadScalar{};
  return value;
}

// Underscores dropped, lower case, sign; ".inf", ".nan"; base 60 with a
// fraction ("1:30.5" is 90.5); otherwise a decimal.
double construct_float(std::string_view text) {
  const std::string cleaned = lower_ascii(without_underscores(text));
  std::string_view v = cleaned;
  const double sign = take_sign(v) ? -1.0 : 1.0;
  if (v == ".inf") return sign * std::numeric_limits<double>::infinity();
  if (v == ".nan") return std::numeric_limits<double>::quiet_NaN();
  if (v.find(':') == std::string_view::npos) return sign * decimal_real(v);
  double value = 0.0, base = 1.0;  // the last group counts once, the one before it 60 times, ...
  for (std::size_t end = v.size();;) {
    const std::size_t colon = v.rfind(':', end - 1);
    const std::size_t start = colon == std::string_view::npos ? 0 : colon + 1;
    value += decimal_real(v.substr(start, end - start)) * base;
    base *= 60;
    if (colon == std::string_view::npos) break;
    end = colon;
    if (end == 0) throw BadScalar{};
  }
  return sign * value;
}

bool construct_bool(std::string_view text) {
  const std::string word = lower_ascii(std::string(text));
  if (word == "yes" || word == "true" || word == "on") return true;
  if (word == "no" || word == "false" || word == "off") return false;
  throw BadScalar{};
}

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : DAYS[month - 1];
}

Value construct_timestamp(std::string_view text) {
  const auto t = scan_timestamp(text);
  if (!t) throw BadScalar{};
  if (t->year < 1) throw BadScalar{"year 0 is out of range"};
  if (t->month < 1 || t->month > 12) throw BadScalar{"month must be in 1..12"};
  if (t->day < 1 || t->day > days_in_month(t->year, t->month)) throw BadScalar{"day is out of range for month"};
  const Date date{t->year, t->month, t->day};
  if (!t->has_time) return Value(date);
  if (t->hour > 23) throw BadScalar{"hour must be in 0..23"};
  if (t->minute > 59) throw BadScalar{"minute must be in 0..59"};
  if (t->second > 59) throw BadScalar{"second must be in 0..59"};
  if (t->offset_minutes && std::abs(*t->offset_minutes) >= 24 * 60) {
    throw BadScalar{"the zone offset must be less than 24 hours"};
  }
  DateTime when{date, t->hour, t->minute, t->second, 0, t->offset_minutes};
  std::string micro(t->fraction.substr(0, 6));  // cut or padded to six digits
  micro.resize(6, '0');
  when.microsecond = std::stoi(micro);
  return Value(when);
}

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64; white space (line breaks of a block scalar included) is ignored.
Bytes decode_base64(std::string_view text) {
  std::string data;
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') data += c;
  }
  if (data.size() % 4 != 0) throw BadScalar{"incorrect padding"};
  Bytes out;
  out.data.reserve(data.size() / 4 * 3);
  for (std::size_t i = 0; i < data.size(); i += 4) {
    const bool last = i + 4 == data.size();
    std::uint32_t group = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = data[i + j];
      if (c == '=' && last && j >= 2) {
        ++padding;
        group <<= 6;
        continue;
      }
      const int value = base64_value(c);
      if (value < 0 || padding > 0) throw BadScalar{"not base64 data"};
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    out.data += static_cast<char>(group >> 16);
    if (padding < 2) out.data += static_cast<char>(group >> 8 & 0xFF);
    if (padding < 1) out.data += static_cast<char>(group & 0xFF);
  }
  return out;
}

std::string_view kind_word(Tag tag) {
  switch (tag) {
    case Tag::Int: return "integer";
    case Tag::Float: return "float";
    case Tag::Bool: return "boolean";
    case Tag::Timestamp: return "timestamp";
    case Tag::Binary: return "base64 data";
    default: return "scalar";
  }
}

// The value of a scalar under a scalar tag; BadScalar when its text does not fit the tag.
Value construct_scalar(Tag tag, std::string_view text) {
  switch (tag) {
    case Tag::Null: return Value();
    case Tag::Bool: return Value(construct_bool(text));
    case Tag::Int: return construct_int(text);
    case Tag::Float: return Value(construct_float(text));
    case Tag::Timestamp: return construct_timestamp(text);
    case Tag::Binary: return Value(decode_base64(text));
    default: return Value(text);
  }
}

// ---------------------------------------------------------------------------
// Mappings

bool is_hashable(const Value& key) {
  return key.kind() != Value::Kind::List && key.kind() != Value::Kind::Map && key.kind() != Value::Kind::Set;
}

std::size_t combine(std::size_t seed, std::size_t h) {
  return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// A hash that agrees with Value equality on hashable keys.
std::size_t key_hash(const Value& key) {
  using K = Value::Kind;
  switch (key.kind()) {
    case K::Bool:
    case K::Int:
    case K::Real: return std::hash<double>{}(key.to_double());  // true == 1 == 1.0
    case K::BigInt: return std::hash<std::string>{}(key.as_big_int().digits);
    case K::Str: return std::hash<std::string>{}(key.as_str());
    case K::Bytes: return combine(1, std::hash<std::string>{}(key.as_bytes().data));
    case K::Date: {
      const Date& d = key.as_date();
      return combine(combine(combine(2, d.year), d.month), d.day);
    }
    case K::DateTime: {
      const DateTime& t = key.as_datetime();
      std::size_t h = combine(combine(combine(3, t.date.year), t.date.month), t.date.day);
      h = combine(combine(combine(combine(h, t.hour), t.minute), t.second), t.microsecond);
      return combine(h, t.utc_offset_minutes.value_or(1 << 20));
    }
    default: return 0;
  }
}

// Members as a dictionary keeps them: a key set again keeps its first
// position and takes the new value. Past a few members, keys are found
// through an open-addressing index, so a long mapping builds in linear time.
class MapBuilder {
 public:
  // Returns false when the key was already there (its value is replaced).
  bool set(Value key, Value value) {
    const std::size_t hash = key_hash(key);
    if (Value* existing = find(key, hash)) {
      *existing = std::move(value);
      return false;
    }
    members_.emplace_back(std::move(key), std::move(value));
    if (!slots_.empty()) {
      if (2 * members_.size() > slots_.size()) grow();
      place({hash, members_.size()});
    } else if (members_.size() == INDEX_FROM) {
      slots_.resize(4 * INDEX_FROM);
      for (std::size_t i = 0; i < members_.size(); ++i) place({key_hash(members_[i].first), i + 1});
    }
    return true;
  }

  bool has(const Value& key) { return find(key, key_hash(key)) != nullptr; }

  void set_all(Map&& members) {
    for (auto& [key, value] : members) set(std::move(key), std::move(value));
  }

  Map take() {
    slots_.clear();
    return std::move(members_);
  }

 private:
  static constexpr std::size_t INDEX_FROM = 8;

  struct Slot {
    std::size_t hash = 0;
    std::size_t position = 0;  // a member's position plus one; 0 is a free slot
  };

  Value* find(const Value& key, std::size_t hash) {
    if (slots_.empty()) {
      for (auto& [k, v] : members_) {
        if (k == key) return &v;
      }
      return nullptr;
    }
    for (std::size_t i = hash & mask(); slots_[i].position != 0; i = (i + 1) & mask()) {
      auto& member = members_[slots_[i].position - 1];
      if (slots_[i].hash == hash && member.first == key) return &member.second;
    }
    return nullptr;
  }

  std::size_t mask() const { return slots_.size() - 1; }

  void place(Slot slot) {
    std::size_t i = slot.hash & mask();
    while (slots_[i].position != 0) i = (i + 1) & mask();
    slots_[i] = slot;
  }

  void grow() {
    const std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(2 * slots_.size()));
    for (const Slot& slot : old) {
      if (slot.position != 0) place(slot);
    }
  }

  Map members_;
  std::vector<Slot> slots_;  // empty until the mapping has INDEX_FROM members
};

std::string_view node_kind(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Map: return "mapping";
    case Value::Kind::List: return "sequence";
    case Value::Kind::Set: return "set";
    default: return "scalar";
  }
}

// ---------------------------------------------------------------------------
// Composition

// Size of a composed value, for the alias budget.
struct Weight {
  std::size_t nodes = 0;
  std::size_t bytes = 0;  // scalar text
  Weight& operator+=(const Weight& other) {
    nodes += other.nodes;
    bytes += other.bytes;
    return *this;
  }
};

// A finished node on its way into its parent.
struct Node {
  Value value;
  Mark mark;
  bool merge_key = false;  // the merge key "<<"; it has no value of its own
  Weight weight{1, 0};
  std::size_t height = 0;  // levels of collections, itself included
};

// A sequence or mapping whose end has not been reached yet.
struct Frame {
  bool is_mapping = false;
  Tag tag = Tag::Seq;
  std::string anchor;
  Mark mark;
  Weight weight{1, 0};
  std::size_t height = 1;
  List items;                  // a sequence's items
  MapBuilder members;          // a mapping's own members
  std::vector<Value> merges;   // a mapping's merge values, in order
  std::optional<Value> key;    // a key waiting for its value
  Mark key_mark;               // where that key stands
  bool merge_pending = false;  // a merge key waiting for its value

  bool awaiting_key() const { return is_mapping && !key && !merge_pending; }
};

// Builds the one document of a stream from libyaml's events, without
// recursion: open collections live on an explicit stack.
class Composer {
 public:
  Composer(EventSource& events, std::vector<DuplicateKey>* duplicates) : events_(events), duplicates_(duplicates) {}

  Value compose_stream() {
    Event stream_start;
    events_.next(stream_start);
    Event first;
    events_.next(first);
    if (first.type() == YAML_STREAM_END_EVENT) return Value();
    const Mark document_mark = first.mark();
    Value document;
    try {
      document = compose_document();
    } catch (const ConstructError& fault) {
      drain_stream(document_mark);
      throw YamlError(fault.what());
    }
    Event after;
    events_.next(after);
    if (after.type() == YAML_DOCUMENT_START_EVENT) throw YamlError(second_document(document_mark, after.mark()));
    return document;
  }

 private:
  static std::string second_document(Mark first, Mark second) {
    return in_context("expected a single document in the stream", first, "but found another document", second);
  }

  // After a fault in building values: the rest of the stream may still hold
  // a syntax fault or a second document, which are reported instead.
  void drain_stream(Mark document_mark) {
    for (;;) {
      Event event;
      events_.next(event);
      if (event.type() == YAML_STREAM_END_EVENT) return;
      if (event.type() == YAML_DOCUMENT_START_EVENT) throw YamlError(second_document(document_mark, event.mark()));
    }
  }

  // The events of one document, through its end.
  Value compose_document() {
    for (;;) {
      Event event;
      events_.next(event);
      switch (event.type()) {
        case YAML_SCALAR_EVENT: deliver(scalar(event)); break;
        case YAML_ALIAS_EVENT: deliver(alias(event)); break;
        case YAML_SEQUENCE_START_EVENT: open(event, false); break;
        case YAML_MAPPING_START_EVENT: open(event, true); break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: deliver(close()); break;
        case YAML_DOCUMENT_END_EVENT: return std::move(root_);
        default: break;
      }
    }
  }

  bool awaiting_key() const { return !stack_.empty() && stack_.back().awaiting_key(); }

  Node scalar(const Event& event) {
    const auto& data = event.raw().data.scalar;
    const std::string_view text(reinterpret_cast<const char*>(data.value), data.length);
    const Mark mark = event.mark();
    const std::string anchor = data.anchor ? reinterpret_cast<const char*>(data.anchor) : "";
    if (!anchor.empty()) check_new_anchor(anchor, mark);

    Tag tag = Tag::Str;
    if (!data.tag) {
      if (data.style == YAML_PLAIN_SCALAR_STYLE) tag = resolve_plain(text);
    } else if (std::string_view(reinterpret_cast<const char*>(data.tag)) != "!") {
      const std::string_view name(reinterpret_cast<const char*>(data.tag));
      const auto standard = standard_tag(name);
      if (!standard) throw ConstructError(no_constructor(name) + at(mark));
      tag = *standard;
    }

    Node node;
    node.mark = mark;
    node.weight.bytes = text.size();
    if (tag == Tag::Merge) {
      node.merge_key = true;
    } else if (tag == Tag::Value) {
      // "=" means nothing as a value; as a key it is the text itself.
      if (!awaiting_key()) throw ConstructError(no_constructor(full_tag(tag)) + at(mark));
      node.value = Value(text);
    } else if (is_mapping_tag(tag) || is_sequence_tag(tag)) {
      const auto expected = is_mapping_tag(tag) ? "mapping" : "sequence";
      throw ConstructError(fmt::format("expected a {} node, but found scalar{}", expected, at(mark)));
    } else {
      try {
        node.value = construct_scalar(tag, text);
      } catch (const BadScalar& bad) {
        const std::string reason = bad.reason.empty() ? "" : fmt::format(" ({})", bad.reason);
        throw ConstructError(
            fmt::format("invalid {} {}{}{}", kind_word(tag), literal_str(text), reason, at(mark)));
      }
    }
    if (!anchor.empty()) remember_anchor(anchor, node);
    return node;
  }

  Node alias(const Event& event) {
    const std::string name(reinterpret_cast<const char*>(event.raw().data.alias.anchor));
    const Mark mark = event.mark();
    for (const Frame& frame : stack_) {
      if (frame.anchor == name) throw YamlError(fmt::format("found recursive alias {}{}", literal_str(name), at(mark)));
    }
    const auto found = anchors_.find(name);
    if (found == anchors_.end()) throw YamlError(fmt::format("found undefined alias {}{}", literal_str(name), at(mark)));
    const Node& target = found->second;
    charge_copy(target.weight, mark);
    if (stack_.size() + target.height > MAX_DEPTH) throw too_deep(mark);
    Node copy = target;
    copy.mark = mark;
    return copy;
  }

  // Every copy made for anchors and aliases counts against one budget, so
  // neither nested anchors nor aliases of aliases can multiply the document.
  void charge_copy(const Weight& weight, Mark mark) {
    copied_ += weight;
    if (copied_.nodes > MAX_COPIED_NODES || copied_.bytes > MAX_COPIED_BYTES) {
      throw YamlError(fmt::format("anchors and aliases copy more than {} nodes or {} bytes{}", MAX_COPIED_NODES,
                                  MAX_COPIED_BYTES, at(mark)));
    }
  }

  void remember_anchor(const std::string& anchor, const Node& node) {
    charge_copy(node.weight, node.mark);
    anchors_.insert_or_assign(anchor, node);
  }

  static YamlError too_deep(Mark mark) {
    return YamlError(fmt::format("nesting deeper than {} levels{}", MAX_DEPTH, at(mark)));
  }

  void open(const Event& event, bool is_mapping) {
    const Mark mark = event.mark();
    if (stack_.size() >= MAX_DEPTH) throw too_deep(mark);
    const auto& raw = event.raw().data;
    const yaml_char_t* anchor = is_mapping ? raw.mapping_start.anchor : raw.sequence_start.anchor;
    const yaml_char_t* tag = is_mapping ? raw.mapping_start.tag : raw.sequence_start.tag;
    Frame frame;
    frame.is_mapping = is_mapping;
    frame.mark = mark;
    if (anchor) {
      frame.anchor = reinterpret_cast<const char*>(anchor);
      check_new_anchor(frame.anchor, mark);
    }
    frame.tag = collection_tag(tag ? reinterpret_cast<const char*>(tag) : "!", is_mapping, mark);
    stack_.push_back(std::move(frame));
  }

  static Tag collection_tag(std::string_view name, bool is_mapping, Mark mark) {
    if (name == "!") return is_mapping ? Tag::Map : Tag::Seq;
    const auto tag = standard_tag(name);
    if (!tag || *tag == Tag::Merge || *tag == Tag::Value) throw ConstructError(no_constructor(name) + at(mark));
    if (is_mapping ? is_mapping_tag(*tag) : is_sequence_tag(*tag)) return *tag;
    const auto found = is_mapping ? "mapping" : "sequence";
    const auto expected = is_mapping_tag(*tag) ? "mapping" : is_sequence_tag(*tag) ? "sequence" : "scalar";
    throw ConstructError(fmt::format("expected a {} node, but found {}{}", expected, found, at(mark)));
  }

  void check_new_anchor(const std::string& name, Mark mark) const {
    auto duplicate = [&](Mark first) {
      return YamlError(in_context(fmt::format("found duplicate anchor {}; first occurrence", literal_str(name)), first,
                                  "second occurrence", mark));
    };
    if (const auto found = anchors_.find(name); found != anchors_.end()) throw duplicate(found->second.mark);
    for (const Frame& frame : stack_) {
      if (frame.anchor == name) throw duplicate(frame.mark);
    }
  }

  Node close() {
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    Node node;
    node.mark = frame.mark;
    node.weight = frame.weight;
    node.height = frame.height;
    node.value = frame.is_mapping ? finish_mapping(frame) : Value(std::move(frame.items));
    if (!frame.anchor.empty()) remember_anchor(frame.anchor, node);
    return node;
  }

  // Merged members first (a list of mappings taken last to first, so that
  // earlier ones win), then the mapping's own members over them.
  static Value finish_mapping(Frame& frame) {
    Map members = frame.members.take();
    if (!frame.merges.empty()) {
      MapBuilder merged;
      for (Value& source : frame.merges) {
        if (source.is_map()) {
          merged.set_all(std::move(source.as_map()));
          continue;
        }
        auto& sources = source.as_list();
        for (auto it = sources.rbegin(); it != sources.rend(); ++it) merged.set_all(std::move(it->as_map()));
      }
      merged.set_all(std::move(members));
      members = merged.take();
    }
    if (frame.tag != Tag::Set) return Value(std::move(members));
    Set keys;
    for (auto& member : members) keys.items.push_back(std::move(member.first));
    return Value(std::move(keys));
  }

  void deliver(Node&& node) {
    if (node.merge_key && !awaiting_key()) throw ConstructError(no_constructor(full_tag(Tag::Merge)) + at(node.mark));
    if (stack_.empty()) {
      root_ = std::move(node.value);
      return;
    }
    Frame& frame = stack_.back();
    frame.weight += node.weight;
    frame.height = std::max(frame.height, node.height + 1);
    if (!frame.is_mapping) {
      if (frame.tag == Tag::Omap || frame.tag == Tag::Pairs) {
        frame.items.push_back(pair_of(frame, std::move(node)));
      } else {
        frame.items.push_back(std::move(node.value));
      }
    } else if (node.merge_key) {
      frame.merge_pending = true;
    } else if (frame.awaiting_key()) {
      if (!is_hashable(node.value)) {
        throw ConstructError(in_context("while constructing a mapping", frame.mark, "found unhashable key", node.mark));
      }
      frame.key = std::move(node.value);
      frame.key_mark = node.mark;
    } else if (frame.merge_pending) {
      check_merge_value(frame, node);
      frame.merges.push_back(std::move(node.value));
      frame.merge_pending = false;
    } else {
      if (duplicates_ != nullptr && frame.members.has(*frame.key)) {
        duplicates_->push_back({key_path(), frame.key_mark.line + 1});
      }
      frame.members.set(std::move(*frame.key), std::move(node.value));
      frame.key.reset();
    }
  }

  // The dotted path of the key waiting in the innermost mapping: the keys of
  // the enclosing mappings, with "[i]" for a position in a sequence.
  std::string key_path() const {
    std::string path;
    for (const Frame& frame : stack_) {
      std::string part;
      if (!frame.is_mapping) {
        part = fmt::format("[{}]", frame.items.size());
      } else if (frame.key) {
        part = frame.key->is_str() ? frame.key->as_str() : literal(*frame.key);
      }
      if (part.empty()) continue;
      if (!path.empty() && part.front() != '[') path += '.';
      path += part;
    }
    return path;
  }

  static void check_merge_value(const Frame& frame, const Node& node) {
    auto fault = [&](std::string problem) {
      return ConstructError(in_context("while constructing a mapping", frame.mark, problem, node.mark));
    };
    if (node.value.is_map()) return;
    if (!node.value.is_list()) {
      throw fault(fmt::format("expected a mapping or list of mappings for merging, but found {}", node_kind(node.value)));
    }
    for (const Value& item : node.value.as_list()) {
      if (!item.is_map()) throw fault(fmt::format("expected a mapping for merging, but found {}", node_kind(item)));
    }
  }

  // An item of an ordered map or of pairs: a one-member mapping, kept as [key, value].
  static Value pair_of(const Frame& frame, Node&& node) {
    const auto context = frame.tag == Tag::Omap ? "while constructing an ordered map" : "while constructing pairs";
    if (!node.value.is_map()) {
      throw ConstructError(in_context(
          context, frame.mark, fmt::format("expected a mapping of length 1, but found {}", node_kind(node.value)),
          node.mark));
    }
    Map& members = node.value.as_map();
    if (members.size() != 1) {
      throw ConstructError(in_context(
          context, frame.mark, fmt::format("expected a single mapping item, but found {} items", members.size()),
          node.mark));
    }
    return Value(List{std::move(members[0].first), std::move(members[0].second)});
  }

  EventSource& events_;
  std::vector<Frame> stack_;
  Value root_;
  std::unordered_map<std::string, Node> anchors_;
  Weight copied_;  // what anchors and aliases have copied so far
  std::vector<DuplicateKey>* duplicates_;
};

}  // namespace

Value parse_yaml(std::string_view text, std::vector<DuplicateKey>* duplicates) {
  EventSource events(text);
  return Composer(events, duplicates).compose_stream();
}

}  // namespace dorvane

/*
 * Writes values as Python-style literal text and numbers as text for JSON and log lines. `literal`
 * switches on the value's kind and recurses through lists, maps and sets, joining items with ", ".
 * Strings are quoted by `literal_str`, which escapes code points that `is_printable` rejects.
 * `is_printable` keeps one compiled PCRE2 pattern for every call, and `literal_excerpt` cuts the
 * finished literal by characters rather than bytes.
 */
#include "core/literal.h"

#include "core/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace dorvane {

std::string number_text(std::int64_t value) { return std::to_string(value); }

std::string number_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

  // Shortest round-trip digits, then laid out the way Python's repr does:
  // positional from 1e-4 up to 1e16, exponent form outside.
  char buf[64];
  // With no precision given, scientific to_chars yields the shortest digits that read back
  // exactly, e.g. 0.25 gives "2.5e-01" and 2.0 gives "2e+00".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  // Everything before 'e', with the point dropped, becomes `digits`, and the exponent is read
  // after it: "2.5e-01" gives digits "25" and exponent -1.
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  const int n = static_cast<int>(digits.size());
  const int decpt = exponent + 1;  // digits before the decimal point
  // Positional form is used when decpt is from -3 to 16. For 0.25, decpt is 0, giving "0." plus no
  // zeros plus "25". For 1e-05, decpt is -4, so the exponent form is used. For 1e16, decpt is 17,
  // so it also takes the exponent form.
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<size_t>(-decpt), '0');
      out += digits;
    } else if (decpt < n) {
      out += digits.substr(0, static_cast<size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<size_t>(decpt));
    } else {
      out += digits;
      out.append(static_cast<size_t>(decpt - n), '0');
      out += ".0";
    }
  } else {
    out += digits[0];
    if (n > 1) {
      out += '.';
      out += digits.substr(1);
    }
    // The exponent has a sign and at least two digits, matching "1e-05" and "1e+16".
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  }
  return out;
}

namespace {

// Printable as Python's str.isprintable: not a control, format, surrogate,
// private-use or unassigned character, and not a separator other than the
// ASCII space.
bool is_printable(std::string_view utf8_char, std::uint32_t cp) {
  // ASCII is settled without the regex: only 0x20 through 0x7E print, and the space is the only
  // separator kept.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  struct Code {
    pcre2_code* code;
    pcre2_match_data* match;
    Code() {
      int err = 0;
      PCRE2_SIZE offset = 0;
      // This is an anchored match on the first code point against Unicode categories C (control,
      // format, surrogate, private use, unassigned) and Z (separators).
      code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(R"([\p{C}\p{Z}])"), PCRE2_ZERO_TERMINATED,
                           PCRE2_UTF | PCRE2_ANCHORED, &err, &offset, nullptr);
      match = pcre2_match_data_create_from_pattern(code, nullptr);
    }
    ~Code() {
      pcre2_match_data_free(match);
      pcre2_code_free(code);
    }
  };
  // The function-local static compiles the pattern once, on the first non-ASCII character, and
  // frees it at program exit.
  static const Code non_printable;
  const int rc = pcre2_match(non_printable.code, reinterpret_cast<PCRE2_SPTR>(utf8_char.data()),
                             utf8_char.size(), 0, PCRE2_NO_UTF_CHECK, non_printable.match, nullptr);
  // A negative return code means no match, that is, the character is in neither category and so
  // prints.
  return rc < 0;
}

char choose_quote(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  // For example, it's is quoted as "it's". A text holding both quote kinds keeps single quotes,
  // and its single quotes are then escaped with a backslash.
  return has_single && !has_double ? '"' : '\'';
}

void append_common_escape(std::string& out, unsigned char c, char quote) {
  if (c == '\\' || c == static_cast<unsigned char>(quote)) {
    out += '\\';
    out += static_cast<char>(c);
  } else if (c == '\t') {
    out += "\\t";
  } else if (c == '\n') {
    out += "\\n";
  } else if (c == '\r') {
    out += "\\r";
  } else if (c >= 0x20 && c < 0x7F) {
    out += static_cast<char>(c);
  } else {
    // Any remaining byte is written as a lowercase two-digit \x escape.
    out += fmt::format("\\x{:02x}", c);
  }
}

std::string literal_bytes(std::string_view data) {
  const char quote = choose_quote(data);
  std::string out = "b";
  out += quote;
  for (char c : data) append_common_escape(out, static_cast<unsigned char>(c), quote);
  out += quote;
  return out;
}

std::string two(int v) { return fmt::format("{:02d}", v); }

std::string literal_date(const Date& d) { return fmt::format("{:04d}-{}-{}", d.year, two(d.month), two(d.day)); }

std::string literal_datetime(const DateTime& t) {
  std::string out = fmt::format("{} {}:{}:{}", literal_date(t.date), two(t.hour), two(t.minute), two(t.second));
  // Microseconds appear only when nonzero, padded to six digits. An offset of -330 minutes becomes
  // "-05:30".
  if (t.microsecond) out += fmt::format(".{:06d}", t.microsecond);
  if (t.utc_offset_minutes) {
    const int off = *t.utc_offset_minutes;
    out += fmt::format("{}{}:{}", off < 0 ? '-' : '+', two(std::abs(off) / 60), two(std::abs(off) % 60));
  }
  return out;
}

// The first `max_chars` characters of a literal form (valid UTF-8), and the
// note of how long the whole was when that is not all of it.
std::string excerpt_of(std::string full, std::size_t max_chars) {
  std::size_t chars = 0;
  std::size_t cut = full.size();
  for (std::size_t i = 0; i < full.size();) {
    // `cut` records the byte offset where character number max_chars begins. A malformed byte
    // counts as one character.
    if (chars == max_chars) cut = i;
    const Utf8Unit unit = utf8_unit(full, i);
    i += unit.valid ? unit.length : 1;
    ++chars;
  }
  // With max_chars 3, the literal 'abcd' is 6 characters long, so the result is 'ab... (6
  // characters).
  if (chars <= max_chars) return full;
  full.resize(cut);
  full += fmt::format("... ({} characters)", chars);
  return full;
}

template <typename Range, typename Fn>
std::string join(const Range& items, Fn&& each) {
  std::string out;
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ", ";
    first = false;
    out += each(item);
  }
  return out;
}

}  // namespace

std::string literal_str(std::string_view text) {
  const char quote = choose_quote(text);
  std::string out(1, quote);
  for (size_t i = 0; i < text.size();) {
    const Utf8Unit unit = utf8_unit(text, i);
    const std::uint32_t cp = unit.code_point;
    // An invalid unit advances by one byte, so each malformed byte is written on its own as \x.
    const std::size_t len = unit.valid ? unit.length : 1;  // each malformed byte on its own
    if (!unit.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (cp < 0x80) {
      append_common_escape(out, static_cast<unsigned char>(cp), quote);
    } else if (is_printable(text.substr(i, len), cp)) {
      out += text.substr(i, len);
    } else if (cp <= 0xFF) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out += fmt::format("\\U{:08x}", cp);
    }
    i += len;
  }
  out += quote;
  return out;
}

std::string literal(const Value& value) {
  using K = Value::Kind;
  switch (value.kind()) {
    case K::Null: return "None";
    case K::Bool: return value.as_bool() ? "True" : "False";
    case K::Int: return number_text(value.as_int());
    case K::BigInt: return value.as_big_int().digits;
    case K::Real: return number_text(value.as_real());
    case K::Str: return literal_str(value.as_str());
    case K::Bytes: return literal_bytes(value.as_bytes().data);
    case K::Date: return literal_date(value.as_date());
    case K::DateTime: return literal_datetime(value.as_datetime());
    case K::List: return "[" + join(value.as_list(), [](const Value& v) { return literal(v); }) + "]";
    case K::Map:
      return "{" + join(value.as_map(), [](const auto& kv) { return literal(kv.first) + ": " + literal(kv.second); }) + "}";
    case K::Set:
      // An empty set is written as "set()", because "{}" would read as an empty map.
      if (value.as_set().items.empty()) return "set()";
      return "{" + join(value.as_set().items, [](const Value& v) { return literal(v); }) + "}";
  }
  return {};
}

std::string literal_excerpt(const Value& value, std::size_t max_chars) {
  return excerpt_of(literal(value), max_chars);
}

}  // namespace dorvane

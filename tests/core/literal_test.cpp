/*
 * Checks the text forms used elsewhere in the program. `number_text` gives the shortest digits
 * that read back to the same double. `literal_str` and `literal` quote and escape text and render
 * every Value kind, including bytes, dates and sets. `literal_excerpt` cuts a long literal at a
 * character limit and appends its full length. `iso_utc` formats epoch seconds or a `DateTime` as
 * a UTC timestamp, without any fraction of a second.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/literal.h"
#include "core/timestamp.h"

namespace dorvane {
namespace {

TEST(NumberText, RealsReadLikePythonRepr) {
  const std::pair<double, const char*> cases[] = {
      {2.0, "2.0"},
      {0.25, "0.25"},
      {120.0, "120.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {-1.5, "-1.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  // Whole reals keep ".0". Exponent form starts at 1e16 and below 0.0001, so 1e-05 uses an
  // exponent while 0.0001 and 9999999999999998.0 stay plain.
  for (const auto& [value, text] : cases) EXPECT_EQ(number_text(value), text) << text;
}

TEST(NumberText, IntegersInPlainDecimal) {
  EXPECT_EQ(number_text(std::int64_t{0}), "0");
  EXPECT_EQ(number_text(std::int64_t{-42}), "-42");
  EXPECT_EQ(number_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(LiteralForm, Strings) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"it's \"both\"", "'it\\'s \"both\"'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\tnl\ncr\r", "'tab\\tnl\\ncr\\r'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},              // printable, kept
      {"\xc2\xa0", "'\\xa0'"},                       // no-break space is a separator
      {"\xc2\x85", "'\\x85'"},                       // C1 control
      {"\xe2\x80\x8b", "'\\u200b'"},                 // zero-width space (format)
      {"\xe2\x80\xa8", "'\\u2028'"},                 // line separator
      {"\xf0\x9f\x98\x80", "'\xf0\x9f\x98\x80'"},    // emoji, printable
      {"\xf3\xa0\x80\x81", "'\\U000e0001'"},         // language tag (format)
      {"\xf4\x8f\xbf\xbf", "'\\U0010ffff'"},         // unassigned
      {"\xff", "'\\xff'"},                           // not UTF-8: the byte
  };
  for (const auto& [text, lit] : cases) EXPECT_EQ(literal_str(text), lit) << lit;
}

TEST(LiteralForm, ValuesOfEveryKind) {
  Map m;
  m.emplace_back(Value("a"), Value(1));
  m.emplace_back(Value(2), Value(List{Value(true), Value(nullptr), Value(2.5)}));
  // Map keys of any kind render in their own literal form, so the integer key 2 is unquoted.
  EXPECT_EQ(literal(Value(m)), "{'a': 1, 2: [True, None, 2.5]}");
  EXPECT_EQ(literal(Value(List{})), "[]");
  EXPECT_EQ(literal(Value(Map{})), "{}");
  EXPECT_EQ(literal(Value(false)), "False");
  EXPECT_EQ(literal(Value(10000.0)), "10000.0");
  EXPECT_EQ(literal(Value(-std::numeric_limits<double>::infinity())), "-inf");
  EXPECT_EQ(literal(Value(BigInt{"123456789012345678901234567890"})), "123456789012345678901234567890");
  // The bytes hold a single quote and no double quote, so double quotes are used, and the NUL
  // becomes \x00.
  EXPECT_EQ(literal(Value(Bytes{std::string("a'\0", 3)})), "b\"a'\\x00\"");
  EXPECT_EQ(literal(Value(Date{2024, 1, 31})), "2024-01-31");
  // The last field is the offset in minutes: 60 is written as +01:00, with microseconds as six
  // digits.
  EXPECT_EQ(literal(Value(DateTime{{2024, 1, 31}, 10, 0, 5, 500000, 60})), "2024-01-31 10:00:05.500000+01:00");
  EXPECT_EQ(literal(Value(Set{})), "set()");
  EXPECT_EQ(literal(Value(Set{{Value("x")}})), "{'x'}");
}

// A character of the literal form is a code point: an escape counts as the
// characters it is written with, a non-ASCII character as one.
TEST(LiteralExcerpt, WholeUpToTheLimitThenCutWithTheFullLength) {
  const std::string e_acute = "\xc3\xa9";
  std::string e_acutes;
  for (int i = 0; i < 199; ++i) e_acutes += e_acute;
  std::string newlines;
  for (int i = 0; i < 99; ++i) newlines += "\\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t max_chars;
    std::string excerpt;
  };
  const Case cases[] = {
      {"at the limit", std::string(198, 'a'), 200, "'" + std::string(198, 'a') + "'"},
      {"one over", std::string(199, 'a'), 200, "'" + std::string(199, 'a') + "... (201 characters)"},
      {"multi-byte characters are never split", e_acutes + e_acute + "x", 200,
       "'" + e_acutes + "... (203 characters)"},
      {"escapes count as written", std::string(150, '\n'), 200, "'" + newlines + "\\... (302 characters)"},
      {"invalid bytes count as their escape", "ab\xff", 4, "'ab\\... (8 characters)"},
      {"a smaller limit", "abcdef", 4, "'abc... (8 characters)"},
      {"no room at all", "abc", 0, "... (5 characters)"},
      {"empty", "", 2, "''"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(literal_excerpt(Value(c.text), c.max_chars), c.excerpt);
  }
}

TEST(LiteralExcerpt, AMegabyteFrameBecomesOneShortExcerpt) {
  Map frame;
  frame.emplace_back(Value("type"), Value("command"));
  frame.emplace_back(Value("name"), Value(std::string(1 << 20, 'x')));
  const std::string full = literal(Value(frame));
  const std::string excerpt = literal_excerpt(Value(frame));
  // The frame is all ASCII, so its byte count equals its character count; without a limit argument
  // the cut falls at 200.
  EXPECT_EQ(excerpt, full.substr(0, 200) + "... (" + std::to_string(full.size()) + " characters)");
  EXPECT_TRUE(excerpt.starts_with("{'type': 'command', 'name': 'xxx"));
  // A short frame is its literal form.
  const Value small(Map{{Value("type"), Value("command")}, {Value("command_id"), Value(42)}});
  EXPECT_EQ(literal_excerpt(small), "{'type': 'command', 'command_id': 42}");
}

TEST(UtcTimestamp, FractionDroppedNeverRounded) {
  EXPECT_EQ(iso_utc(0.0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso_utc(1952137629.999), "2031-11-11T04:27:09Z");
  // The fraction is floored, not truncated toward zero: -0.5 lands in the last second before the
  // epoch.
  EXPECT_EQ(iso_utc(-0.5), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso_utc(951782400.0), "2000-02-29T00:00:00Z");
}

TEST(UtcTimestamp, CalendarTimes) {
  // Without a zone: written unchanged, as UTC.
  EXPECT_EQ(iso_utc(DateTime{{2031, 5, 19}, 4, 7, 9, 999999, std::nullopt}), "2031-05-19T04:07:09Z");
  // With a zone: converted to UTC, across a day and a leap day.
  EXPECT_EQ(iso_utc(DateTime{{2024, 3, 1}, 1, 30, 0, 0, 120}), "2024-02-29T23:30:00Z");
  // A negative offset is added back: -150 minutes moves 22:00 forward by two and a half hours into
  // the next year.
  EXPECT_EQ(iso_utc(DateTime{{2023, 12, 31}, 22, 0, 0, 0, -150}), "2024-01-01T00:30:00Z");
}

}  // namespace
}  // namespace dorvane

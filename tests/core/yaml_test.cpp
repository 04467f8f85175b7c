#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/literal.h"
#include "core/yaml.h"

namespace dorvane {
namespace {

// Same kind and same value all the way down, members in the same order
// (Value's own == treats true, 1 and 1.0 as equal and ignores order).
bool identical(const Value& a, const Value& b) {
  using K = Value::Kind;
  // Kinds are compared first, so true, 1 and 1.0 differ here even though Value's == treats them as
  // equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case K::Real:
      // NaN never equals itself, so two NaNs count as identical. The signbit check separates 0.0
      // from -0.0, which == alone treats as equal, so the "-0.0" case really checks the sign.
      if (std::isnan(a.as_real())) return std::isnan(b.as_real());
      return a.as_real() == b.as_real() && std::signbit(a.as_real()) == std::signbit(b.as_real());
    case K::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      // Elements are compared by position, so a list with the same items in another order is not
      // identical.
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i], y[i])) return false;
      }
      return true;
    }
    case K::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      // Members are compared pair by pair in order, which is what lets the repeated-key and merge
      // tests check where each member lands.
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!identical(x[i].first, y[i].first) || !identical(x[i].second, y[i].second)) return false;
      }
      return true;
    }
    // A set's items are wrapped in a List Value, so their order is checked too: "!!set {a, b, a}"
    // must give exactly a, b.
    case K::Set: return identical(Value(a.as_set().items), Value(b.as_set().items));
    // Null, bool, int, BigInt, text, bytes and timestamps need no stricter test than Value's ==.
    default: return a == b;
  }
}

// The type name keeps the text "12" and the integer 12 apart in failure output, where their
// literals alone could look alike.
std::string shown(const Value& v) { return std::string(type_name(v)) + " " + literal(v); }

// The value of `v` in the one-member mapping "v: {scalar}".
Value value_of(const std::string& scalar) {
  // The empty scalar gives "v: \n", which the first table expects to load as null.
  const Value document = parse_yaml("v: " + scalar + "\n");
  return *document.find("v");
}

// The details text of the YamlError that `text` raises.
std::string fault_of(std::string_view text) {
  try {
    // Returning a string instead of throwing makes EXPECT_EQ fail with the value that loaded in
    // place of the expected message.
    const Value v = parse_yaml(text);
    return "no fault, got " + literal(v);
  } catch (const YamlError& e) {
    return e.what();
  }
}

// Members keep the order they are listed in, since identical compares maps by position.
Map members(std::initializer_list<std::pair<Value, Value>> list) { return Map(list); }

// In the cases, offset is in minutes east of UTC ("-05:30" is -330) and nullopt when no zone is
// written. micro is in microseconds: ".5" gives 500000, and ".1234567" is cut to 123456.
DateTime at_time(Date date, int h, int m, int s, int micro, std::optional<int> offset) {
  return DateTime{date, h, m, s, micro, offset};
}

struct Case {
  std::string text;
  Value expected;
};

// ---------------------------------------------------------------------------

TEST(YamlPlainScalars, TypedByHowTheyAreWritten) {
  // The most negative int64 cannot be written as a literal, so it is taken from numeric_limits.
  const std::int64_t min64 = std::numeric_limits<std::int64_t>::min();
  const double inf = std::numeric_limits<double>::infinity();
  // Worked examples from the table: a leading 0 is octal ("010" is 8); base 60 multiplies each
  // earlier field by 60 ("190:20:30" is 190*3600+20*60+30 = 685230); underscores are dropped
  // anywhere ("1__0_" is 10). Values past int64 become BigInt, so "01000000000000000000000" (8^21
  // = 2^63) is BigInt. A real needs a dot, and a signed exponent ("1e3" and "1.5e3" stay text). A
  // base 60 field must be below 60 ("1:60"), and "08" is not octal, so both stay text.
  const std::vector<Case> cases = {
      // null
      {"~", Value()}, {"null", Value()}, {"Null", Value()}, {"NULL", Value()}, {"", Value()},
      // booleans
      {"true", true}, {"True", true}, {"TRUE", true}, {"yes", true}, {"Yes", true}, {"YES", true},
      {"on", true}, {"On", true}, {"ON", true},
      {"false", false}, {"False", false}, {"FALSE", false}, {"no", false}, {"No", false}, {"NO", false},
      {"off", false}, {"Off", false}, {"OFF", false},
      // integers: decimal, sign, underscores, octal, hexadecimal, binary, base 60
      {"0", 0}, {"-0", 0}, {"+12", 12}, {"-17", -17}, {"1_000", 1000}, {"1__0_", 10},
      {"010", 8}, {"0_", 0}, {"-017", -15}, {"0o17x", "0o17x"},
      {"0x1F", 31}, {"0x1f", 31}, {"-0xff", -255}, {"0x_0A", 10},
      {"0b101", 5}, {"-0b11", -3}, {"0b1_0", 2},
      {"1:30", 90}, {"-1:30:00", -5400}, {"190:20:30", 685230}, {"1_0:5", 605},
      {"9223372036854775807", std::int64_t{9223372036854775807}}, {"-9223372036854775808", min64},
      {"9223372036854775808", BigInt{"9223372036854775808"}},
      {"-12345678901234567890", BigInt{"-12345678901234567890"}},
      {"0x_FFFF_FFFF_FFFF_FFFF_FF", BigInt{"4722366482869645213695"}},
      {"0b1" + std::string(64, '0'), BigInt{"18446744073709551616"}},
      {"01000000000000000000000", BigInt{"9223372036854775808"}},
      // reals
      {"2.", 2.0}, {"2.5", 2.5}, {"-2.5", -2.5}, {"+2.5", 2.5}, {"2.5e+3", 2500.0}, {"1.5E-2", 0.015},
      {".5", 0.5}, {".5e+1", 5.0}, {"1_000.5", 1000.5}, {"1:30.5", 90.5}, {"-1:30.5", -90.5},
      {"190:20:30.15", 685230.15}, {"0.", 0.0}, {"-0.0", -0.0},
      {".inf", inf}, {".Inf", inf}, {".INF", inf}, {"-.inf", -inf}, {"+.INF", inf},
      // timestamps
      {"2024-01-31", Date{2024, 1, 31}}, {"2024-02-29", Date{2024, 2, 29}},
      {"2024-01-31 10:00:00", at_time({2024, 1, 31}, 10, 0, 0, 0, std::nullopt)},
      {"2024-01-31T10:00:00.5Z", at_time({2024, 1, 31}, 10, 0, 0, 500000, 0)},
      {"2024-01-31t10:00:00.1234567 +05", at_time({2024, 1, 31}, 10, 0, 0, 123456, 300)},
      {"2024-01-31 10:00:00 -05:30", at_time({2024, 1, 31}, 10, 0, 0, 0, -330)},
      {"2001-12-14 21:59:43.10 -5", at_time({2001, 12, 14}, 21, 59, 43, 100000, -300)},
      {"2024-1-5 1:02:03-05:30", at_time({2024, 1, 5}, 1, 2, 3, 0, -330)},
      {"2024-01-31 10:00:00.", at_time({2024, 1, 31}, 10, 0, 0, 0, std::nullopt)},
      // text
      {"y", "y"}, {"n", "n"}, {"1e3", "1e3"}, {"1.0e3", "1.0e3"}, {"08", "08"}, {"0o17", "0o17"},
      {"-.5", "-.5"}, {"+.5", "+.5"}, {"1:60", "1:60"}, {"0x", "0x"}, {"0b2", "0b2"}, {"yES", "yES"},
      {"nULL", "nULL"}, {".NaN_", ".NaN_"}, {"2024-1-5", "2024-1-5"}, {"2024-01-31 10:00", "2024-01-31 10:00"},
      {"1.5e3", "1.5e3"}, {"12 apples", "12 apples"}, {"==", "=="}, {"<<<", "<<<"},
  };
  // Structured bindings copy each case's text and expected value out of the table for the
  // comparison.
  for (const auto& [text, expected] : cases) {
    const Value got = value_of(text);
    EXPECT_TRUE(identical(got, expected)) << "'" << text << "' gave " << shown(got) << ", want " << shown(expected);
  }
}

// The kind and isnan are checked directly, not against an expected Value.
TEST(YamlPlainScalars, NotANumberInEachSpelling) {
  for (const char* text : {".nan", ".NaN", ".NAN"}) {
    const Value got = value_of(text);
    ASSERT_TRUE(got.is_real()) << text;
    EXPECT_TRUE(std::isnan(got.as_real())) << text;
  }
}

TEST(YamlPlainScalars, QuotedAndBlockScalarsAreAlwaysText) {
  // Quoted and block scalars are never resolved to other kinds. The literal block "|" keeps its
  // final newline ("12\n"), while the folded ">-" strips it.
  const Value doc = parse_yaml(
      "a: 'yes'\n"
      "b: \"12\"\n"
      "c: '~'\n"
      "d: |\n  12\n"
      "e: >-\n  2024-01-31\n"
      "f: ''\n");
  const Value expected = members({{"a", "yes"}, {"b", "12"}, {"c", "~"}, {"d", "12\n"}, {"e", "2024-01-31"}, {"f", ""}});
  EXPECT_TRUE(identical(doc, expected)) << literal(doc);
}

TEST(YamlPlainScalars, TextThatCannotBeConvertedIsAFault) {
  // Text that matches a number or timestamp pattern but cannot be converted is a fault, not text.
  // "0b_" has a prefix but no digits, 2023 has no February 29, and 4301 digits is one more than
  // the 4300-digit limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"0b_", "invalid integer '0b_' at line 1, column 4"},
      {"-0x_", "invalid integer '-0x_' at line 1, column 4"},
      {"._", "invalid float '._' at line 1, column 4"},
      {"2024-02-30", "invalid timestamp '2024-02-30' (day is out of range for month) at line 1, column 4"},
      {"2023-02-29", "invalid timestamp '2023-02-29' (day is out of range for month) at line 1, column 4"},
      {"2024-13-01", "invalid timestamp '2024-13-01' (month must be in 1..12) at line 1, column 4"},
      {"0000-01-01", "invalid timestamp '0000-01-01' (year 0 is out of range) at line 1, column 4"},
      {"2024-01-31 24:00:00", "invalid timestamp '2024-01-31 24:00:00' (hour must be in 0..23) at line 1, column 4"},
      {"2024-01-31 10:00:60", "invalid timestamp '2024-01-31 10:00:60' (second must be in 0..59) at line 1, column 4"},
      {"2024-01-31 10:00:00+24",
       "invalid timestamp '2024-01-31 10:00:00+24' (the zone offset must be less than 24 hours) at line 1, column 4"},
      {std::string(4301, '7'), "invalid integer '" + std::string(4301, '7') +
                                   "' (more than 4300 digits) at line 1, column 4"},
  };
  // The cases carry no prefix, so "v: " is added here to put each value at column 4.
  for (const auto& [text, message] : cases) EXPECT_EQ(fault_of("v: " + text), message) << text;
}

TEST(YamlPlainScalars, LongIntegersUpToTheDigitLimit) {
  // "9" followed by 4299 zeros is exactly 4300 digits, the longest integer accepted, and a BigInt
  // keeps its decimal digits as text. Thirty-two hex f's is 2^128 - 1.
  const std::string digits = "9" + std::string(4299, '0');
  const Value got = value_of(digits);
  ASSERT_EQ(got.kind(), Value::Kind::BigInt);
  EXPECT_EQ(got.as_big_int().digits, digits);
  const Value hex = value_of("0x" + std::string(32, 'f'));
  EXPECT_TRUE(identical(hex, BigInt{"340282366920938463463374607431768211455"})) << shown(hex);
}

// ---------------------------------------------------------------------------

TEST(YamlTags, StandardTagsConstructTheirKind) {
  // An explicit tag converts text that plain typing would leave alone: "!!int '0x10'" gives 16,
  // and "!!float 1e3" needs no dot or sign. Floats past the double range saturate, to infinity or
  // to zero with the sign kept ("-1e-400" gives -0.0). "!!null" ignores its content. "!!set" drops
  // repeated items and keeps the first order. "!!omap" and "!!pairs" become lists of two-item
  // lists, and pairs keep repeated keys. The non-specific "!" makes a scalar text and leaves
  // collections as they are.
  const std::vector<Case> cases = {
      {"!!int \"12\"", 12},
      {"!!int '0x10'", 16},
      {"!!int '-1_000'", -1000},
      {"!<tag:yaml.org,2002:int> '1:30'", 90},
      {"!!float \"1e3\"", 1000.0},
      {"!!float '2'", 2.0},
      {"!!float '-1:30'", -90.0},
      {"!!float 1e400", std::numeric_limits<double>::infinity()},
      // Exponents at the edge of the integer range saturate like any other
      // value outside the double range.
      {"!!float 1.0e+9223372036854775807", std::numeric_limits<double>::infinity()},
      {"!!float 0.001e-9223372036854775807", 0.0},
      {"!!float 1e99999999999999999999999", std::numeric_limits<double>::infinity()},
      {"!!float -0.0000e-9223372036854775808", -0.0},
      {"!!float 1000e-9223372036854775807", 0.0},
      {"1.0e+9223372036854775807", std::numeric_limits<double>::infinity()},
      {"!!float -1e-400", -0.0},
      {"!!float 5e-324", 5e-324},
      {"!!str 12", "12"},
      {"!!str", ""},
      {"!!str yes", "yes"},
      {"!!null x", Value()},
      {"!!null ''", Value()},
      {"!!bool 'Yes'", true},
      {"!!bool OFF", false},
      {"!!timestamp '2024-1-5'", Date{2024, 1, 5}},
      {"!!timestamp 2024-01-31T10:00:00Z", at_time({2024, 1, 31}, 10, 0, 0, 0, 0)},
      {"!!binary aGVsbG8=", Bytes{"hello"}},
      {"!!binary |\n  aGVs\n  bG8gd29y\n  bGQ=\n", Bytes{"hello world"}},
      {"!!binary ''", Bytes{""}},
      {"!!seq [1, a]", List{1, "a"}},
      {"!!map {a: 1}", members({{"a", 1}})},
      {"!!set {a, b, a}", Set{List{"a", "b"}}},
      {"!!set {}", Set{}},
      {"!!omap [{a: 1}, {b: 2}]", List{List{"a", 1}, List{"b", 2}}},
      {"!!pairs [{a: 1}, {a: 2}]", List{List{"a", 1}, List{"a", 2}}},
      {"! 12", "12"},
      {"! [1]", List{1}},
      {"! {a: 1}", members({{"a", 1}})},
  };
  // Each tagged node sits where value_of puts any scalar, as the value of v.
  for (const auto& [text, expected] : cases) {
    const Value got = value_of(text);
    EXPECT_TRUE(identical(got, expected)) << "'" << text << "' gave " << shown(got) << ", want " << shown(expected);
  }
}

TEST(YamlTags, WrongNodeKindOrUnknownTagIsAFault) {
  // A scalar tag on a collection, or a collection tag on the wrong node, reports the kind it
  // found. "!!set" needs a mapping. In the omap case, column 12 is the inner "[" that should have
  // been a one-member mapping. Tags with no constructor, including python/tuple and merge, are
  // reported with "!!" expanded to the full tag:yaml.org,2002: form, while the local "!foo" is
  // kept as written.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"v: !!bool \"maybe\"", "invalid boolean 'maybe' at line 1, column 4"},
      {"v: !!int abc", "invalid integer 'abc' at line 1, column 4"},
      {"v: !!int ''", "invalid integer '' at line 1, column 4"},
      {"v: !!float 1e", "invalid float '1e' at line 1, column 4"},
      {"v: !!float 0x10", "invalid float '0x10' at line 1, column 4"},
      {"v: !!timestamp yesterday", "invalid timestamp 'yesterday' at line 1, column 4"},
      {"v: !!binary 'a$b='", "invalid base64 data 'a$b=' (not base64 data) at line 1, column 4"},
      {"v: !!binary abc", "invalid base64 data 'abc' (incorrect padding) at line 1, column 4"},
      {"v: !!str {a: 1}", "expected a scalar node, but found mapping at line 1, column 4"},
      {"v: !!int [1]", "expected a scalar node, but found sequence at line 1, column 4"},
      {"v: !!map x", "expected a mapping node, but found scalar at line 1, column 4"},
      {"v: !!seq {a: 1}", "expected a sequence node, but found mapping at line 1, column 4"},
      {"v: !!set [a]", "expected a mapping node, but found sequence at line 1, column 4"},
      {"v: !!omap x", "expected a sequence node, but found scalar at line 1, column 4"},
      {"v: !!omap [[a]]",
       "while constructing an ordered map at line 1, column 4: expected a mapping of length 1, but found sequence at "
       "line 1, column 12"},
      {"v: !!pairs [{a: 1, b: 2}]",
       "while constructing pairs at line 1, column 4: expected a single mapping item, but found 2 items at line 1, "
       "column 13"},
      {"v: !foo x", "could not determine a constructor for the tag '!foo' at line 1, column 4"},
      {"v: !foo [x]", "could not determine a constructor for the tag '!foo' at line 1, column 4"},
      {"v: !!python/tuple [1]",
       "could not determine a constructor for the tag 'tag:yaml.org,2002:python/tuple' at line 1, column 4"},
      {"v: !<tag:yaml.org,2002:x> y", "could not determine a constructor for the tag 'tag:yaml.org,2002:x' at line 1, column 4"},
      {"v: !!merge x", "could not determine a constructor for the tag 'tag:yaml.org,2002:merge' at line 1, column 4"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(fault_of(text), message) << text;
}

// ---------------------------------------------------------------------------

TEST(YamlAnchors, AliasGivesACopyOfTheAnchoredValue) {
  // Each alias gets its own copy of the anchored value, so "uses" holds the map twice and the
  // nested {k: v} inside the list copy.
  const Value doc = parse_yaml(
      "scalar: &s 5\n"
      "list: &l [1, {k: v}]\n"
      "map: &m {a: *s}\n"
      "uses: [*s, *l, *m, *m]\n");
  const Value map = members({{"a", 5}});
  const Value list = List{1, members({{"k", "v"}})};
  EXPECT_TRUE(identical(*doc.find("map"), map)) << literal(doc);
  EXPECT_TRUE(identical(*doc.find("uses"), List{5, list, map, map})) << literal(doc);
}

TEST(YamlAnchors, UndefinedRecursiveAndDuplicateAnchorsAreFaults) {
  // An alias must follow its anchor in the text, so "*later" before "&later" counts as undefined.
  // An alias inside its own anchored node is recursive: in "a: &a [1, *a]" the "*" is at column
  // 11. A repeated anchor name reports both places it was defined.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: 1\nb: *nope\n", "found undefined alias 'nope' at line 2, column 4"},
      {"a: *later\nb: &later 1\n", "found undefined alias 'later' at line 1, column 4"},
      {"a: &a [1, *a]\n", "found recursive alias 'a' at line 1, column 11"},
      {"a: &a {b: {c: *a}}\n", "found recursive alias 'a' at line 1, column 15"},
      {"a: &x 1\nb: &x 2\n", "found duplicate anchor 'x'; first occurrence at line 1, column 4: second occurrence at line 2, column 4"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(fault_of(text), message) << text;
}

// Ten levels of ten aliases each would expand to 10^10 nodes.
TEST(YamlAnchors, AliasExpansionIsBounded) {
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 10; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) bomb += (j ? ", *a" : "*a") + std::to_string(i - 1);
    bomb += "]\n";
  }
  EXPECT_EQ(fault_of(bomb), "anchors and aliases copy more than 1000000 nodes or 67108864 bytes at line 6, column 40");

  // One large text copied many times is bounded by its bytes.
  std::string wide = "a: &big '" + std::string(1 << 20, 'x') + "'\nb: [";
  for (int j = 0; j < 100; ++j) wide += (j ? ", *big" : "*big");
  wide += "]\n";
  // Only the 34-character start of the message is compared, leaving out the position and figures.
  EXPECT_EQ(fault_of(wide).substr(0, 34), "anchors and aliases copy more than");

  // Nested anchors each keep a copy of everything inside them.
  std::string nested;
  // A hundred anchors nest around one 1 MiB text, with no alias at all, and still pass the byte
  // bound. Each anchor's kept copy counts toward it.
  for (int i = 0; i < 100; ++i) nested += "&n" + std::to_string(i) + " [";
  nested += "'" + std::string(1 << 20, 'x') + "'" + std::string(100, ']') + "\n";
  EXPECT_EQ(fault_of(nested).substr(0, 34), "anchors and aliases copy more than");
}

TEST(YamlAnchors, ReuseWithinTheBoundLoads) {
  // With five levels, a4 expands to 10^5 leaves and about 111111 lists, well under the
  // 1000000-node bound.
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 5; ++i) {
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) text += (j ? ", *a" : "*a") + std::to_string(i - 1);
    text += "]\n";
  }
  const Value doc = parse_yaml(text);
  std::size_t leaves = 0;
  // The four loops walk a4, then the a3, a2 and a1 copies, then each a0 list, and count the "x"
  // leaves: 10^5 in all.
  for (const Value& l3 : doc.find("a4")->as_list()) {
    for (const Value& l2 : l3.as_list()) {
      for (const Value& l1 : l2.as_list()) {
        for (const Value& l0 : l1.as_list()) {
          for (const Value& leaf : l0.as_list()) leaves += leaf == Value("x") ? 1 : 0;
        }
      }
    }
  }
  EXPECT_EQ(leaves, 100000u);
}

// ---------------------------------------------------------------------------

TEST(YamlMergeKeys, MergedMembersComeFirstAndOwnMembersOverride) {
  // The merged members are placed first, in the order of the merged mapping. The own y: 9 replaces
  // the merged value in place even though it is written before "<<", and z follows.
  const Value doc = parse_yaml(
      "base: &b {x: 1, y: 2}\n"
      "m:\n"
      "  y: 9\n"
      "  <<: *b\n"
      "  z: 3\n");
  EXPECT_TRUE(identical(*doc.find("m"), members({{"x", 1}, {"y", 9}, {"z", 3}}))) << literal(doc);
}

TEST(YamlMergeKeys, EarlierMappingsInAListTakePrecedence) {
  // "k" comes from the first mapping in the list. The order k, only_b, only_a matches applying *b
  // and then letting *a override k in place and add only_a.
  const Value doc = parse_yaml(
      "a: &a {k: from_a, only_a: 1}\n"
      "b: &b {k: from_b, only_b: 2}\n"
      "m: {<<: [*a, *b], own: 3}\n");
  EXPECT_TRUE(identical(*doc.find("m"), members({{"k", "from_a"}, {"only_b", 2}, {"only_a", 1}, {"own", 3}})))
      << literal(doc);
}

TEST(YamlMergeKeys, NestedMergesApplyFirst) {
  // b's own merge is resolved first, giving {x: 1, y: 2}. c then merges [*b, {w: 0}], and w comes
  // first, just as only_b did in the test above. d shows that an inline mapping can be merged
  // directly.
  const Value doc = parse_yaml(
      "a: &a {x: 1, y: 1}\n"
      "b: &b {<<: *a, y: 2}\n"
      "c: {<<: [*b, {w: 0}], z: 3}\n"
      "d: {<<: {inline: true}}\n");
  EXPECT_TRUE(identical(*doc.find("c"), members({{"w", 0}, {"x", 1}, {"y", 2}, {"z", 3}}))) << literal(doc);
  EXPECT_TRUE(identical(*doc.find("d"), members({{"inline", true}}))) << literal(doc);
}

TEST(YamlMergeKeys, OnlyAPlainMergeKeyMerges) {
  // The quoted "<<" stays an ordinary key, and "=" is accepted as a key. The "!!merge"-tagged key
  // does merge: {b: 3} comes first in the result.
  const Value doc = parse_yaml(
      "\"<<\": {a: 1}\n"
      "=: 2\n"
      "!!merge x: {b: 3}\n");
  EXPECT_TRUE(identical(doc, members({{"b", 3}, {"<<", members({{"a", 1}})}, {"=", 2}}))) << literal(doc);
}

TEST(YamlMergeKeys, MisplacedMergeAndValueScalarsAreFaults) {
  // A merge value must be a mapping or a list of mappings, and the fault names the position of the
  // bad item (column 5 in "<<: 1"). A plain "<<" or "=" used as a value or list item resolves to
  // the merge or value tag, and neither has a constructor.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"<<: 1\n",
       "while constructing a mapping at line 1, column 1: expected a mapping or list of mappings for merging, but found "
       "scalar at line 1, column 5"},
      {"a: {<<: [{b: 1}, 2]}\n",
       "while constructing a mapping at line 1, column 4: expected a mapping for merging, but found scalar at line 1, "
       "column 9"},
      {"a: <<\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:merge' at line 1, column 4"},
      {"- <<\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:merge' at line 1, column 3"},
      {"<<\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:merge' at line 1, column 1"},
      {"a: =\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:value' at line 1, column 4"},
      {"[=]\n", "could not determine a constructor for the tag 'tag:yaml.org,2002:value' at line 1, column 2"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(fault_of(text), message) << text;
}

// ---------------------------------------------------------------------------

TEST(YamlMappings, RepeatedKeyKeepsItsFirstPlaceAndTakesTheLastValue) {
  // The key a keeps the first position and takes the last value, 3.
  const Value doc = parse_yaml("a: 1\nb: 2\na: 3\n");
  EXPECT_TRUE(identical(doc, members({{"a", 3}, {"b", 2}}))) << literal(doc);
}

TEST(YamlMappings, KeysCompareAsDictionaryKeys) {
  // 1, 1.0 and true are one key, and so are 0, false and -0.0, while the text "1" is a separate
  // key. The first spelling keeps the place and the last value wins: 1 gets c and 0 gets g.
  const Value doc = parse_yaml("1: a\n1.0: b\ntrue: c\n\"1\": d\n0: e\nfalse: f\n-0.0: g\n");
  EXPECT_TRUE(identical(doc, members({{1, "c"}, {"1", "d"}, {0, "g"}}))) << literal(doc);
}

// Enough members that lookups go through the hash index, with repeats
// spread over the whole mapping.
TEST(YamlMappings, LongMappingWithRepeatedKeys) {
  // The first loop writes 20000 distinct keys. Every seventh is written again with "again", and
  // the integer keys 0, 1000, ..., 19000 add 20 new members at the end, giving 20020 members. The
  // last is 19000.
  constexpr int KEYS = 20000;
  std::string text;
  for (int i = 0; i < KEYS; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  for (int i = 0; i < KEYS; i += 7) text += "k" + std::to_string(i) + ": again\n";
  for (int i = 0; i < KEYS; i += 1000) text += std::to_string(i) + ": number\n";
  const Value doc = parse_yaml(text);
  const Map& map = doc.as_map();
  ASSERT_EQ(map.size(), static_cast<std::size_t>(KEYS + KEYS / 1000));
  for (int i = 0; i < KEYS; ++i) {
    const auto& [key, value] = map[static_cast<std::size_t>(i)];
    ASSERT_TRUE(identical(key, Value("k" + std::to_string(i)))) << shown(key);
    const Value expected = i % 7 == 0 ? Value("again") : Value(i);
    ASSERT_TRUE(identical(value, expected)) << i << ": " << shown(value);
  }
  EXPECT_TRUE(identical(map.back().first, Value(KEYS - 1000)));
}

TEST(YamlMappings, CollectionKeysAreFaults) {
  // A list, mapping or set used as a key is a fault. The message names the enclosing mapping
  // first: in the last case the inner {[1]: 2} starts at column 8 and its key at column 9.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"? [1]\n: 2\n", "while constructing a mapping at line 1, column 1: found unhashable key at line 1, column 3"},
      {"a: b\n{c: 1}: 2\n", "while constructing a mapping at line 1, column 1: found unhashable key at line 2, column 1"},
      {"? !!set {a}\n: 1\n", "while constructing a mapping at line 1, column 1: found unhashable key at line 1, column 3"},
      {"a: [x, {[1]: 2}]\n", "while constructing a mapping at line 1, column 8: found unhashable key at line 1, column 9"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(fault_of(text), message) << text;
}

// ---------------------------------------------------------------------------

TEST(YamlDocuments, EmptyOrNullDocumentsGiveNull) {
  // An empty stream, whitespace, comments only, a bare "---" and an explicit null all load as
  // null.
  for (const char* text : {"", "\n\n  \n", "# only a comment\n", "---\n", "~\n", "--- ~\n...\n", "null", "# c\n---\n# d\n"}) {
    EXPECT_TRUE(parse_yaml(text).is_null()) << text;
  }
}

TEST(YamlDocuments, ByteOrderMarkAndDocumentMarkersAreAccepted) {
  // A leading UTF-8 byte order mark is skipped, and a %YAML directive with "---" and "..." markers
  // loads as plain content.
  EXPECT_TRUE(identical(parse_yaml("\xEF\xBB\xBF" "a: 1\n"), members({{"a", 1}})));
  EXPECT_TRUE(identical(parse_yaml("%YAML 1.1\n---\na: 1\n...\n"), members({{"a", 1}})));
}

TEST(YamlDocuments, SecondDocumentIsAFault) {
  // A stream with two documents is refused even when both are scalars ("--- 1\n--- 2").
  EXPECT_EQ(fault_of("a: 1\n---\nb: 2\n"),
            "expected a single document in the stream at line 1, column 1: but found another document at line 2, column 1");
  EXPECT_EQ(fault_of("--- 1\n--- 2\n"),
            "expected a single document in the stream at line 1, column 1: but found another document at line 2, column 1");
}

TEST(YamlDocuments, SyntaxFaultsCarryLibyamlTextWithLineAndColumn) {
  // The scanner's and parser's messages pass through with positions. Control characters and
  // invalid UTF-8 are rejected before any value is built.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a: 1\nb:\n  c: 1\n d: 2\n",
       "while parsing a block mapping at line 1, column 1: did not find expected key at line 4, column 2"},
      {"a: 1\n  b: 2\n", "mapping values are not allowed in this context at line 2, column 4"},
      {"a: [1, 2\n", "while parsing a flow sequence at line 1, column 4: did not find expected ',' or ']' at line 2, column 1"},
      {"a: \"x\n", "while scanning a quoted scalar at line 1, column 4: found unexpected end of stream at line 2, column 1"},
      {"a: 1\nb: x\x07y\n", "control characters are not allowed #x0007 at line 2, column 5"},
      {"a: 1\nb: \xFF\n", "invalid leading UTF-8 octet #x00ff at line 2, column 4"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(fault_of(text), message) << text;
}

// Syntax faults and a second document are found before any value is built,
// so they are reported in place of an earlier fault in a value.
TEST(YamlDocuments, SyntaxFaultsTakePrecedenceOverValueFaults) {
  EXPECT_EQ(fault_of("a: !foo 1\nb: [\n"),
            "while parsing a flow node at line 3, column 1: did not find expected node content at line 3, column 1");
  EXPECT_EQ(fault_of("a: !foo 1\n---\nb: 1\n"),
            "expected a single document in the stream at line 1, column 1: but found another document at line 2, column 1");
  EXPECT_EQ(fault_of("a: !foo 1\nb: [1]\n"), "could not determine a constructor for the tag '!foo' at line 1, column 4");
}

// ---------------------------------------------------------------------------

std::string nested_flow(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(YamlLimits, NestingUpTo512LevelsLoads) {
  // The loop descends through first elements until the innermost empty list, counting 512 lists.
  // With 513 the fault points at the 513th "[".
  const Value doc = parse_yaml(nested_flow(512));
  int levels = 0;
  for (const Value* v = &doc; v->is_list(); v = &v->as_list()[0]) {
    ++levels;
    if (v->as_list().empty()) break;
  }
  EXPECT_EQ(levels, 512);
  EXPECT_EQ(fault_of(nested_flow(513)), "nesting deeper than 512 levels at line 1, column 513");
}

TEST(YamlLimits, TenThousandLevelsFailCleanly) {
  std::string block;
  // Deep block sequences ("- - ..."), flow sequences and flow mappings all reach the same
  // 512-level fault. Only the message start is compared, since the position differs between them.
  for (int i = 0; i < 10000; ++i) block += "- ";
  block += "x\n";
  std::string mappings;
  for (int i = 0; i < 10000; ++i) mappings += "{a: ";
  mappings += "1" + std::string(10000, '}');
  for (const std::string& text : {nested_flow(10000), block, mappings}) {
    EXPECT_EQ(fault_of(text).substr(0, 30), "nesting deeper than 512 levels");
  }
}

TEST(YamlLimits, AliasCannotNestBeyondTheLimit) {
  // Depth includes what an alias expands to: 300 written levels plus 300 inside *deep make 600.
  // The fault points at the "*", column 304, just after "b: " and 300 brackets.
  const std::string deep = "a: &deep " + nested_flow(300) + "\nb: " + std::string(300, '[') + "*deep" + std::string(300, ']') + "\n";
  EXPECT_EQ(fault_of(deep), "nesting deeper than 512 levels at line 2, column 304");
}

TEST(YamlLimits, FiftyMegabyteFileLoads) {
  const std::string line(99, 'x');
  // Each line is two spaces of indent, 99 x's and a newline, 102 bytes, so 52428800 / 102 gives
  // 514007 lines, about 50 MiB.
  constexpr std::size_t LINES = 50 * 1024 * 1024 / 102;
  std::string text = "text: |\n";
  text.reserve(LINES * 102 + 16);
  for (std::size_t i = 0; i < LINES; ++i) text.append("  ").append(line).append("\n");
  const Value doc = parse_yaml(text);
  const Value* loaded = doc.find("text");
  ASSERT_NE(loaded, nullptr);
  ASSERT_TRUE(loaded->is_str());
  // The literal block drops the two-space indent and keeps each newline, so every line adds 100
  // characters.
  EXPECT_EQ(loaded->as_str().size(), LINES * 100);
  // The first 101 characters are a full line, its newline and the next line's first x, which shows
  // the indent is gone.
  EXPECT_EQ(loaded->as_str().substr(0, 101), line + "\n" + "x");
}

}  // namespace
}  // namespace dorvane

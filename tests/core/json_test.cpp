/*
 * Exercises the JSON writer (`to_json`, `append_json`), the tree reader (`parse_json`) and the
 * event reader (`read_json`) against exact expected text, error messages and offsets.
 * `write_error` and `read_error` turn a thrown `JsonWriteError` or `JsonReadError` into its
 * message, so a fault can be compared as a string. Writer tests fix escaping to pure ASCII, number
 * forms, member order and which values and keys are refused. Reader tests fix how each number is
 * classified as Int, BigInt or Real, how repeated members and surrogates are handled, and the
 * nesting limit. Round-trip tests check that writer output reads back to an equal value with the
 * same kinds.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/json.h"

namespace dorvane {
namespace {

using namespace std::string_literals;

// Shared by the writer and reader cases that expect "Infinity" and "-Infinity".
constexpr double INF = std::numeric_limits<double>::infinity();

// Returns the writer's message, or "(no error)" if nothing was thrown, so a missing refusal shows
// up as a failed string comparison.
std::string write_error(const Value& value) {
  try {
    to_json(value);
  } catch (const JsonWriteError& e) {
    return e.what();
  }
  return "(no error)";
}

// Same as `write_error`, for the reader: the message carries the reason and the byte offset of the
// fault.
std::string read_error(std::string_view text) {
  try {
    parse_json(text);
  } catch (const JsonReadError& e) {
    return e.what();
  }
  return "(no error)";
}

// Builds `depth` opening brackets then `depth` closing ones, e.g. depth 2 gives "[[]]", nested
// exactly `depth` levels deep.
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonWrite, TextIsEscapedToPureAscii) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"a/b", R"("a/b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"nul\0here"s, R"("nul\u0000here")"},
      {"\x7f", R"("\u007f")"},
      {"\xc2\x80", R"("\u0080")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xe2\x82\xac", R"("\u20ac")"},
      {"\xef\xbf\xbf", R"("\uffff")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"\xf0\x90\x80\x80", R"("\ud800\udc00")"},
      {"\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      {"x\xc3\xa9y\xf0\x9f\x98\x80z", R"("x\u00e9y\ud83d\ude00z")"},
  };
  for (const auto& [text, json] : cases) EXPECT_EQ(to_json(Value(text)), json) << json;
}

TEST(JsonWrite, InvalidUtf8IsRefused) {
  const std::pair<std::string, std::string> cases[] = {
      {"ab\xff", "byte 0xff at offset 2"},
      {"\x80", "byte 0x80 at offset 0"},                // continuation without a lead byte
      {"\xc3", "byte 0xc3 at offset 0"},                // truncated sequence
      {"\xc3(", "byte 0xc3 at offset 0"},               // bad continuation
      {"\xc0\xaf", "byte 0xc0 at offset 0"},            // overlong '/'
      {"\xe0\x80\xaf", "byte 0xe0 at offset 0"},        // overlong, three bytes
      {"\xed\xa0\x80", "byte 0xed at offset 0"},        // surrogate U+D800
      {"\xf4\x90\x80\x80", "byte 0xf4 at offset 0"},    // above U+10FFFF
  };
  for (const auto& [text, where] : cases) {
    // The message names the first byte of the bad sequence and its byte offset within the text,
    // e.g. "ab\xff" gives 0xff at offset 2.
    EXPECT_EQ(write_error(Value(text)), "text is not valid UTF-8 (" + where + ")") << where;
    // A map key is checked the same way and gives the same message; offsets count from the start
    // of the key's own text.
    EXPECT_EQ(write_error(Value(Map{{text, 1}})), "text is not valid UTF-8 (" + where + ")");
  }
}

TEST(JsonWrite, NumbersAndConstants) {
  const std::pair<Value, std::string> cases[] = {
      {Value(1), "1"},
      {Value(1.0), "1.0"},
      {Value(-42), "-42"},
      {Value(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Value(BigInt{"123456789012345678901234567890"}), "123456789012345678901234567890"},
      {Value(BigInt{"-99999999999999999999"}), "-99999999999999999999"},
      {Value(0.25), "0.25"},
      {Value(1e-05), "1e-05"},
      {Value(1e16), "1e+16"},
      {Value(-0.0), "-0.0"},
      {Value(std::nan("")), "NaN"},
      {Value(INF), "Infinity"},
      {Value(-INF), "-Infinity"},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(), "null"},
  };
  for (const auto& [value, json] : cases) {
    // A real always shows a fraction or an exponent, so 1.0 stays distinguishable from 1.
    // Non-finite reals are written as the bare words NaN, Infinity and -Infinity.
    EXPECT_EQ(to_json(value), json) << json;
    // Spacing only changes separators, so every scalar gives the same text in both styles.
    EXPECT_EQ(to_json(value, JsonStyle::Spaced), json) << json;
  }
}

TEST(JsonWrite, MembersKeepTheirOrderInBothStyles) {
  const Value value = Map{
      {"z", 1},
      {"a", List{1, "two", List{}, Map{}}},
      {"m", Map{{"y", true}, {"b", Value()}}},
  };
  // Members come out in insertion order ("z" before "a"), not sorted.
  EXPECT_EQ(to_json(value), R"({"z":1,"a":[1,"two",[],{}],"m":{"y":true,"b":null}})");
  // Spaced adds one space after each ':' and ','; empty containers stay "[]" and "{}".
  EXPECT_EQ(to_json(value, JsonStyle::Spaced),
            R"({"z": 1, "a": [1, "two", [], {}], "m": {"y": true, "b": null}})");
}

TEST(JsonWrite, ScalarKeysAreWrittenAsQuotedText) {
  const std::pair<Value, std::string> cases[] = {
      {Value(1), R"({"1":0})"},
      {Value(-7), R"({"-7":0})"},
      {Value(BigInt{"123456789012345678901"}), R"({"123456789012345678901":0})"},
      {Value(1.5), R"({"1.5":0})"},
      {Value(2.0), R"({"2.0":0})"},
      {Value(INF), R"({"Infinity":0})"},
      {Value(true), R"({"true":0})"},
      {Value(false), R"({"false":0})"},
      {Value(), R"({"null":0})"},
      {Value("caf\xc3\xa9"), R"({"caf\u00e9":0})"},
  };
  // A non-text key is written as its scalar JSON form and then quoted, so 2.0 keeps its ".0" and
  // infinity becomes "Infinity".
  for (const auto& [key, json] : cases) EXPECT_EQ(to_json(Value(Map{{key, 0}})), json) << json;
}

TEST(JsonWrite, ValuesAndKeysWithoutJsonFormAreRefused) {
  const std::pair<Value, std::string> cases[] = {
      {Value(Bytes{"abc"}), "Object of type bytes is not JSON serializable"},
      {Value(Date{2024, 5, 1}), "Object of type date is not JSON serializable"},
      {Value(DateTime{}), "Object of type datetime is not JSON serializable"},
      {Value(Set{{1, 2}}), "Object of type set is not JSON serializable"},
      // Deep inside a structure, after valid members.
      {Value(Map{{"ok", 1}, {"list", List{1, Map{{"b", Bytes{"x"}}}}}}),
       "Object of type bytes is not JSON serializable"},
      {Value(Map{{List{1}, 1}}), "keys must be str, int, float, bool or None, not list"},
      {Value(Map{{Map{}, 1}}), "keys must be str, int, float, bool or None, not dict"},
      {Value(Map{{Bytes{"k"}, 1}}), "keys must be str, int, float, bool or None, not bytes"},
      {Value(Map{{Date{}, 1}}), "keys must be str, int, float, bool or None, not date"},
  };
  // A bad value buried after valid members is still reported with its type name; a bad key is
  // reported with the key-type message instead.
  for (const auto& [value, message] : cases) EXPECT_EQ(write_error(value), message);
}

TEST(JsonWrite, AppendsToExistingText) {
  std::string out = "payload=";
  // `append_json` adds to the end of `out` and keeps the existing prefix.
  append_json(out, Value(List{1, 2.5}), JsonStyle::Spaced);
  EXPECT_EQ(out, "payload=[1, 2.5]");
}

// Each case: the text, the value it reads as, and the kind of that value
// (Value equality treats 1 and 1.0 as equal, so the kind is checked apart).
TEST(JsonRead, ScalarsKeepTheirKind) {
  using K = Value::Kind;
  // "-0" stays Int 0, while "1e2" is Real even though its value is whole. The int64 limits stay
  // Int, and one past the maximum becomes BigInt.
  const std::tuple<std::string, Value, K> cases[] = {
      {"1", Value(1), K::Int},
      {"1.0", Value(1.0), K::Real},
      {"-0", Value(0), K::Int},
      {"1e2", Value(100.0), K::Real},
      {"1E-5", Value(1e-05), K::Real},
      {"2.5e+3", Value(2500.0), K::Real},
      {"1e-400", Value(0.0), K::Real},  // underflows to zero
      {"0.1", Value(0.1), K::Real},
      {"9223372036854775807", Value(std::numeric_limits<std::int64_t>::max()), K::Int},
      {"-9223372036854775808", Value(std::numeric_limits<std::int64_t>::min()), K::Int},
      {"9223372036854775808", Value(BigInt{"9223372036854775808"}), K::BigInt},
      {"-123456789012345678901234567890", Value(BigInt{"-123456789012345678901234567890"}),
       K::BigInt},
      {"Infinity", Value(INF), K::Real},
      {"-Infinity", Value(-INF), K::Real},
      {"true", Value(true), K::Bool},
      {"false", Value(false), K::Bool},
      {"null", Value(), K::Null},
      {R"("a\"b\\c\/d")", Value("a\"b\\c/d"), K::Str},
      {R"("caf\u00e9")", Value("caf\xc3\xa9"), K::Str},
      {"\"caf\xc3\xa9\"", Value("caf\xc3\xa9"), K::Str},
      {R"("\ud83d\ude00")", Value("\xf0\x9f\x98\x80"), K::Str},
      {R"("a\u0000b")", Value("a\0b"s), K::Str},
      {" \t\r\n[1] \n", Value(List{1}), K::List},
  };
  for (const auto& [text, value, kind] : cases) {
    // Equality alone would accept 1 for 1.0, so the kind is compared as well.
    const Value read = parse_json(text);
    EXPECT_EQ(read, value) << text;
    EXPECT_EQ(read.kind(), kind) << text;
  }
  // NaN never equals itself, so it is checked with `isnan` rather than in the table.
  EXPECT_TRUE(std::isnan(parse_json("NaN").as_real()));
}

TEST(JsonRead, ObjectsKeepOrderAndTheLaterOfRepeatedMembers) {
  // "b" appears twice. It keeps the position of its first appearance and takes the value of its
  // last, so the map holds two members.
  const Value read = parse_json(R"({"b":1,"a":{"y":[true,null],"x":"t"},"b":3})");
  const Map& members = read.as_map();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].first.as_str(), "b");
  EXPECT_EQ(members[0].second.as_int(), 3);
  EXPECT_EQ(members[1].first.as_str(), "a");
  // The nested object keeps its own member order, as shown by writing it back.
  EXPECT_EQ(to_json(members[1].second), R"({"y":[true,null],"x":"t"})");
}

TEST(JsonRead, RepeatedMembersInALargeObject) {
  std::string text = "{";
  // Builds "k0" to "k39" with values 0 to 39. The tail then repeats k5 and k39 and adds one new
  // member, k40, for 41 members in all.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += R"("k5":"again","k39":"last","k40":40})";
  const Value read = parse_json(text);
  const Map& members = read.as_map();
  ASSERT_EQ(members.size(), 41u);
  for (int i = 0; i <= 40; ++i) EXPECT_EQ(members[i].first.as_str(), "k" + std::to_string(i));
  // The repeated members keep indices 5 and 39 but take the later string values.
  EXPECT_EQ(members[5].second.as_str(), "again");
  EXPECT_EQ(members[39].second.as_str(), "last");
  EXPECT_EQ(members[40].second.as_int(), 40);
}

TEST(JsonRead, FaultsCarryTheReasonAndOffset) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "The document is empty. (at offset 0)"},
      {"   ", "The document is empty. (at offset 3)"},
      {"?", "Invalid value. (at offset 0)"},
      {"not json", "Invalid value. (at offset 1)"},  // read as a broken "null"
      {"{}x", "The document root must not be followed by other values. (at offset 2)"},
      {"1 2", "The document root must not be followed by other values. (at offset 2)"},
      {"{}\0{}"s, "The document root must not be followed by other values. (at offset 2)"},
      {"[1,]", "Invalid value. (at offset 3)"},
      {R"({"a" 1})", "Missing a colon after a name of object member. (at offset 5)"},
      {R"({"a":1)", "Missing a comma or '}' after an object member. (at offset 6)"},
      {"\"open", "Missing a closing quotation mark in string. (at offset 5)"},
      {"[\"a\x01\"]", "Invalid escape character in string. (at offset 3)"},  // raw control
      {"[\"a\xff\"]", "Invalid UTF-8 byte sequence. (at offset 3)"},
      {"[\"\xed\xa0\x80\"]", "Invalid UTF-8 byte sequence. (at offset 2)"},  // a surrogate
      {"[\"\xc0\xaf\"]", "Invalid UTF-8 byte sequence. (at offset 2)"},      // overlong
      {"[1,\xff]", "Invalid UTF-8 byte sequence. (at offset 3)"},              // outside text
      {R"("\ud800")", "The surrogate pair in string is invalid. (at offset 1)"},
      {"01", "The document root must not be followed by other values. (at offset 1)"},
      {"Inf", "Invalid value. (at offset 0)"},
      {"-Inf", "Invalid value. (at offset 0)"},
      {"-NaN", "Invalid value. (at offset 0)"},
      {"nan", "Invalid value. (at offset 1)"},
  };
  // A few traced offsets: "   " is empty at offset 3, after the whitespace; "[1,]" fails at the
  // ']' at offset 3; and `{"a" 1}` fails at the '1' at offset 5. "nan" fails at offset 1 for the
  // same reason as "not json": the 'n' starts a "null".
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

// Every event the reader tells, as one line of text.
class EventLog final : public JsonHandler {
 public:
  void null() override { log_ += "null "; }
  void boolean(bool value) override { log_ += value ? "true " : "false "; }
  void integer(std::int64_t value) override { log_ += "int:" + std::to_string(value) + " "; }
  void big_integer(std::string_view digits) override { log_ += "big:" + std::string(digits) + " "; }
  // Reals go through `to_json`, so the log shows the writer's form, e.g. "NaN", "Infinity" or
  // "-0.0".
  void real(double value) override { log_ += "real:" + to_json(Value(value)) + " "; }
  void text(std::string_view value) override { log_ += "text:" + std::string(value) + " "; }
  void start_object() override { log_ += "{ "; }
  void key(std::string_view name) override { log_ += "key:" + std::string(name) + " "; }
  void end_object() override { log_ += "} "; }
  void start_array() override { log_ += "[ "; }
  void end_array() override { log_ += "] "; }
  const std::string& log() const { return log_; }

 private:
  std::string log_;
};

TEST(JsonRead, TellsItsHandlerWhatItReadsInTheTextsOrder) {
  // A '1' followed by 400 zeros, 401 digits in all. As a bare number it arrives through
  // `big_integer`; inside quotes it arrives as text.
  const std::string long_integer = "1" + std::string(400, '0');
  const struct {
    std::string text;
    std::string events;
  } cases[] = {
      {R"({"a": [1, -2.5, true, false, null, "x\u00e9"], "a": {}, "b": NaN})",
       "{ key:a [ int:1 real:-2.5 true false null text:x\xc3\xa9 ] key:a { } key:b real:NaN } "},
      {"[-9223372036854775808, 9223372036854775808, 1e400, -1e-400, Infinity, -Infinity, 0.0]",
       "[ int:-9223372036854775808 big:9223372036854775808 real:Infinity real:-0.0 real:Infinity real:-Infinity "
       "real:0.0 ] "},
      {"[" + long_integer + ", \"" + long_integer + "\"]", "[ big:" + long_integer + " text:" + long_integer + " ] "},
      {R"({"\u0000k": "\ud83d\ude00"})", "{ key:"s + std::string(1, '\0') + "k text:\xf0\x9f\x98\x80 } "},
  };
  for (const auto& c : cases) {
    EventLog log;
    // Events arrive in text order. A repeated key is reported each time it appears, unlike
    // `parse_json`'s map. "1e400" arrives as real:Infinity and "-1e-400" as real:-0.0, so the sign
    // survives underflow.
    read_json(c.text, log);
    EXPECT_EQ(log.log(), c.events) << c.text;
  }

  // A fault: what came before it was told, and the reason is parse_json's.
  EventLog log;
  try {
    read_json(R"([1, {"a": x}])", log);
    ADD_FAILURE() << "no fault";
  } catch (const JsonReadError& e) {
    // The event reader's message matches `parse_json`'s for the same text.
    EXPECT_EQ(std::string(e.what()), read_error(R"([1, {"a": x}])"));
  }
  // Events before the fault were already delivered; nothing is reported for the bad 'x' or after
  // it.
  EXPECT_EQ(log.log(), "[ int:1 { key:a ");
}

TEST(JsonRead, NestingIsBounded) {
  // Exactly `MAX_JSON_DEPTH` levels read and write back unchanged. The expected messages and
  // offsets assume that limit is 256.
  EXPECT_EQ(to_json(parse_json(nested_arrays(MAX_JSON_DEPTH))), nested_arrays(MAX_JSON_DEPTH));
  // The 257th '[' sits at offset 256, where the fault is reported.
  EXPECT_EQ(read_error(nested_arrays(MAX_JSON_DEPTH + 1)),
            "Nesting deeper than 256 levels. (at offset 256)");

  std::string objects;
  // Each `{"a":` is 5 bytes, so the 257th object opens at offset 256 × 5 = 1280.
  for (int i = 0; i <= MAX_JSON_DEPTH; ++i) objects += R"({"a":)";
  objects += "1" + std::string(MAX_JSON_DEPTH + 1, '}');
  EXPECT_EQ(read_error(objects), "Nesting deeper than 256 levels. (at offset 1280)");

  // Far deeper than any call stack would survive: refused, not a crash.
  EXPECT_EQ(read_error(std::string(1'000'000, '[')),
            "Nesting deeper than 256 levels. (at offset 256)");
}

TEST(JsonRoundTrip, WrittenTextReadsBackToTheSameValue) {
  const Value sample = Map{
      {"collector", "gpu"},
      {"collected_at", "2024-05-01T12:00:00Z"},
      {"resource_key", "gpu0/GPU-\xc3\xa9\xf0\x9f\x98\x80"},
      {"metrics", Map{{"util", 37}, {"temp_c", 61.0}, {"power_w", 123.456}, {"tiny", 1e-05},
                      {"huge", 1e300}, {"neg", -2.5}, {"inf", INF}, {"big", BigInt{"18446744073709551616"}}}},
      {"meta", Map{{"name", "A100 \"SXM\"\t/ \\"}, {"ctrl", "\x01\x7f"}, {"flags", List{true, false, Value()}},
                   {"empty", Map{}}, {"none", List{}}}},
  };
  // Both styles must read back the same way, including the escaped quotes, tab, slash, backslash
  // and control characters in "meta".
  for (const JsonStyle style : {JsonStyle::Compact, JsonStyle::Spaced}) {
    const std::string text = to_json(sample, style);
    const Value read = parse_json(text);
    // Equality does not tell 61 from 61.0, so the writer's text is compared again below to show
    // that kinds survive.
    EXPECT_EQ(read, sample);
    // Equality treats 61 and 61.0 alike; the text shows that kinds survive too.
    EXPECT_EQ(to_json(read, style), text);
  }
}

// Integers of any length are numbers, wherever they stand.
TEST(JsonRead, IntegersOfAnyLength) {
  const std::string long_digits = "1" + std::string(9999, '0');  // 10,000 digits
  const std::string at_edge = std::string(300, '9');              // the longest read directly
  const std::string past_edge = std::string(309, '9');            // beyond the double range
  const Value read = parse_json(R"({"type":"metrics_ack","seq":)" + long_digits + R"(,"n":[-)" + long_digits +
                                "," + at_edge + "," + past_edge + R"(,1,"-)" + long_digits + R"("],"m":{"x":)" +
                                long_digits + "}}");
  const Map& frame = read.as_map();
  // Members are "type", "seq", "n" and "m", in that order.
  ASSERT_EQ(frame.size(), 4u);
  EXPECT_EQ(frame[1].second, Value(BigInt{long_digits}));
  const List& n = frame[2].second.as_list();
  // The elements are the negative long integer, at_edge, past_edge, 1 and the quoted negative
  // digits.
  ASSERT_EQ(n.size(), 5u);
  EXPECT_EQ(n[0], Value(BigInt{"-" + long_digits}));
  // Even 300 nines is still kept as BigInt, not turned into a real.
  EXPECT_EQ(n[1], Value(BigInt{at_edge}));
  EXPECT_EQ(n[2], Value(BigInt{past_edge}));
  EXPECT_EQ(n[3].kind(), Value::Kind::Int);
  EXPECT_EQ(n[4], Value("-" + long_digits));  // inside a string it is text
  EXPECT_EQ(frame[3].second.as_map()[0].second, Value(BigInt{long_digits}));

  // What the writer writes, the reader reads back.
  const Value written = Map{{"a", BigInt{long_digits}}, {"b", List{BigInt{"-" + long_digits}, 2.5}}};
  // A 10,000-digit BigInt keeps every digit through writing and reading.
  EXPECT_EQ(to_json(parse_json(to_json(written))), to_json(written));

  // A long integer changes no fault or offset around it.
  const std::pair<std::string, std::string> faults[] = {
      {"[" + past_edge + ",]", "Invalid value. (at offset 311)"},
      {"[" + past_edge + " " + past_edge + "]", "Missing a comma or ']' after an array element. (at offset 311)"},
      {"{" + past_edge + ":1}", "Missing a name for object member. (at offset 1)"},
      {"0" + past_edge, "The document root must not be followed by other values. (at offset 1)"},
      {"[" + past_edge + "]x", "The document root must not be followed by other values. (at offset 311)"},
  };
  // Offsets are traced past the 309 digits, e.g. "[" + 309 digits + ",]" puts ']' at offset 1 +
  // 309 + 1 = 311. "0" + digits fails at offset 1 because a leading zero ends the number.
  for (const auto& [text, message] : faults) EXPECT_EQ(read_error(text), message) << text.substr(0, 20);

  // Nesting stays bounded around long integers.
  std::string deep(MAX_JSON_DEPTH + 1, '[');
  // The 257th '[' already exceeds the limit, so reading fails at offset 256 before the digits are
  // reached.
  deep += past_edge;
  EXPECT_EQ(read_error(deep), "Nesting deeper than 256 levels. (at offset 256)");
}

// A \u escape of a surrogate stands only as the first half of a pair followed
// by the second; anything else would decode to text that is not UTF-8.
TEST(JsonRead, LoneSurrogateEscapesAreRefused) {
  const std::pair<std::string, std::string> refused[] = {
      {R"("\udc00")", "The surrogate pair in string is invalid. (at offset 8)"},
      {R"("\udfff")", "The surrogate pair in string is invalid. (at offset 8)"},
      {R"(["x\uDC00y"])", "The surrogate pair in string is invalid. (at offset 11)"},
      {R"("\udc00\ud800")", "The surrogate pair in string is invalid. (at offset 7)"},  // pair in the wrong order
      {R"("\ud800x")", "The surrogate pair in string is invalid. (at offset 1)"},
      {R"({"\udc00":1})", "The surrogate pair in string is invalid. (at offset 9)"},  // a member name
      {R"({"type":"command","command_id":"\udc00","name":"apt_upgrade"})",
       "The surrogate pair in string is invalid. (at offset 39)"},
  };
  // A low surrogate alone, a reversed pair and a high surrogate followed by plain text are all
  // refused, in member names too.
  for (const auto& [text, message] : refused) EXPECT_EQ(read_error(text), message) << text;

  const std::pair<std::string, std::string> accepted[] = {
      {R"("\ud800\udc00")", "\xf0\x90\x80\x80"},
      {R"("\udbff\udfff")", "\xf4\x8f\xbf\xbf"},
      {R"("\ud7ff\ue000")", "\xed\x9f\xbf\xee\x80\x80"},  // the neighbours of the surrogate range
      {"\"\xed\x9f\xbf\"", "\xed\x9f\xbf"},
  };
  // A valid pair decodes to one four-byte UTF-8 sequence. Code points just outside the surrogate
  // range decode on their own, escaped or raw.
  for (const auto& [text, decoded] : accepted) EXPECT_EQ(parse_json(text), Value(decoded)) << text;
}

// Reals beyond the double range are read as strtod reads their text, so that
// a frame carrying one is handled rather than dropped.
TEST(JsonRead, RealsBeyondTheDoubleRange) {
  const std::string past_edge = std::string(309, '9');
  const std::pair<std::string, double> cases[] = {
      {"1e400", INF},
      {"-1e400", -INF},
      {"1E+400", INF},
      {"1.5e309", INF},
      {"1e00000000000000000000000400", INF},
      {"0.0000001e315", 1e308},  // inside the range once the fraction is counted
      {"1e-400", 0.0},
      {"2.5e-99999999999999999999", 0.0},
      {past_edge + ".5", INF},
      {past_edge + "e1", INF},
      {"1e308", 1e308},
      {"1.7976931348623157e+308", 1.7976931348623157e+308},
  };
  for (const auto& [text, expected] : cases) {
    // Each value is placed inside an array and must come back as a single Real element.
    const Value read = parse_json("[" + text + "]");
    ASSERT_EQ(read.as_list().size(), 1u) << text;
    ASSERT_EQ(read.as_list()[0].kind(), Value::Kind::Real) << text;
    // Compared exactly: overflow gives ±infinity, underflow gives 0.0, and an exponent of any
    // length is accepted.
    EXPECT_EQ(read.as_list()[0].as_real(), expected) << text;
  }
  // What the writer makes of such a value reads back the same.
  const std::string written = to_json(parse_json(R"({"a":1e400,"b":[-1e999,1e-999]})"));
  // Out-of-range reals are written in the writer's usual forms, so the text reads back unchanged.
  EXPECT_EQ(written, R"({"a":Infinity,"b":[-Infinity,0.0]})");
  EXPECT_EQ(to_json(parse_json(written)), written);
  // A fault after such a number keeps its offset.
  EXPECT_EQ(read_error("[1e400,]"), "Invalid value. (at offset 7)");
  // The five bytes of "1e400" end at offset 4, so the trailing 'x' is at offset 5.
  EXPECT_EQ(read_error("1e400x"), "The document root must not be followed by other values. (at offset 5)");
}

TEST(JsonRoundTrip, NonFiniteRealsAndExtremeNumbers) {
  const std::string text = "[NaN,Infinity,-Infinity,5e-324,1.7976931348623157e+308,-0.0,0]";
  // The smallest subnormal, the largest double, the sign of -0.0 and the Int kind of 0 all survive
  // a round trip.
  EXPECT_EQ(to_json(parse_json(text)), text);
  EXPECT_EQ(to_json(parse_json(text), JsonStyle::Spaced),
            "[NaN, Infinity, -Infinity, 5e-324, 1.7976931348623157e+308, -0.0, 0]");
}

}  // namespace
}  // namespace dorvane

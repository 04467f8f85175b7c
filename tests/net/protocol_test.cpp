/*
 * Pins down the agent wire protocol. It covers the text of each constant, the exact JSON each
 * frame builder writes including member order, and the errors for values that have no JSON form.
 * It also covers how parse_message reads text and binary messages in every UTF encoding, and how
 * chunk_samples splits sample lists. Helpers at the top do three jobs: they mask the sent_at stamp
 * so frames carrying a clock reading can be compared as exact text, they turn parse failures into
 * their message strings, and they encode test input as UTF-16 or UTF-32 bytes.
 */
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>
#include <string>
#include <vector>

#include "core/json.h"
#include "net/protocol.h"

namespace dorvane {
namespace {

using namespace std::string_literals;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Member names in map order, which is the order in which the frame is serialised.
std::vector<std::string> member_names(const Value& frame) {
  std::vector<std::string> names;
  for (const auto& [key, value] : frame.as_map()) names.push_back(key.as_str());
  return names;
}

// Serialises a frame built with `build`, checking that its sent_at is the
// time of building, and returns the text with that stamp replaced by "<now>".
template <typename Build>
std::string serialized_with_stamp_replaced(Build build) {
  // The stamp has whole-second precision in a fixed-width form. Comparing it as a string against
  // readings taken just before and after build() therefore checks it in time order.
  const std::string before = iso_utc_now();
  const Value frame = build();
  const std::string after = iso_utc_now();
  const std::string stamp = frame.find("sent_at")->as_str();
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"))) << stamp;
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
  std::string text = serialize(frame);
  const std::string quoted = "\"" + stamp + "\"";
  // Replaces the first occurrence of the quoted stamp. That occurrence is sent_at as long as no
  // earlier member holds the same text.
  text.replace(text.find(quoted), quoted.size(), "\"<now>\"");
  return text;
}

// Returns the message of the ProtocolError thrown. When parsing succeeds it returns "(no error)",
// so the comparison fails instead of an exception escaping the test.
std::string protocol_error(std::string_view data, bool binary) {
  try {
    parse_message(data, binary);
  } catch (const ProtocolError& e) {
    return e.what();
  }
  return "(no error)";
}

// Test-side encoders for binary messages: UTF-8 text to UTF-16 or UTF-32 bytes.
std::vector<char32_t> code_points(std::string_view utf8) {
  std::vector<char32_t> out;
  // Expects well-formed UTF-8: the length comes from the lead byte alone.
  for (size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    // 0x7F >> length keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
    // 0x07 for four. For the pair 0xC2 0x80, 0xC2 & 0x1F is 0x02, and (0x02 << 6) | 0x00 gives
    // 0x80.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) cp = (cp << 6) | (utf8[i + k] & 0x3F);
    out.push_back(cp);
    i += length;
  }
  return out;
}

void put_unit(std::string& out, char32_t unit, int width, bool big_endian) {
  for (int k = 0; k < width; ++k) {
    // Big-endian writes the highest byte first: 0xD800 at width 2 gives D8 00, and little-endian
    // gives 00 D8.
    const int shift = 8 * (big_endian ? width - 1 - k : k);
    out.push_back(static_cast<char>((unit >> shift) & 0xFF));
  }
}

std::string utf16(std::string_view utf8, bool big_endian) {
  std::string out;
  for (char32_t cp : code_points(utf8)) {
    // Code points above 0xFFFF become a surrogate pair. 0x10000 gives 0xD800 then 0xDC00, and
    // 0x10FFFF gives 0xDBFF then 0xDFFF.
    if (cp > 0xFFFF) {
      put_unit(out, 0xD800 + ((cp - 0x10000) >> 10), 2, big_endian);
      put_unit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), 2, big_endian);
    } else {
      put_unit(out, cp, 2, big_endian);
    }
  }
  return out;
}

std::string utf32(std::string_view utf8, bool big_endian) {
  std::string out;
  // One 4-byte unit per code point, with no pairing.
  for (char32_t cp : code_points(utf8)) put_unit(out, cp, 4, big_endian);
  return out;
}

// Fixes the literal wire text of each listed type and result constant.
TEST(ProtocolConstants, WireTexts) {
  EXPECT_EQ(PROTOCOL_VERSION, 1);
  EXPECT_EQ(MAX_SAMPLES_PER_FRAME, 100);
  const std::pair<std::string_view, const char*> texts[] = {
      {TYPE_AUTH, "auth"},
      {TYPE_HEARTBEAT, "heartbeat"},
      {TYPE_METRICS, "metrics"},
      {TYPE_COMMAND_ACK, "command_ack"},
      {TYPE_COMMAND_RESULT, "command_result"},
      {TYPE_AUTH_OK, "auth_ok"},
      {TYPE_AUTH_ERROR, "auth_error"},
      {TYPE_HEARTBEAT_ACK, "heartbeat_ack"},
      {TYPE_METRICS_ACK, "metrics_ack"},
      {TYPE_COMMAND, "command"},
      {RESULT_SUCCESS, "success"},
      {RESULT_ERROR, "error"},
      {RESULT_TIMEOUT, "timeout"},
      {RESULT_UNSUPPORTED, "unsupported"},
      {RESULT_REBOOTING, "rebooting"},
  };
  for (const auto& [constant, text] : texts) EXPECT_EQ(constant, text);
}

// Each builder's members in their fixed order. command_result has nine members without a check
// payload and ten with one, with check last.
TEST(ProtocolFrames, MembersInWireOrder) {
  const List samples{Map{{"collector", "cpu"}}};
  const std::pair<Value, std::vector<std::string>> cases[] = {
      {build_auth("a1", "k", "0.1.0", "h", {"cpu"}),
       {"type", "protocol_version", "agent_id", "api_key", "agent_version", "hostname",
        "capabilities"}},
      {build_heartbeat("a1", 1.5), {"type", "agent_id", "sent_at", "uptime_sec"}},
      {build_metrics("a1", 1, samples),
       {"type", "protocol_version", "agent_id", "sent_at", "seq", "buffered", "samples"}},
      {build_command_ack("c1", "a1"), {"type", "command_id", "agent_id", "status", "sent_at"}},
      {build_command_result("c1", "a1", RESULT_ERROR),
       {"type", "command_id", "agent_id", "sent_at", "status", "exit_code", "output", "started_at",
        "finished_at"}},
      {build_command_result("c1", "a1", RESULT_SUCCESS, 0, "out", "s", "f", CheckPayload{}),
       {"type", "command_id", "agent_id", "sent_at", "status", "exit_code", "output", "started_at",
        "finished_at", "check"}},
  };
  for (const auto& [frame, names] : cases) {
    EXPECT_THAT(member_names(frame), ElementsAreArray(names)) << serialize(frame);
  }
}

TEST(ProtocolFrames, AuthExactText) {
  const Value frame = build_auth("gpu-caf\xc3\xa9-\xf0\x9f\x98\x80", "s3cret/key", "0.1.0",
                                 "node-1", {"cpu", "memory", "gpu", "updates"});
  EXPECT_EQ(serialize(frame),
            R"({"type":"auth","protocol_version":1,"agent_id":"gpu-caf\u00e9-\ud83d\ude00",)"
            R"("api_key":"s3cret/key","agent_version":"0.1.0","hostname":"node-1",)"
            R"("capabilities":["cpu","memory","gpu","updates"]})");
  EXPECT_EQ(serialize(build_auth("a", "k", "0.1.0", "h", {})),
            R"({"type":"auth","protocol_version":1,"agent_id":"a","api_key":"k",)"
            R"("agent_version":"0.1.0","hostname":"h","capabilities":[]})");
}

TEST(ProtocolFrames, HeartbeatExactText) {
  // A zero uptime keeps its decimal point and is written as 0.0.
  EXPECT_EQ(serialized_with_stamp_replaced([] { return build_heartbeat("agent-1", 0.0); }),
            R"({"type":"heartbeat","agent_id":"agent-1","sent_at":"<now>","uptime_sec":0.0})");
  EXPECT_EQ(serialized_with_stamp_replaced([] { return build_heartbeat("agent-1", 12345.25); }),
            R"({"type":"heartbeat","agent_id":"agent-1","sent_at":"<now>","uptime_sec":12345.25})");
}

TEST(ProtocolFrames, MetricsExactText) {
  const List samples{
      Map{{"collector", "cpu"}, {"metrics", Map{{"usage_percent", 12.0}, {"cores", 8}}}},
      Map{{"collector", "memory"}, {"metrics", Map{{"used_bytes", BigInt{"18446744073709551616"}}}}},
  };
  EXPECT_EQ(serialized_with_stamp_replaced([&] { return build_metrics("a1", 7, samples); }),
            R"({"type":"metrics","protocol_version":1,"agent_id":"a1","sent_at":"<now>","seq":7,)"
            R"("buffered":false,"samples":[{"collector":"cpu","metrics":{"usage_percent":12.0,)"
            R"("cores":8}},{"collector":"memory","metrics":{"used_bytes":18446744073709551616}}]})");
  // buffered is false unless the optional fourth argument sets it.
  EXPECT_EQ(build_metrics("a1", 8, samples, true).find("buffered")->as_bool(), true);
}

TEST(ProtocolFrames, CommandAckExactText) {
  // The ack carries status "started" even though the caller never passes a status.
  EXPECT_EQ(serialized_with_stamp_replaced([] { return build_command_ack("cmd-9", "a1"); }),
            R"({"type":"command_ack","command_id":"cmd-9","agent_id":"a1","status":"started",)"
            R"("sent_at":"<now>"})");
}

TEST(ProtocolFrames, CommandResultWithoutCheckHasNineMembersWithNulls) {
  const auto text = serialized_with_stamp_replaced(
      [] { return build_command_result("cmd-1", "a1", RESULT_UNSUPPORTED); });
  EXPECT_EQ(text,
            R"({"type":"command_result","command_id":"cmd-1","agent_id":"a1","sent_at":"<now>",)"
            R"("status":"unsupported","exit_code":null,"output":"","started_at":null,)"
            R"("finished_at":null})");

  const auto killed = serialized_with_stamp_replaced([] {
    // The raw expected string holds the escape sequences the serialiser must produce for the real
    // newline, tab and quotes in this output.
    return build_command_result("cmd-2", "a1", RESULT_TIMEOUT, -9,
                                "timed out after 120.0s and was killed\n\t\"x\"",
                                "2024-05-01T12:00:00Z", "2024-05-01T12:02:00Z");
  });
  EXPECT_EQ(killed,
            R"({"type":"command_result","command_id":"cmd-2","agent_id":"a1","sent_at":"<now>",)"
            R"("status":"timeout","exit_code":-9,)"
            R"("output":"timed out after 120.0s and was killed\n\t\"x\"",)"
            R"("started_at":"2024-05-01T12:00:00Z","finished_at":"2024-05-01T12:02:00Z"})");
}

TEST(ProtocolFrames, CommandResultWithCheckHasItLast) {
  // The upgradable list repeats a name, and upgradable_count is 3: the length of the list,
  // duplicates included.
  const CheckPayload check{{"openssl", "libc6", "openssl"}, true, {"linux-image-amd64"}};
  const Value frame = build_command_result("cmd-3", "a1", RESULT_SUCCESS, 0, "Inst openssl",
                                           "2024-05-01T12:00:00Z", "2024-05-01T12:00:05Z", check);
  ASSERT_EQ(frame.as_map().size(), 10u);
  EXPECT_EQ(frame.as_map().back().first.as_str(), "check");
  const std::string text = serialize(frame);
  EXPECT_THAT(text, ::testing::EndsWith(
                        R"("finished_at":"2024-05-01T12:00:05Z","check":{"upgradable_count":3,)"
                        R"("upgradable":["openssl","libc6","openssl"],"reboot_required":true,)"
                        R"("reboot_pkgs":["linux-image-amd64"]}})"));

  // A default CheckPayload still yields the check member, with a zero count, empty lists and
  // false.
  const Value empty_check = build_command_result("c", "a", RESULT_SUCCESS, 0, "", std::nullopt,
                                                 std::nullopt, CheckPayload{});
  EXPECT_THAT(serialize(empty_check),
              ::testing::EndsWith(R"("check":{"upgradable_count":0,"upgradable":[],)"
                                  R"("reboot_required":false,"reboot_pkgs":[]}})"));
}

TEST(ProtocolSerialize, ValuesWithoutJsonFormFailAsProtocolErrors) {
  // Each message names what could not be serialised: a bytes value, a date nested in a list, a
  // list used as a key, and a byte that is not valid UTF-8. That byte sits at offset 3, after the
  // three letters of "bad".
  const std::pair<Value, std::string> cases[] = {
      {Map{{"type", "x"}, {"blob", Bytes{"\x01"}}},
       "cannot serialize frame: Object of type bytes is not JSON serializable"},
      {Map{{"type", "x"}, {"when", List{Date{2024, 1, 1}}}},
       "cannot serialize frame: Object of type date is not JSON serializable"},
      {Map{{"type", "x"}, {List{}, 1}},
       "cannot serialize frame: keys must be str, int, float, bool or None, not list"},
      {Map{{"type", "bad\xff"}}, "cannot serialize frame: text is not valid UTF-8 (byte 0xff at offset 3)"},
  };
  for (const auto& [frame, message] : cases) {
    try {
      serialize(frame);
      ADD_FAILURE() << "no error for " << message;
    } catch (const ProtocolError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

TEST(ProtocolParse, ValuesThatAreNotFramesAreRefused) {
  // A frame must be an object with the exact key "type". Arrays, scalars, misspelt or differently
  // cased keys, and a bare string are all refused the same way for text and binary messages.
  for (const std::string text : {"[]", "{}", R"({"typ":1})", R"({"Type":1})", "5", "null",
                                 R"("type")", R"([{"type":1}])", "true"}) {
    EXPECT_EQ(protocol_error(text, false), "frame must be a JSON object with a 'type'") << text;
    EXPECT_EQ(protocol_error(text, true), "frame must be a JSON object with a 'type'") << text;
  }
}

TEST(ProtocolParse, AnyTypeValueIsAccepted) {
  // Only the presence of "type" is checked, not its kind or the other members. Parsing then
  // serialising gives back the input unchanged.
  for (const std::string text : {R"({"type":null})", R"({"type":3})", R"({"type":[1]})",
                                 R"({"x":1,"type":"auth_ok","heartbeat_interval_sec":"15"})"}) {
    const Value frame = parse_message(text, false);
    ASSERT_NE(frame.find("type"), nullptr) << text;
    EXPECT_EQ(serialize(frame), text);  // every member, in order
  }
}

TEST(ProtocolParse, UnreadableMessagesAreInvalidJsonFrames) {
  // Text messages must be UTF-8 without a byte-order mark, while binary ones may carry one. In the
  // trailing-value case, the second object starts at offset 13, after twelve characters and a
  // space. The invalid byte follows the nine characters {"type":" and so sits at offset 9.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"not json", false, "Invalid value. (at offset 1)"},
      {"", false, "The document is empty. (at offset 0)"},
      {R"({"type":"a"} {})", false, "The document root must not be followed by other values. (at offset 13)"},
      {"\xEF\xBB\xBF{\"type\":\"a\"}", false, "text begins with a byte-order mark (U+FEFF)"},
      {"{\"type\":\"\xff\"}", false, "Invalid UTF-8 byte sequence. (at offset 9)"},
      {"{\"type\":\"\xff\"}", true, "Invalid UTF-8 byte sequence. (at offset 9)"},
      // Offsets count in the decoded text, after the byte-order mark.
      {"\xEF\xBB\xBF{\"type\":\"\xc3\"}", true, "Invalid UTF-8 byte sequence. (at offset 9)"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{\"type\":1}", true, "Invalid value. (at offset 0)"},  // second BOM
      {"\xFF\xFE{\0\""s, true, "UTF-16LE data is truncated"},
      {utf16("{\"type\":1}", true) + "\xD8\x00"s + utf16("}", true), true,
       "UTF-16BE data has an unpaired surrogate at byte 20"},
      {utf16("[\"", false) + "\x00\xDC"s + utf16("\"]", false), true,
       "UTF-16LE data has an unpaired surrogate at byte 4"},
      {utf32("[", false) + "\x00\x00\x11\x00"s + utf32("]", false), true,
       "UTF-32LE data has an invalid code point at byte 4"},
      {"\x00\x00\xFE\xFF"s + utf32("[1]", true) + "\x00"s, true, "UTF-32BE data is truncated"},
      {std::string(MAX_JSON_DEPTH, '[') + "{\"type\":1}" + std::string(MAX_JSON_DEPTH, ']'), false,
       "Nesting deeper than 256 levels. (at offset 256)"},
  };
  // In encoding errors, bytes are counted raw. Ten UTF-16 units of {"type":1} fill bytes 0 to 19,
  // so the lone high surrogate sits at 20. Seventeen UTF-32 bytes leave one over, hence truncated.
  // 0x00110000 lies above 0x10FFFF. The depth case opens 256 arrays, so the too-deep object starts
  // at offset 256.
  for (const auto& [data, binary, reason] : cases) {
    EXPECT_EQ(protocol_error(data, binary), "invalid JSON frame: " + reason) << reason;
  }
}

TEST(ProtocolParse, SameFrameInEveryEncoding) {
  // The text mixes non-ASCII characters, NaN and an integer too large for 64 bits. expected is
  // that text parsed and serialised once, and every encoding below must reproduce it.
  const std::string text =
      "{\"type\":\"command\",\"command_id\":\"caf\xc3\xa9-\xf0\x9f\x98\x80\",\"n\":[1,2.5,NaN,"
      "12345678901234567890123],\"x\":{\"y\":null}}";
  const std::string expected = serialize(parse_message(text, false));
  EXPECT_EQ(expected,
            R"({"type":"command","command_id":"caf\u00e9-\ud83d\ude00","n":[1,2.5,NaN,)"
            R"(12345678901234567890123],"x":{"y":null}})");

  const std::pair<const char*, std::string> messages[] = {
      {"UTF-8", text},
      {"UTF-8 with BOM", "\xEF\xBB\xBF" + text},
      {"UTF-16LE", utf16(text, false)},
      {"UTF-16BE", utf16(text, true)},
      {"UTF-16LE with BOM", "\xFF\xFE" + utf16(text, false)},
      {"UTF-16BE with BOM", "\xFE\xFF" + utf16(text, true)},
      {"UTF-32LE", utf32(text, false)},
      {"UTF-32BE", utf32(text, true)},
      {"UTF-32LE with BOM", "\xFF\xFE\x00\x00"s + utf32(text, false)},
      {"UTF-32BE with BOM", "\x00\x00\xFE\xFF"s + utf32(text, true)},
      // Leading white space puts the zero bytes elsewhere among the first four.
      {"UTF-16LE, leading blank", utf16(" " + text, false)},
      {"UTF-32LE, leading blank", utf32(" " + text, false)},
  };
  // Each binary form must decode to the same frame. A BOM is stripped, and without one the
  // placement of zero bytes among the first four bytes tells the encodings apart.
  for (const auto& [name, bytes] : messages) {
    EXPECT_EQ(serialize(parse_message(bytes, true)), expected) << name;
  }
}

TEST(ProtocolParse, TwoByteMessagesAreReadAsUtf16) {
  // A lone digit in UTF-16 reads as a number (so: not a frame); read as
  // UTF-8 the zero byte would make it invalid JSON.
  EXPECT_EQ(protocol_error("5\0"s, true), "frame must be a JSON object with a 'type'");
  // The literal is split so the escape ends at \0; written as one, \05 would be read as a single
  // octal escape. With the zero byte first, the message still reads as a number.
  EXPECT_EQ(protocol_error("\0" "5"s, true), "frame must be a JSON object with a 'type'");
  EXPECT_THAT(protocol_error("5\0"s, false), StartsWith("invalid JSON frame: "));
  EXPECT_THAT(protocol_error("5\0\0"s, true), StartsWith("invalid JSON frame: "));  // 3 bytes: UTF-8
}

TEST(ProtocolParse, RepeatedMembersTakeTheLaterValueAtTheFirstPosition) {
  const Value frame = parse_message(R"({"type":"a","x":1,"type":"metrics_ack","rejected":0})", false);
  EXPECT_THAT(member_names(frame), ElementsAre("type", "x", "rejected"));
  EXPECT_EQ(frame.find("type")->as_str(), "metrics_ack");
}

TEST(ProtocolParse, NumbersKeepKindAndSize) {
  // 10 stays Int, 10.0 stays Real, a value beyond 64 bits keeps its digits as BigInt, and
  // -Infinity is accepted. Serialising restores the text exactly.
  const Value frame = parse_message(
      R"({"type":"auth_ok","heartbeat_interval_sec":10,"f":10.0,"big":-98765432109876543210,"inf":-Infinity})",
      false);
  EXPECT_EQ(frame.find("heartbeat_interval_sec")->kind(), Value::Kind::Int);
  EXPECT_EQ(frame.find("f")->kind(), Value::Kind::Real);
  EXPECT_EQ(frame.find("big")->as_big_int().digits, "-98765432109876543210");
  EXPECT_EQ(serialize(frame),
            R"({"type":"auth_ok","heartbeat_interval_sec":10,"f":10.0,"big":-98765432109876543210,"inf":-Infinity})");
}

TEST(ProtocolChunk, SplitsIntoConsecutiveRuns) {
  List samples;
  // Each sample holds its own index, so the runs can be checked to be consecutive and in order.
  for (int i = 0; i < 250; ++i) samples.emplace_back(i);
  // Without a size, runs hold 100 each: 250 samples give 100, 100 and 50.
  const auto runs = chunk_samples(samples);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].size(), 100u);
  EXPECT_EQ(runs[1].size(), 100u);
  EXPECT_EQ(runs[2].size(), 50u);
  int expected = 0;
  for (const auto& run : runs) {
    for (const auto& sample : run) EXPECT_EQ(sample.as_int(), expected++);
  }

  // Each entry gives the sample count, the size per run and the expected run sizes. An empty list
  // gives no runs, and 7 by 3 gives 3, 3, 1.
  const std::tuple<size_t, int, std::vector<size_t>> sizes[] = {
      {0, 100, {}}, {200, 100, {100, 100}}, {3, 1, {1, 1, 1}}, {5, 7, {5}}, {7, 3, {3, 3, 1}},
  };
  for (const auto& [count, per_frame, expected_sizes] : sizes) {
    std::vector<size_t> run_sizes;
    for (const auto& run : chunk_samples(List(count, Value(0)), per_frame)) run_sizes.push_back(run.size());
    EXPECT_EQ(run_sizes, expected_sizes) << count << " by " << per_frame;
  }
}

TEST(ProtocolChunk, NonPositiveSizeIsRefused) {
  // Zero and negative sizes throw invalid_argument.
  for (const int per_frame : {0, -1}) {
    try {
      chunk_samples(List{1, 2}, per_frame);
      ADD_FAILURE() << per_frame;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "max_per_frame must be positive");
    }
  }
}

}  // namespace
}  // namespace dorvane

#include "net/protocol.h"

#include "core/clock.h"
#include "core/json.h"
#include "core/text.h"
#include "core/timestamp.h"

namespace dorvane {

namespace {

List text_list(const std::vector<std::string>& texts) {
  List items;
  items.reserve(texts.size());
  for (const auto& text : texts) items.emplace_back(text);
  return items;
}

template <typename T>
Value or_null(const std::optional<T>& value) {
  return value ? Value(*value) : Value();
}

}  // namespace

Value build_auth(std::string_view agent_id, std::string_view api_key,
                 std::string_view agent_version, std::string_view hostname,
                 const std::vector<std::string>& capabilities) {
  return Map{
      {"type", TYPE_AUTH},
      {"protocol_version", PROTOCOL_VERSION},
      {"agent_id", agent_id},
      {"api_key", api_key},
      {"agent_version", agent_version},
      {"hostname", hostname},
      {"capabilities", text_list(capabilities)},
  };
}

Value build_heartbeat(std::string_view agent_id, double uptime_sec) {
  return Map{
      {"type", TYPE_HEARTBEAT},
      {"agent_id", agent_id},
      {"sent_at", iso_utc_now()},
      {"uptime_sec", uptime_sec},
  };
}

Value build_metrics(std::string_view agent_id, std::int64_t seq, List samples, bool buffered) {
  return Map{
      {"type", TYPE_METRICS},
      {"protocol_version", PROTOCOL_VERSION},
      {"agent_id", agent_id},
      {"sent_at", iso_utc_now()},
      {"seq", seq},
      {"buffered", buffered},
      {"samples", std::move(samples)},
  };
}

Value build_command_ack(std::string_view command_id, std::string_view agent_id) {
  return Map{
      {"type", TYPE_COMMAND_ACK},
      {"command_id", command_id},
      {"agent_id", agent_id},
      {"status", "started"},
      {"sent_at", iso_utc_now()},
  };
}

Value build_command_result(std::string_view command_id, std::string_view agent_id,
                           std::string_view status, std::optional<std::int64_t> exit_code,
                           std::string_view output, std::optional<std::string> started_at,
                           std::optional<std::string> finished_at,
                           const std::optional<CheckPayload>& check) {
  Map frame{
      {"type", TYPE_COMMAND_RESULT},
      {"command_id", command_id},
      {"agent_id", agent_id},
      {"sent_at", iso_utc_now()},
      {"status", status},
      {"exit_code", or_null(exit_code)},
      {"output", output},
      {"started_at", or_null(started_at)},
      {"finished_at", or_null(finished_at)},
  };
  if (check) {
    frame.emplace_back("check", Map{
                                    {"upgradable_count", static_cast<std::int64_t>(check->upgradable.size())},
                                    {"upgradable", text_list(check->upgradable)},
                                    {"reboot_required", check->reboot_required},
                                    {"reboot_pkgs", text_list(check->reboot_pkgs)},
                                });
  }
  return frame;
}

std::string iso_utc_now() { return iso_utc(wall_now()); }

std::string serialize(const Value& frame) {
  try {
    return to_json(frame, JsonStyle::Compact);
  } catch (const JsonWriteError& e) {
    throw ProtocolError(std::string("cannot serialize frame: ") + e.what());
  }
}

namespace {

ProtocolError invalid_frame(std::string_view reason) {
  return ProtocolError("invalid JSON frame: " + std::string(reason));
}

enum class Encoding { Utf8, Utf16Le, Utf16Be, Utf32Le, Utf32Be };

struct DetectedEncoding {
  Encoding encoding;
  size_t bom_length;
};

std::string_view encoding_name(Encoding encoding) {
  switch (encoding) {
    case Encoding::Utf8: return "UTF-8";
    case Encoding::Utf16Le: return "UTF-16LE";
    case Encoding::Utf16Be: return "UTF-16BE";
    case Encoding::Utf32Le: return "UTF-32LE";
    case Encoding::Utf32Be: return "UTF-32BE";
  }
  return "UTF-8";
}

// A byte-order mark decides; without one, JSON text starts with two ASCII
// characters, so the zero bytes among the first four show the encoding.
DetectedEncoding detect_encoding(std::string_view b) {
  using namespace std::string_view_literals;
  if (b.starts_with("\x00\x00\xFE\xFF"sv)) return {Encoding::Utf32Be, 4};
  if (b.starts_with("\xFF\xFE\x00\x00"sv)) return {Encoding::Utf32Le, 4};
  if (b.starts_with("\xFE\xFF"sv)) return {Encoding::Utf16Be, 2};
  if (b.starts_with("\xFF\xFE"sv)) return {Encoding::Utf16Le, 2};
  if (b.starts_with("\xEF\xBB\xBF"sv)) return {Encoding::Utf8, 3};
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  if (b.size() >= 4) {
    if (byte(0) == 0) return {byte(1) ? Encoding::Utf16Be : Encoding::Utf32Be, 0};
    if (byte(1) == 0) return {byte(2) || byte(3) ? Encoding::Utf16Le : Encoding::Utf32Le, 0};
  } else if (b.size() == 2) {
    if (byte(0) == 0) return {Encoding::Utf16Be, 0};
    if (byte(1) == 0) return {Encoding::Utf16Le, 0};
  }
  return {Encoding::Utf8, 0};
}

char32_t read_unit(std::string_view bytes, size_t at, size_t width, bool big_endian) {
  char32_t unit = 0;
  for (size_t k = 0; k < width; ++k) {
    const auto byte = static_cast<unsigned char>(bytes[at + (big_endian ? k : width - 1 - k)]);
    unit = (unit << 8) | byte;
  }
  return unit;
}

// Decodes bytes[start...]; error offsets count from the message's first byte.
std::string decode_utf16(std::string_view bytes, size_t start, bool big_endian,
                         std::string_view name) {
  if ((bytes.size() - start) % 2 != 0) throw invalid_frame(std::string(name) + " data is truncated");
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = start; i < bytes.size(); i += 2) {
    char32_t cp = read_unit(bytes, i, 2, big_endian);
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      const char32_t low =
          cp <= 0xDBFF && i + 4 <= bytes.size() ? read_unit(bytes, i + 2, 2, big_endian) : 0;
      if (low < 0xDC00 || low > 0xDFFF) {
        throw invalid_frame(std::string(name) + " data has an unpaired surrogate at byte " +
                          std::to_string(i));
      }
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(text, cp);
  }
  return text;
}

std::string decode_utf32(std::string_view bytes, size_t start, bool big_endian,
                         std::string_view name) {
  if ((bytes.size() - start) % 4 != 0) throw invalid_frame(std::string(name) + " data is truncated");
  std::string text;
  text.reserve(bytes.size());
  for (size_t i = start; i < bytes.size(); i += 4) {
    const char32_t cp = read_unit(bytes, i, 4, big_endian);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      throw invalid_frame(std::string(name) + " data has an invalid code point at byte " +
                        std::to_string(i));
    }
    append_utf8(text, cp);
  }
  return text;
}

// The text of a binary message, as UTF-8 (its offsets are those that JSON
// read errors count in).
std::string decode_binary(std::string_view bytes) {
  const auto [encoding, bom_length] = detect_encoding(bytes);
  const std::string_view name = encoding_name(encoding);
  switch (encoding) {
    case Encoding::Utf16Le: return decode_utf16(bytes, bom_length, false, name);
    case Encoding::Utf16Be: return decode_utf16(bytes, bom_length, true, name);
    case Encoding::Utf32Le: return decode_utf32(bytes, bom_length, false, name);
    case Encoding::Utf32Be: return decode_utf32(bytes, bom_length, true, name);
    case Encoding::Utf8: break;
  }
  return std::string(bytes.substr(bom_length));  // the JSON reader checks the UTF-8
}

Value parse_text(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const JsonReadError& e) {
    throw invalid_frame(e.what());
  }
}

}  // namespace

Value parse_message(std::string_view data, bool binary) {
  if (!binary && data.starts_with("\xEF\xBB\xBF")) {
    throw invalid_frame("text begins with a byte-order mark (U+FEFF)");
  }
  Value frame = binary ? parse_text(decode_binary(data)) : parse_text(data);
  if (frame.find("type") == nullptr) {
    throw ProtocolError("frame must be a JSON object with a 'type'");
  }
  return frame;
}

}  // namespace dorvane

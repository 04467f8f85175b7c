// The JSON reader and writer: any text is either refused with JsonReadError
// or read into a value that the writer writes (in both styles) to a pure
// ASCII text that reads back to the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "fuzz_support.h"

using namespace dorvane;

namespace {

bool pure_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value value;
  try {
    value = parse_json(text);
  } catch (const JsonReadError&) {
    return 0;
  }
  for (const JsonStyle style : {JsonStyle::Compact, JsonStyle::Spaced}) {
    std::string written;
    try {
      written = to_json(value, style);
    } catch (const JsonWriteError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      fuzz::broken("what the reader reads, the writer writes");
    }
    if (!pure_ascii(written)) fuzz::broken("written JSON is pure ASCII");
    Value again;
    try {
      again = parse_json(written);
    } catch (const JsonReadError& e) {
      std::fprintf(stderr, "%s\n", e.what());
      fuzz::broken("what the writer writes, the reader reads back");
    }
    if (to_json(again, style) != written) fuzz::broken("writing what was read back gives the same text");
  }
  return 0;
}

// The JSON reader and writer: any text is either refused with JsonReadError
// or read into a value that the writer writes (in both styles) to a pure
// ASCII text that reads back to the same text again. The sample reader reads
// any text into the sample that sample_from_dict makes of its value, and
// into none where the JSON reader refuses it.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collectors/base.h"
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

// The same sample: the same parts, every reading and meta value of the same
// kind (the JSON form tells 1 from 1.0 and true), collected_at to the bit.
bool same_sample(const std::optional<Sample>& a, const std::optional<Sample>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->collector() == b->collector() && a->resource_key() == b->resource_key() &&
         std::bit_cast<std::uint64_t>(a->collected_at()) == std::bit_cast<std::uint64_t>(b->collected_at()) &&
         to_json(a->to_dict()) == to_json(b->to_dict());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Value value;
  bool read = true;
  try {
    value = parse_json(text);
  } catch (const JsonReadError&) {
    read = false;
  }
  if (!same_sample(sample_from_json(text), read ? sample_from_dict(value) : std::nullopt)) {
    fuzz::broken("a text reads into the sample that its value makes");
  }
  if (!read) return 0;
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

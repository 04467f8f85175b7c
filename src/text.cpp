/*
 * Decodes UTF-8 strictly, refusing overlong forms, surrogates and code points past 0x10FFFF, and
 * builds trimming and a validity scan on that decoder.
 */
#include "text.h"

#include <cstdint>

namespace dorvane {

namespace {

bool is_space_code_point(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::uint32_t* code_point) {
  // `i` must be below `s.size()`: this byte is read unchecked.
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len;
  std::uint32_t cp;
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text counts as invalid, so no byte past the end is
  // read.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // kMin[len] is the smallest code point that needs len bytes: C0 80 decodes to 0, below 0x80, and
  // is refused as overlong.
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *code_point = cp;
  return len;
}

std::string_view trim_space(std::string_view text) {
  // Leading: decode forwards.
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence(text, begin, &cp);
    if (len == 0 || !is_space_code_point(cp)) break;
    begin += len;
  }
  // Trailing: step back to the start of each sequence.
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence(text, start, &cp);
    if (len == 0 || start + len != end || !is_space_code_point(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::size_t invalid_utf8_offset(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = 0;
    const std::size_t len = utf8_sequence(text, i, &cp);
    // For "a\xC3" the lead byte at 1 lacks its continuation, so 1 is returned.
    if (len == 0) return i;
    i += len;
  }
  return std::string_view::npos;
}

}  // namespace dorvane

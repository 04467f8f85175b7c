// Bytes that arrive from outside and the text they become: valid UTF-8 stays
// as it is, and each maximal malformed subsequence becomes one U+FFFD (a
// sequence cut short is one replacement; a byte that can begin nothing here
// is one replacement of its own). Every test of that repair uses this table.
#pragma once

#include <string>
#include <vector>

namespace dorvane::testing {

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string text;
};

inline const std::vector<Utf8Case>& utf8_repair_cases() {
  static const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  static const std::vector<Utf8Case> cases = {
      {"empty", "", ""},
      {"ascii unchanged", "Tesla T4", "Tesla T4"},
      {"ascii with a line break unchanged", "plain text\n", "plain text\n"},
      {"valid multibyte unchanged", "GPU \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "GPU \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"three-byte character between ascii unchanged", "a\xE2\x82\xAC" "b", "a\xE2\x82\xAC" "b"},
      {"U+10000 unchanged", "\xF0\x90\x80\x80", "\xF0\x90\x80\x80"},
      {"stray continuation byte", "A\x80" "B", "A" + R + "B"},
      {"two stray continuation bytes and a lead at the end", "\x80\x80\xC2", R + R + R},
      {"byte never used in UTF-8", "\xFF", R},
      {"byte never used in UTF-8, between ascii", "ok \xFF end", "ok " + R + " end"},
      {"truncated sequence is one replacement", "\xE2\x82" "A", R + "A"},
      {"truncated sequence before a space", "\xE1\x80 x", R + " x"},
      {"truncated four-byte sequence at the end", "x\xF0\x9F\x98", "x" + R},
      {"truncated four-byte sequence alone", "\xF0\x90\x80", R},
      {"overlong two-byte form, one per byte", "\xC0\xAF", R + R},
      {"overlong three-byte start: the lead stands alone", "\xE0\x80", R + R},
      {"surrogate, one per byte", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF, one per byte", "\xF4\x90\x80\x80", R + R + R + R},
      {"lead byte followed by a lead byte", "\xC3\xC3\xA9", R + "\xC3\xA9"},
  };
  return cases;
}

}  // namespace dorvane::testing

#include <gtest/gtest.h>

#include <string>

#include "core/redaction.h"

namespace dorvane {
namespace {

struct MaskCase {
  const char* input;
  const char* expected;
};

TEST(RedactText, MasksValuesOfKeysAndBareApiKeys) {
  const MaskCase cases[] = {
      // Only the value goes; key, separator and the rest of the line stay.
      {"connecting with api_key=abc123 to backend", "connecting with api_key=[REDACTED] to backend"},
      {"Password : hunter2 next", "Password : [REDACTED] next"},
      {"API-Key:  k-123 next", "API-Key:  [REDACTED] next"},
      {"apikey=1;2", "apikey=[REDACTED]"},
      {"PASSPHRASE=x, authorization=y", "PASSPHRASE=[REDACTED] authorization=[REDACTED]"},
      // A key and a separator with nothing after them stay as they are.
      {"password:", "password:"},
      {"login failed for token = ", "login failed for token = "},
      {"secret:\t", "secret:\t"},
      // The key word need not begin a word.
      {"GITHUB_token=ghp_abc rest", "GITHUB_token=[REDACTED] rest"},
      // Line breaks and Unicode blanks are white space in the separator and end the value.
      {"token:\nabc def", "token:\n[REDACTED] def"},
      {"token\r\n=\r\nabc", "token\r\n=\r\n[REDACTED]"},
      {"password:\xc2\xa0hunter2", "password:\xc2\xa0[REDACTED]"},
      {"token=abc\xe3\x80\x80rest", "token=[REDACTED]\xe3\x80\x80rest"},
      // Left to right, without overlap: a value swallows what looks like another pair.
      {"token=a secret=b", "token=[REDACTED] secret=[REDACTED]"},
      {"token=secret=b c", "token=[REDACTED] c"},
      // Bare keys are replaced whole, prefix included.
      {"use dorvane_live_AbC-12_z now", "use [REDACTED] now"},
      {"dorvane_test_xyz", "[REDACTED]"},
      {"(dorvane_live_abc).", "([REDACTED])."},
      {"key dorvane_live_abc.def", "key [REDACTED].def"},
      {"token=dorvane_live_abc and dorvane_test_q", "token=[REDACTED] and [REDACTED]"},
      // No word boundary before the prefix, or not the key form: unchanged.
      {"xdorvane_live_abc", "xdorvane_live_abc"},
      {"_dorvane_live_abc", "_dorvane_live_abc"},
      {"\xc3\xa9" "dorvane_live_abc", "\xc3\xa9" "dorvane_live_abc"},
      {"dorvane_prod_abc", "dorvane_prod_abc"},
      {"DORVANE_LIVE_ABC", "DORVANE_LIVE_ABC"},
      {"dorvane_live_", "dorvane_live_"},
      // Nothing to mask.
      {"tokens are rotated daily", "tokens are rotated daily"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(redact_text(input), expected) << "input: " << input;
  }
}

TEST(RedactText, InformationSeparatorsCountAsWhiteSpace) {
  const MaskCase cases[] = {
      // U+001C..U+001F around the separator, and ending the value.
      {"password\x1c=hunter2", "password\x1c=[REDACTED]"},
      {"token=\x1d" "abc", "token=\x1d[REDACTED]"},
      {"secret\x1e:\x1fv rest", "secret\x1e:\x1f[REDACTED] rest"},
      {"api_key=abc\x1fnext", "api_key=[REDACTED]\x1fnext"},
      // Their neighbours stay ordinary characters.
      {"token\x1b=abc", "token\x1b=abc"},
      {"token=abc\x20" "def", "token=[REDACTED] def"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(redact_text(input), expected) << "input: " << input;
  }
}

TEST(RedactText, CountsMalformedUtf8BytesAsNeitherBlankNorWord) {
  const MaskCase cases[] = {
      // A bad byte does not end a value, and can be the whole value.
      {"token=ab\xff" "cd rest", "token=[REDACTED] rest"},
      {"token=\xfe\xff rest", "token=[REDACTED] rest"},
      {"password:\xc2\xa0\xff\xfe done", "password:\xc2\xa0[REDACTED] done"},
      // A bad byte before a bare key is a word boundary.
      {"\xff dorvane_live_abc \xfe", "\xff [REDACTED] \xfe"},
      {"\xff" "dorvane_live_abc", "\xff[REDACTED]"},
      // Bad bytes elsewhere are kept as they are: Latin-1, a truncated
      // sequence, an overlong form, an encoded surrogate, beyond U+10FFFF.
      {"caf\xe9 password=x", "caf\xe9 password=[REDACTED]"},
      {"\xe2\x80 secret: 1 \xc0\xaf", "\xe2\x80 secret: [REDACTED] \xc0\xaf"},
      {"\xed\xa0\x80token=1", "\xed\xa0\x80token=[REDACTED]"},
      {"\xf4\x90\x80\x80 ok \xff", "\xf4\x90\x80\x80 ok \xff"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(redact_text(input), expected) << "input: " << ::testing::PrintToString(input);
  }
}

TEST(RedactText, KeepsNulBytesAndLongLines) {
  const std::string input = std::string("a\0b token=x\0y z", 15) + std::string(100000, 'q');
  const std::string expected = std::string("a\0b token=[REDACTED] z", 22) + std::string(100000, 'q');
  EXPECT_EQ(redact_text(input), expected);
}

}  // namespace
}  // namespace dorvane

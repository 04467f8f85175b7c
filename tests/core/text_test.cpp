#include <gtest/gtest.h>

#include "core/text.h"
#include "utf8_cases.h"

namespace dorvane {
namespace {

// Text from outside (NVML's names and UUIDs, a mount table) reaches samples
// as valid UTF-8: every invalid sequence becomes U+FFFD, one per maximal
// invalid subsequence, and valid text is unchanged.
TEST(ValidUtf8, ReplacesEachInvalidSequence) {
  for (const testing::Utf8Case& c : testing::utf8_repair_cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_valid_utf8(c.bytes), c.text);
  }
}

}  // namespace
}  // namespace dorvane

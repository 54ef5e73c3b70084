/*
 * Pins textEqual to canonical equivalence: two encodings of é match, while a ligature, letter case
 * and a leading space still make a difference.
 */
#include <gtest/gtest.h>

#include "PrintAgentCore/Foundation/Text.hpp"

namespace orvane {
namespace {

TEST(TextEqual, CanonicalEquivalence) {
  EXPECT_TRUE(textEqual("caf\xC3\xA9", "cafe\xCC\x81"));
  EXPECT_FALSE(textEqual("\xEF\xAC\x81", "fi"));  // compatibility, not canonical
  EXPECT_FALSE(textEqual("Cafe", "cafe"));
  EXPECT_FALSE(textEqual(" a", "a"));
}

}  // namespace
}  // namespace orvane

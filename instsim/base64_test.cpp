/*
 * Checks Base64 in both directions against known pairs, all 256 byte values and malformed texts.
 */
#include "instsim/base64.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

TEST(Base64, KnownTextsAndRoundTrip) {
  const std::pair<std::string, std::string> known[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, coded] : known) {
    EXPECT_EQ(EncodeBase64(plain), coded);
    EXPECT_EQ(DecodeBase64(coded), plain);
  }
  // Covers bytes that are zero or above 0x7F; 256 bytes leave a remainder of one, so padding is
  // exercised as well.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
  EXPECT_EQ(DecodeBase64("Zm9v\nYmFy"), "foobar");
}

TEST(Base64, BadTextIsRefused) {
  // In turn: a short group, three '=', data after padding, a foreign character, and five symbols.
  for (const char* bad : {"Zm9", "Z===", "Zm=v", "Zm9v!", "====="}) {
    EXPECT_EQ(DecodeBase64(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace instsim

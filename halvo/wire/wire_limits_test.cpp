/*
 * Exercises the size parser on its own, then the client limits read from the process environment.
 * The environment tests change process-wide state through putenv, so their fixture blanks the
 * three settings after each case and the next case sees the defaults again.
 */
#include "halvo/wire/wire_limits.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace halvo {
namespace wire {
namespace {

TEST(ParseSize, DigitsAndBinarySuffixes) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {
      {"0", true, 0},
      {"4096", true, 4096},
      {"64K", true, 64 << 10},
      {"64M", true, 64 << 20},
      {"1G", true, 1 << 30},
      {"", false, 0},
      {"-1", false, 0},
      {"12x", false, 0},
      {"M", false, 0},
      {"1MB", false, 0},
      {" 1", false, 0},
      {"99999999999999999999", false, 0},
      {"17179869184G", false, 0},  // overflows when shifted
  };
  for (const Case& c : cases) {
    // Only an accepted text has its output compared; starting from 12345 means that "0" passes
    // only if the parser really wrote 0.
    uint64_t v = 12345;
    EXPECT_EQ(ParseSize(c.text, 0, UINT64_MAX, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Both bounds are inclusive: in [6, 10], 5 and 11 are refused while 10 is taken.
  uint64_t v = 0;
  EXPECT_FALSE(ParseSize("5", 6, 10, &v));
  EXPECT_FALSE(ParseSize("11", 6, 10, &v));
  EXPECT_TRUE(ParseSize("10", 6, 10, &v));
}

// putenv keeps the text it is given, so every setting is a static array; an
// empty value counts as unset, everywhere.
char kFrame1M[] = "HALVO_MAX_FRAME_BYTES=1M";
char kFrame2G[] = "HALVO_MAX_FRAME_BYTES=2G";
char kFrameUnset[] = "HALVO_MAX_FRAME_BYTES=";
char kName100[] = "HALVO_MAX_NAME_LENGTH=100";
char kNameUnset[] = "HALVO_MAX_NAME_LENGTH=";
char kArrayLots[] = "HALVO_MAX_ARRAY_LENGTH=lots";
char kArrayUnset[] = "HALVO_MAX_ARRAY_LENGTH=";

// Environment settings of the client; cleared after each case.
class LimitsEnvironment : public ::testing::Test {
 protected:
  void TearDown() override {
    putenv(kFrameUnset);
    putenv(kNameUnset);
    putenv(kArrayUnset);
  }
};

TEST_F(LimitsEnvironment, DefaultsWithoutSettings) {
  Limits limits = LimitsFromEnvironment();
  EXPECT_EQ(limits.max_frame_bytes, uint64_t{64} << 20);
  EXPECT_EQ(limits.max_array_length, uint64_t{16} << 20);
  EXPECT_EQ(limits.max_name_length, 4096u);
}

TEST_F(LimitsEnvironment, SettingsOverrideAndBadOnesAreNamed) {
  putenv(kFrame1M);
  putenv(kName100);
  Limits limits = LimitsFromEnvironment();
  EXPECT_EQ(limits.max_frame_bytes, uint64_t{1} << 20);
  EXPECT_EQ(limits.max_name_length, 100u);

  putenv(kArrayLots);
  // EXPECT_THROW could not look at the message, so the exception is caught by hand. The frame and
  // name settings are still valid here, which leaves the array setting as the one to be named.
  try {
    LimitsFromEnvironment();
    FAIL() << "a bad setting was accepted";
  } catch (const std::string& e) {
    EXPECT_NE(e.find("HALVO_MAX_ARRAY_LENGTH"), std::string::npos) << e;
  }
  // The bad array setting has to go first, or it could cause the throw expected below and the 2G
  // frame limit would go untested.
  putenv(kArrayUnset);
  putenv(kFrame2G);  // above the ceiling
  EXPECT_THROW(LimitsFromEnvironment(), std::string);
}

}  // namespace
}  // namespace wire
}  // namespace halvo

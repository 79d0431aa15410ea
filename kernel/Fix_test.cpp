/*
 * Checks the fixed-point quantiser against a table of inputs and exact expected results, then the
 * cases a table row cannot express. Each row builds a Fix from a format, a double and a mode, and
 * the test reads back value, format and mode. The remaining tests cover the sign of a rounded
 * zero, a Fix without a format, assignment between different formats, and the std::string thrown
 * for invalid arguments. The tests share only constant data, so they can run in any order.
 */
#include "Fix.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// One quantisation: `in` under the given format and mode must yield `out`. Results are compared
// with ==, so `out` has to be a value a double holds exactly, as multiples of a power of two are.
// For the 16.4 format, 0.3 * 4096 = 1228.8 is floored to 1228, hence the expected 1228 / 4096.
struct QuantiseCase {
  const char* what;
  int word_length;
  int integer_bits;
  double in;
  arith_type mode;
  double out;
};

// Format (8, 4): step 1/16, range [-8, 7.9375].
const QuantiseCase kCases[] = {
    {"truncate goes toward -inf", 8, 4, 0.3, TRUNCATE, 0.25},
    {"truncate goes toward -inf below 0", 8, 4, -0.3, TRUNCATE, -0.3125},
    {"round to nearest", 8, 4, 0.3, ROUND, 0.3125},
    {"round to nearest below 0", 8, 4, -0.3, ROUND, -0.3125},
    {"round: half step away from zero", 8, 4, 0.03125, ROUND, 0.0625},
    {"round: minus half step away from zero", 8, 4, -0.03125, ROUND, -0.0625},
    {"truncate: half step down", 8, 4, 0.03125, TRUNCATE, 0.0},
    {"truncate: minus half step down", 8, 4, -0.03125, TRUNCATE, -0.0625},
    {"on the grid stays", 8, 4, -7.5, TRUNCATE, -7.5},
    {"top of range", 8, 4, 7.9375, TRUNCATE_SATURATE, 7.9375},
    {"wrap past the top", 8, 4, 8.0, TRUNCATE, -8.0},
    {"wrap far past the top", 8, 4, 12.5, TRUNCATE, -3.5},
    {"wrap past the bottom", 8, 4, -9.0, TRUNCATE, 7.0},
    {"wrap far below", 8, 4, -20.25, TRUNCATE, -4.25},
    {"round up into overflow wraps", 8, 4, 7.97, ROUND, -8.0},
    {"saturate at the top", 8, 4, 8.0, TRUNCATE_SATURATE, 7.9375},
    {"saturate at the bottom", 8, 4, -9.0, TRUNCATE_SATURATE, -8.0},
    {"round up into overflow saturates", 8, 4, 7.97, ROUND_SATURATE, 7.9375},
    {"huge value wraps to 0 (a multiple of 2^W steps)", 8, 4, 1e300, TRUNCATE, 0.0},
    {"huge value saturates", 8, 4, 1e300, ROUND_SATURATE, 7.9375},
    {"NaN is 0 (wrap)", 8, 4, kNaN, TRUNCATE, 0.0},
    {"NaN is 0 (saturate)", 8, 4, kNaN, ROUND_SATURATE, 0.0},
    {"+inf saturates even in a wrap mode", 8, 4, kInf, ROUND, 7.9375},
    {"-inf saturates even in a wrap mode", 8, 4, -kInf, TRUNCATE, -8.0},
    {"16.4 format", 16, 4, 0.3, TRUNCATE, 1228.0 / 4096.0},
    {"1-bit format: range [-1, 0]", 1, 1, 0.7, TRUNCATE, 0.0},
    {"1-bit format: rounding up wraps", 1, 1, 0.7, ROUND, -1.0},
    {"1-bit format: rounding up saturates", 1, 1, 0.7, ROUND_SATURATE, 0.0},
    {"all fraction bits: range [-0.5, 0.5)", 8, 0, 0.5, TRUNCATE, -0.5},
    {"64-bit integers round", 64, 64, 3.5, ROUND, 4.0},
    {"64-bit integers wrap at 2^63", 64, 64, 9223372036854775808.0, TRUNCATE,
     -9223372036854775808.0},
    {"64-bit saturation answers the largest double below 2^63", 64, 64, 1e19, TRUNCATE_SATURATE,
     9223372036854774784.0},
    {"64-bit fraction step 2^-64", 64, 0, 0.25, TRUNCATE, 0.25},
    {"64-bit fraction wraps at 0.5", 64, 0, 0.5, ROUND, -0.5},
};

TEST(FixTest, QuantisesPerMode) {
  for (const QuantiseCase& c : kCases) {
    // Wrapping example in format (8, 4): 12.5 is 200 steps, which is not below 128, so 256 is
    // subtracted and -56 steps give -3.5. Overflow by rounding: 7.97 is 127.52 steps and rounds to
    // 128, which wraps to -8 but saturates to 127 steps, 7.9375.
    Fix f(c.word_length, c.integer_bits, c.in, c.mode);
    EXPECT_EQ(f.value(), c.out) << c.what;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit needs a check of its own.
    EXPECT_FALSE(std::signbit(f.value()) && f.value() == 0.0) << c.what << ": negative zero";
    EXPECT_EQ(f.wordLength(), c.word_length) << c.what;
    EXPECT_EQ(f.integerBits(), c.integer_bits) << c.what;
    EXPECT_EQ(f.arithMode(), c.mode) << c.what;
  }
}

// -0.01 is -0.16 steps of 1/16, and std::round turns that into -0.0. The + 0.0 at the end of the
// wrap path makes it positive.
TEST(FixTest, RoundingASmallNegativeGivesPositiveZero) {
  Fix f(8, 4, -0.01, ROUND);
  EXPECT_EQ(f.value(), 0.0);
  EXPECT_FALSE(std::signbit(f.value()));
}

TEST(FixTest, WithoutFormatHoldsTheDoubleAsGiven) {
  Fix none;
  EXPECT_EQ(none.wordLength(), 0);
  EXPECT_EQ(none.value(), 0.0);
  // Without a format the mode is stored but not applied: 0.3 comes back unrounded although ROUND
  // was given.
  Fix f(0.3, ROUND);
  EXPECT_EQ(f.wordLength(), 0);
  EXPECT_EQ(f.integerBits(), 0);
  EXPECT_EQ(f.arithMode(), ROUND);
  EXPECT_EQ(f.value(), 0.3);
}

// The destination starts with another word length and mode, so keeping its own format would show:
// 0.3 must arrive as 0.25, truncated on the 1/16 grid, not requantised to 16 bits.
TEST(FixTest, AssignmentTakesFormatAndValue) {
  Fix dest(16, 4, 1.0, ROUND_SATURATE);
  dest = Fix(8, 4, 0.3, TRUNCATE);
  EXPECT_EQ(dest.wordLength(), 8);
  EXPECT_EQ(dest.arithMode(), TRUNCATE);
  EXPECT_EQ(dest.value(), 0.25);
}

TEST(FixTest, RefusesInvalidFormatsAndModes) {
  struct Bad {
    int word_length, integer_bits, mode;
  };
  // The first five rows break one format limit each: word length 0, 65 or negative, integer bits
  // above the word length or negative. The last has a valid format, so only its mode can cause the
  // throw.
  const Bad kBad[] = {{0, 0, 0}, {65, 1, 0}, {8, 9, 0}, {8, -1, 0}, {-3, 0, 0}, {8, 4, 4}};
  for (const Bad& b : kBad) {
    EXPECT_THROW(Fix(b.word_length, b.integer_bits, 1.0, static_cast<arith_type>(b.mode)),
                 std::string)
        << b.word_length << "," << b.integer_bits << "," << b.mode;
  }
  // The constructor without a format checks the mode as well.
  EXPECT_THROW(Fix(1.0, static_cast<arith_type>(9)), std::string);
  // The message must quote the refused integer bits. That this format throws at all is checked by
  // the {8, 9, 0} row above.
  try {
    Fix(8, 9, 1.0, TRUNCATE);
  } catch (const std::string& e) {
    EXPECT_NE(e.find("integer bits 9"), std::string::npos) << e;
  }
}

}  // namespace

/*
 * Tests FormatDouble against fixed texts for typical and special values, then against a
 * printf-based reference over a wide sweep of doubles. The reference settles both the digits and
 * the layout, so the sweep catches a wrong exponent form as well as a lost digit.
 */
#include "halvo/value_format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

namespace {

// The printf form FormatDouble must keep: the fewest of 15, 16, 17 digits
// of "%.*g" that read back.
std::string PrintfForm(double d) {
  char buf[40];
  // One third fails to read back at 15 digits and passes at 16; 17 digits are enough for any
  // finite double.
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

TEST(FormatDouble, TextsOfTypicalValues) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.5, "2.5"},
      {10, "10"},
      {-0.5, "-0.5"},
      {0.1, "0.1"},
      {0.0, "0"},
      {-0.0, "-0"},
      {100000, "100000"},
      {1e15, "1e+15"},
      {123456789012345.0, "123456789012345"},
      {1e300, "1e+300"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "4.94065645841247e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) EXPECT_EQ(halvo::FormatDouble(c.value), c.text) << c.text;
  EXPECT_EQ(halvo::FormatDouble(std::nan("")), "nan");
}

// Every kind of double: random bit patterns cover all exponents, small
// integers and short decimals the values users type.
TEST(FormatDouble, SameTextAsPrintfAndReadsBack) {
  // The fixed seed makes a failure repeat on the next run.
  std::mt19937_64 rng(20240601);
  auto check = [](double d) {
    const std::string text = halvo::FormatDouble(d);
    // A failed ASSERT leaves only this call of the lambda, so the sweep goes on with later values.
    ASSERT_EQ(text, PrintfForm(d));
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
  };
  for (int k = 0; k < 50000; ++k) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    // NaN differs from itself, so the read-back comparison would fail even on the right text.
    if (std::isfinite(d)) check(d);
  }
  for (int k = -20000; k <= 20000; ++k) {
    check(static_cast<double>(k));
    check(k / 1000.0);
    check(k * 1e-7);
    check(static_cast<double>(k) * 1e12);
  }
  // Starts among the subnormals, which lie below about 2.2e-308, and ends at the largest power of
  // ten a double holds.
  for (int e = -320; e <= 308; ++e) {
    check(std::pow(10.0, e));
    check(std::nextafter(std::pow(10.0, e), 0.0));
    check(std::nextafter(std::pow(10.0, e), 1e308));
  }
  check(std::numeric_limits<double>::max());
  check(std::numeric_limits<double>::min());
  check(std::numeric_limits<double>::denorm_min());
}

}  // namespace

/*
 * Checks how ParseVal splits or refuses complex texts, and that formatted numbers read back as the
 * same double.
 */
#include <gtest/gtest.h>

#include "ArgResultInterface.h"
#include "halvo/value_format.h"

namespace {

TEST(ParseVal, SplitsEveryAcceptedForm) {
  struct Case {
    const char* text;
    bool ok;
    const char* real;
    const char* imag;
  } cases[] = {
      {"1+2i", true, "1", "+2i"},
      {"1-2.5i", true, "1", "-2.5i"},
      {"-1.5e-3+2e+2j", true, "-1.5e-3", "+2e+2j"},
      {"2.5i", true, "0", "2.5i"},
      {"i", true, "0", "i"},
      {"-i", true, "0", "-i"},
      {"4", true, "4", "0"},
      {" 4 ", true, "4", "0"},
      {"(1, 2)", true, "1", "2"},
      {"(1,-2)", true, "1", "-2"},
      {"", false, "", ""},
      {"abc", false, "", ""},
      {"1+xi", false, "", ""},
      {"(1 2)", false, "", ""},
      {"1+2", false, "", ""},
  };
  for (const Case& c : cases) {
    // Both outputs start with old content, so a refused text such as "(1 2)" passes only if
    // ParseVal clears them.
    std::string re = "stale", im = "stale";
    EXPECT_EQ(ComplexArgResult::ParseVal(c.text, re, im), c.ok) << c.text;
    EXPECT_EQ(re, c.real) << c.text;
    EXPECT_EQ(im, c.imag) << c.text;
  }
}

TEST(ValueText, NumbersReadBackExactly) {
  for (double d : {0.1, 2.5, -1e300, 1.0 / 3.0, 123456789.125, 0.0}) {
    // The comparison is exact on purpose: 1.0 / 3.0 written with only 15 digits would read back as
    // a different double.
    EXPECT_EQ(std::strtod(halvo::FormatDouble(d).c_str(), nullptr), d);
  }
  EXPECT_EQ(halvo::FormatDouble(2.5), "2.5");
  // A negative imaginary part brings its own sign, so the text is "1-2i" and not "1+-2i".
  EXPECT_EQ(halvo::FormatComplex(1, -2), "1-2i");
  EXPECT_EQ(halvo::FormatComplex(1, 2), "1+2i");
  EXPECT_EQ(halvo::FormatValue(halvo::Value::Bool(true)), "True");
}

}  // namespace

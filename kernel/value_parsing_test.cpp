/*
 * Runs the parsers over tables of accepted and refused texts and checks the wording of the error
 * message. Outputs start from a recognisable old value in the table tests, so one comparison shows
 * both that an accepted text was stored and that a refused one left the output alone. Scalars come
 * first, then arrays, whose refusals also name the failing element by its index from 0, and last
 * the message builder, which is called directly.
 */
#include "kernel/value_parsing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kernel {
namespace {

// Equal infinities compare equal, so the "inf" rows can share the table's plain equality check.
const double kInf = std::numeric_limits<double>::infinity();

TEST(ValueParsingTest, Ints) {
  struct Case {
    const char* text;
    bool ok;
    int value;
  };
  // Covers both ends of the int range and the first value past the upper one. The smallest int is
  // written as -2147483647 - 1 because 2147483648 alone does not fit an int.
  const Case kCases[] = {
      {"42", true, 42},
      {" -7 ", true, -7},
      {"+3", true, 3},
      {"\t12\n", true, 12},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-99999999999999999999", false, 0},
      {"2.5", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"4 2", false, 0},
      {"abc", false, 0},
      {"- 5", false, 0},
      {"12abc", false, 0},
  };
  for (const Case& c : kCases) {
    // No row holds -99, so finding it afterwards means that nothing was written.
    int v = -99;
    std::string why;
    EXPECT_EQ(parseInt(c.text, &v, &why), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.value : -99) << '"' << c.text << "\" (refusal keeps the old value)";
    if (!c.ok) {
      EXPECT_FALSE(why.empty()) << c.text;
    }
  }
  std::string why;
  int v = 0;
  // The table only asks for some reason; this pins the wording that tells a range error from a
  // malformed number.
  parseInt("2147483648", &v, &why);
  EXPECT_EQ(why, "out of the int range");
}

TEST(ValueParsingTest, Doubles) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case kCases[] = {
      {"2.5", true, 2.5},   {" -1e-3 ", true, -1e-3}, {".5", true, 0.5},
      {"+4", true, 4.0},    {"inf", true, kInf},      {"-inf", true, -kInf},
      {"0x1p3", true, 8.0}, {"1e-400", true, 0.0},  // underflow reads as the nearest double
      {"1e999", false, 0},  {"1,5", false, 0},        {"", false, 0},
      {"  ", false, 0},     {"1 2", false, 0},        {"x", false, 0},
      {"2.5j", false, 0},   {"1e", false, 0},
  };
  for (const Case& c : kCases) {
    double v = -99.0;
    std::string why;
    EXPECT_EQ(parseDouble(c.text, &v, &why), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(v, c.ok ? c.value : -99.0) << '"' << c.text << '"';
  }
  double v = 0;
  std::string why;
  // NaN is unequal to itself, so it can't be a table row compared with EXPECT_EQ and needs isnan.
  EXPECT_TRUE(parseDouble("nan", &v, &why));
  EXPECT_TRUE(std::isnan(v));
  EXPECT_FALSE(parseDouble("1e999", &v, &why));
  EXPECT_EQ(why, "out of the double range");
}

TEST(ValueParsingTest, Complexes) {
  struct Case {
    const char* text;
    bool ok;
    double re, im;
  };
  // Rows with several signs test where the real part ends: in "-1.5e+1+2.5e-1j" the first number
  // takes "-1.5e+1", giving -15, and the second takes "+2.5e-1", giving 0.25.
  const Case kCases[] = {
      {"1+2j", true, 1, 2},
      {"1-2j", true, 1, -2},
      {"3", true, 3, 0},
      {"-0.5", true, -0.5, 0},
      {"2.5j", true, 0, 2.5},
      {"-1e3j", true, 0, -1000},
      {"1e-3-4j", true, 0.001, -4},
      {"1e+2j", true, 0, 100},  // the exponent's sign is not a separator
      {"-1.5e+1+2.5e-1j", true, -15, 0.25},
      {"j", true, 0, 1},
      {"+j", true, 0, 1},
      {"-j", true, 0, -1},
      {"2+j", true, 2, 1},
      {"2-j", true, 2, -1},
      {"(1, 2)", true, 1, 2},
      {"(1,-2)", true, 1, -2},
      {" ( -1.5 ,  3 ) ", true, -1.5, 3},
      {" 1+2j ", true, 1, 2},
      {"", false, 0, 0},
      {"1+2i", false, 0, 0},
      {"2i", false, 0, 0},
      {"1 + 2j", false, 0, 0},
      {"1+ 2j", false, 0, 0},
      {"1+2", false, 0, 0},
      {"1+2jj", false, 0, 0},
      {"1++2j", false, 0, 0},
      {"j2", false, 0, 0},
      {"(1 2)", false, 0, 0},
      {"(1, 2j)", false, 0, 0},
      {"(1, 2", false, 0, 0},
      {"(1, 2, 3)", false, 0, 0},
      {"()", false, 0, 0},
      {"1e999+2j", false, 0, 0},
      {"x", false, 0, 0},
      {"+", false, 0, 0},
  };
  for (const Case& c : kCases) {
    Complex v(-9, -9);
    // A fresh string for each row, so a non-empty reason must come from this call and not from an
    // earlier refusal.
    std::string why;
    EXPECT_EQ(parseComplex(c.text, &v, &why), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, Complex(c.re, c.im)) << '"' << c.text << '"';
    } else {
      EXPECT_EQ(v, Complex(-9, -9)) << '"' << c.text << "\" (refusal keeps the old value)";
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(ValueParsingTest, Arrays) {
  // Starts with an element that the text does not hold, so appending instead of replacing would be
  // noticed.
  std::vector<int> ints{7};
  std::string why;
  EXPECT_TRUE(parseIntArray("1 2\t3 ", &ints, &why));
  EXPECT_EQ(ints, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(parseIntArray("", &ints, &why));
  EXPECT_TRUE(ints.empty());
  // Filled again because the empty text just cleared it; otherwise the blank text would have
  // nothing to remove.
  ints = {7};
  EXPECT_TRUE(parseIntArray("   ", &ints, &why));
  EXPECT_TRUE(ints.empty());

  std::vector<double> doubles{7};
  EXPECT_TRUE(parseDoubleArray(" 1 2.5  -3e2 ", &doubles, &why));
  EXPECT_EQ(doubles, (std::vector<double>{1, 2.5, -300}));

  std::vector<Complex> complexes;
  EXPECT_TRUE(parseComplexArray("1+2j 3-4j ", &complexes, &why));
  EXPECT_EQ(complexes, (std::vector<Complex>{Complex(1, 2), Complex(3, -4)}));
  // Mixes pairs with plain elements: the blank inside "(1, 2)" must not split it, while the one
  // after ")" must.
  EXPECT_TRUE(parseComplexArray("(1, 2) 3 (4,5) 2.5j", &complexes, &why));
  EXPECT_EQ(complexes,
            (std::vector<Complex>{Complex(1, 2), Complex(3, 0), Complex(4, 5), Complex(0, 2.5)}));
}

TEST(ValueParsingTest, ArrayRefusalNamesTheElementAndKeepsTheOldValue) {
  struct Case {
    const char* text;
    const char* why;
  };
  // In "1,2" the comma is no separator, so the whole text is element 0 and strtod stops before its
  // end.
  const Case kCases[] = {
      {"1 x 3", "element 1 (\"x\"): not a number"},
      {"1 2 1e999", "element 2 (\"1e999\"): out of the double range"},
      {"1,2", "element 0 (\"1,2\"): not a number"},
  };
  for (const Case& c : kCases) {
    std::vector<double> doubles{7, 8};
    std::string why;
    EXPECT_FALSE(parseDoubleArray(c.text, &doubles, &why)) << c.text;
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(doubles, (std::vector<double>{7, 8}));
  }
  std::vector<int> ints{7};
  std::string why;
  EXPECT_FALSE(parseIntArray("1 2.5", &ints, &why));
  EXPECT_EQ(why, "element 1 (\"2.5\"): not an integer");
  EXPECT_EQ(ints, std::vector<int>{7});

  std::vector<Complex> complexes;
  // With no ")" the element has no known end, so the message quotes everything from its "(" to the
  // end of the text.
  EXPECT_FALSE(parseComplexArray("1+2j (3, 4", &complexes, &why));
  EXPECT_EQ(why, "element 1 (\"(3, 4\"): no closing \")\"");
  // Without a blank between them the two pairs form a single element, which is not a valid pair.
  EXPECT_FALSE(parseComplexArray("(1, 2)(3, 4)", &complexes, &why));
  EXPECT_FALSE(parseComplexArray("1+2i", &complexes, &why));
  // Covers all three refusals above: the first read "1+2j" before failing, yet that element must
  // not appear.
  EXPECT_TRUE(complexes.empty());
}

TEST(ValueParsingTest, UnreadableValueText) {
  EXPECT_EQ(unreadableValue("INT", "gain", "abc", "not an integer"),
            "INT parameter \"gain\": cannot read \"abc\": not an integer");
  EXPECT_EQ(unreadableValue("FLOAT", "", "x", "not a number"),
            "FLOAT parameter: cannot read \"x\": not a number");
  EXPECT_EQ(unreadableValue("COMPLEX", "", nullptr, ""),
            "COMPLEX parameter: cannot read a null text");
  const std::string longText(1000, '7');
  const std::string message = unreadableValue("INT", "", longText.c_str(), "out of the int range");
  // Only 200 of the 1000 digits are quoted. With the wording around them the message comes to 272
  // characters, below the bound.
  EXPECT_LT(message.size(), 300u);
  EXPECT_NE(message.find("(1000 characters)"), std::string::npos) << message;
}

}  // namespace
}  // namespace kernel

/*
 * Checks the template functions against tables of cases: a template is compiled, then either
 * formatted with a value or matched against a message, and the text that comes out is compared
 * with the text expected. Refusals show as a thrown std::string when compiling or formatting, and
 * as an empty optional when matching or reading numbers. The table tests pass no generator, since
 * their templates draw no random numbers; the one random test owns a seeded generator.
 */
#include "instsim/py_format.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

PyValue Float(double v) {
  PyValue value;
  value.kind = PyValue::Kind::kFloat;
  value.number = v;
  return value;
}
PyValue Int(int64_t v) {
  PyValue value;
  value.kind = PyValue::Kind::kInt;
  value.integer = v;
  return value;
}
// Leaves kind alone, since a fresh PyValue is already kStr.
PyValue Str(const char* v) {
  PyValue value;
  value.text = v;
  return value;
}

TEST(PyFormat, RepliesAsPythonFormatsThem) {
  // Each expectation is what Python's str.format answers.
  struct Case {
    const char* format;
    PyValue value;
    const char* expect;
  };
  // Two rows turn on rounding. 2.25 is exact in binary, so {:.1f} meets a true tie and goes to the
  // even digit, 2.2. In {:.3} the 3 counts significant digits, and 1234.5 has exponent 3, too
  // large for that precision, so it turns to 1.23e+03.
  const Case cases[] = {
      {"{:.2f}", Float(100.0), "100.00"},
      {"{:+.8E}", Float(1.0), "+1.00000000E+00"},
      {"{:d}", Int(5), "5"},
      {"{}", Float(100.0), "100.0"},
      {"{}", Float(1e16), "1e+16"},
      {"{}", Float(1e-05), "1e-05"},
      {"{}", Float(0.1), "0.1"},
      {"{:>8}", Float(2.5), "     2.5"},
      {"{:<8}|", Float(2.5), "2.5     |"},
      {"{:10}", Float(2.5), "       2.5"},
      {"{:010}", Float(2.5), "00000002.5"},
      {"{:*^9.1f}", Float(3.14159), "***3.1***"},
      {"{:08.3f}", Float(-3.14159), "-003.142"},
      {"{:x}", Int(255), "ff"},
      {"{:#x}", Int(255), "0xff"},
      {"{:.1%}", Float(0.256), "25.6%"},
      {"{:s}", Str("P6V"), "P6V"},
      {"{:>5s}", Str("ab"), "   ab"},
      {"{}", Int(7), "7"},
      {"{0}", Int(7), "7"},
      {"{:.3}", Float(1.0), "1.0"},
      {"{:.3}", Float(1234.5), "1.23e+03"},
      {"{:+}", Float(2.0), "+2.0"},
      {"{:e}", Float(12345.678), "1.234568e+04"},
      {"{:g}", Float(1e-7), "1e-07"},
      {"V={:.1f} V", Float(2.25), "V=2.2 V"},
      {"{{x}} {:d}", Int(3), "{x} 3"},
      {"{:.2f}", Int(7), "7.00"},  // an int through a float type
      {"no field", Int(7), "no field"},
      {"ab BYTES(cd 0a) ef", Int(0), "ab \xcd\n ef"},
      {"BYTES()", Int(0), "BYTES()"},
      {"BYTES(4)", Int(0), "BYTES(4)"},  // odd count: text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatPy(CompilePyFormat(c.format), c.value, nullptr), c.expect) << c.format;
  }
}

TEST(PyFormat, ValuesAFormatDoesNotTakeAreRefused) {
  struct Case {
    const char* format;
    PyValue value;
  };
  // An int may pass through a float type, as 7 gives 7.00 above, but a float is refused by an
  // integer type even when it is whole, as 2 is with {:x}.
  const Case cases[] = {
      {"{:d}", Float(1.5)}, {"{:.2f}", Str("x")}, {"{:s}", Int(1)}, {"{:x}", Float(2)}};
  for (const Case& c : cases) {
    EXPECT_THROW(FormatPy(CompilePyFormat(c.format), c.value, nullptr), std::string) << c.format;
  }
}

TEST(PyFormat, TemplatesThatCannotBeCarriedAreRefusedWhenCompiled) {
  for (const char* bad :
       {"{", "}", "{:,}", "{:_d}", "{:=10d}", "{:n}", "{!r}", "{:.f}", "{:q}", "{RANDOM(1, 2)}",
        "{RANDOM(2, 1, 3)}", "{RANDOM(0, 1, 0)}", "{:{}}", "{:99999d}"}) {
    EXPECT_THROW(CompilePyFormat(bad), std::string) << bad;
  }
}

TEST(PyFormat, RandomFieldsGiveCountNumbersWithinTheirRange) {
  // A fixed seed draws the same numbers on every run of a build, so a failure can be repeated.
  std::mt19937_64 random(7);
  const PyFormat format = CompilePyFormat("{RANDOM(0, 4.55, 16):.5f}");
  const std::string text = FormatPy(format, PyValue(), &random);
  size_t count = 0;
  size_t at = 0;
  while (true) {
    const size_t comma = text.find(',', at);
    // At the last number comma is npos, and substr cuts the huge length back to the end of the
    // text.
    const std::string number = text.substr(at, comma - at);
    const double value = std::stod(number);
    EXPECT_GE(value, 0);
    // The upper bound is included because five decimals can round up to it: a draw of 4.549998
    // prints as 4.55000.
    EXPECT_LE(value, 4.55);
    // Digits after the point: 3.14159 has 7 characters with the point at index 1, so 7 - 1 - 1 =
    // 5. The layout applies to the single numbers, not to the joined text.
    EXPECT_EQ(number.size() - number.find('.') - 1, 5u) << number;
    ++count;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(ValueFieldCount(format), 0u);
}

TEST(PyFormat, SetterPatternsGiveTheirValueBack) {
  struct Case {
    const char* pattern;
    const char* message;
    const char* value;  // nullptr: no match
  };
  // A match gives the text as it was sent, neither converted nor rounded, and the layout's
  // precision does not limit it: {:.2f} takes 100 and -1.5e3 alike.
  const Case cases[] = {
      {"!FREQ {:.2f}", "!FREQ 10.3", "10.3"},
      {"!FREQ {:.2f}", "!FREQ 100", "100"},
      {"!FREQ {:.2f}", "!FREQ -1.5e3", "-1.5e3"},
      {"!FREQ {:.2f}", "!FREQ .5", ".5"},
      {"!FREQ {:.2f}", "!FREQ abc", nullptr},
      {"!FREQ {:.2f}", "!FREQ ", nullptr},
      {"!FREQ {:.2f}", "!FREQ 1 2", nullptr},
      {"!FREQ {:.2f}", "?FREQ 1", nullptr},
      {"!OUT {:d}", "!OUT 1", "1"},
      {"!OUT {:d}", "!OUT +12", "+12"},
      {"!OUT {:d}", "!OUT 1.5", nullptr},
      {"INST {:s}", "INST P25V", "P25V"},
      {"INST {:s}", "INST two words", "two words"},
      {"INST {}", "INST x", "x"},
      {"SENS1:FREQ {:.2f} MHZ", "SENS1:FREQ 2.5 MHZ", "2.5"},
      {"SENS1:FREQ {:.2f} MHZ", "SENS1:FREQ 2.5", nullptr},
      {"FREQ {:.2f}MHZ", "FREQ 2.5MHZ", "2.5"},
      {"REG {:x}", "REG 1f", "1f"},
      {"REG {:x}", "REG 1g", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> got = MatchPy(CompilePyFormat(c.pattern), c.message);
    if (c.value == nullptr) {
      // The streamed *got is evaluated only when the expectation fails, which is when got holds a
      // text.
      EXPECT_FALSE(got.has_value()) << c.pattern << " / " << c.message << " took " << *got;
    } else {
      EXPECT_EQ(got.value_or("<no match>"), c.value) << c.pattern << " / " << c.message;
    }
  }
}

TEST(PyFormat, NumbersAsPythonReadsThem) {
  EXPECT_EQ(PyFloat(" 1e3 ").value_or(-1), 1000);
  EXPECT_EQ(PyFloat("-.5").value_or(0), -0.5);
  EXPECT_FALSE(PyFloat("1,5").has_value());
  EXPECT_FALSE(PyFloat("").has_value());
  EXPECT_EQ(PyInt("+12").value_or(0), 12);
  EXPECT_FALSE(PyInt("1.0").has_value());
  // int64_t ends near 9.2e18 and this is about 1e20: overflow gives no value, not a clamped one.
  EXPECT_FALSE(PyInt("99999999999999999999").has_value());
}

}  // namespace
}  // namespace instsim

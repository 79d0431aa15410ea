/*
 * Checks the conversions between client values and native parameter types, both the results and
 * the wording of refusals. The first test walks a table in which a row pairs an input with a small
 * helper that converts it and writes the result as text, so that one loop can compare rows of
 * different target types. The second checks the text forms and type names directly.
 */
#include "server/native/native_coerce.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace halvod {
namespace native {
namespace {

using halvo::Value;

// Each case: a value, a target, and either the converted value (as text) or
// a piece of the refusal.
struct Case {
  const char* what;
  Value in;
  std::function<std::string(const Value&)> convert;
  std::string expected;  // converted value
  std::string refusal;   // non-empty: must throw a text containing this
};

// The result is compared in ToText's shortest form, so the input " 2.5e2 " is expected as "250".
std::string D(const Value& v) { return ToText(Value::Double(ToDouble(v))); }
std::string I(const Value& v) { return std::to_string(ToInt32(v)); }
std::string B(const Value& v) { return std::to_string(ToByte(v)); }
// Spelled in lower case here, unlike the "True" and "False" of ToText.
std::string T(const Value& v) { return ToBool(v) ? "true" : "false"; }
std::string C(const Value& v) {
  halvo_complex c = ToComplex(v);
  return ToText(Value::Complex(c.re, c.im));
}

TEST(NativeCoerce, ConvertsWhatFitsAndRefusesTheRest) {
  // Rows sit on both sides of a limit where there is one: 255 passes as a Byte and 256 does not,
  // and 2147483648 is one more than an Int32 holds.
  const Case cases[] = {
      {"double as double", Value::Double(2.5), D, "2.5", ""},
      {"int as double", Value::Int(-7), D, "-7", ""},
      {"byte as double", Value::Byte(200), D, "200", ""},
      {"bool as double", Value::Bool(true), D, "1", ""},
      {"numeric text as double", Value::Text(" 2.5e2 "), D, "250", ""},
      {"partly numeric text", Value::Text("12abc"), D, "", "the text \"12abc\" as a Double"},
      {"empty text", Value::Text(""), D, "", "as a Double"},
      {"complex as double", Value::Complex(1, 2), D, "", "the Complex (1, 2) as a Double"},
      {"whole double as int", Value::Double(5.0), I, "5", ""},
      {"fraction as int", Value::Double(3.9), I, "", "not a whole number"},
      {"nan as int", Value::Double(std::nan("")), I, "", "not a whole number"},
      {"int32 limits", Value::Int(-2147483648LL), I, "-2147483648", ""},
      {"beyond int32", Value::Int(2147483648LL), I, "", "outside the Int32 range"},
      {"text as int", Value::Text("42"), I, "42", ""},
      {"byte range top", Value::Int(255), B, "255", ""},
      {"beyond byte", Value::Int(256), B, "", "outside the Byte range"},
      {"negative byte", Value::Double(-1), B, "", "outside the Byte range"},
      {"True text", Value::Text("True"), T, "true", ""},
      {"FALSE text", Value::Text("FALSE"), T, "false", ""},
      {"1 text", Value::Text("1"), T, "true", ""},
      {"other text as bool", Value::Text("yes"), T, "", "as a Bool"},
      {"int as bool", Value::Int(2), T, "true", ""},
      {"zero as bool", Value::Double(0.0), T, "false", ""},
      {"complex as bool", Value::Complex(0, 1), T, "", "as a Bool"},
      {"complex as complex", Value::Complex(1.5, -2), C, "(1.5, -2)", ""},
      {"real as complex", Value::Int(3), C, "(3, 0)", ""},
      {"text as complex", Value::Text("1+2i"), C, "", "as a Complex"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty `refusal` marks a row that must convert; otherwise `expected` is not looked at.
    if (c.refusal.empty()) {
      EXPECT_EQ(c.convert(c.in), c.expected);
    } else {
      // Only std::string is caught, the type the conversions throw. Any other exception leaves the
      // loop and fails the test.
      try {
        c.convert(c.in);
        // Reached only when the conversion did not throw. ADD_FAILURE records the failure without
        // stopping, so the remaining rows still run.
        ADD_FAILURE() << "accepted";
      } catch (const std::string& why) {
        EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      }
    }
  }
}

TEST(NativeCoerce, TextFormsRoundTrip) {
  EXPECT_EQ(ToText(Value::Double(0.1)), "0.1");
  // Compared exactly, not within a tolerance: the shortest text of 1.0 / 3 must read back as the
  // very same double.
  EXPECT_EQ(ToDouble(Value::Text(ToText(Value::Double(1.0 / 3)))), 1.0 / 3);
  EXPECT_EQ(ToText(Value::Bool(false)), "False");
  EXPECT_EQ(ToText(Value::Byte(9)), "9");
  EXPECT_EQ(TypeName(HALVO_COMPLEX, true), "Complex[]");
  EXPECT_EQ(TypeName(HALVO_STRING, false), "String");
}

}  // namespace
}  // namespace native
}  // namespace halvod

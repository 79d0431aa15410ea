// Checked conversions between client values and C scalars: every C type's
// edges, both ways.
#include "server/xol/xol_convert.h"

#include <gtest/gtest.h>

#include <cstring>

namespace halvod {
namespace xol {
namespace {

using halvo::Value;

// Each row pairs a value at one end of a C type's range with the first one beyond it, such as 255
// and 256 for uint8. The unsigned 64-bit maximum comes as Text because it is above what int64_t
// holds and a double would round it.
TEST(XolConvertTest, IntegerEdgesFitAndOnePastDoesNot) {
  struct Case {
    CBase c;
    Value fits;
    Value past;
  } const cases[] = {
      {CBase::kInt8, Value::Int(-128), Value::Int(-129)},
      {CBase::kInt8, Value::Int(127), Value::Int(128)},
      {CBase::kUInt8, Value::Int(255), Value::Int(256)},
      {CBase::kUInt8, Value::Int(0), Value::Int(-1)},
      {CBase::kInt16, Value::Int(-32768), Value::Double(-32769)},
      {CBase::kUInt16, Value::Text("65535"), Value::Text("65536")},
      {CBase::kInt32, Value::Int(2147483647), Value::Int(2147483648)},
      {CBase::kUInt32, Value::Double(4294967295.0), Value::Double(4294967296.0)},
      {CBase::kInt64, Value::Text("-9223372036854775808"), Value::Text("9223372036854775808")},
      {CBase::kUInt64, Value::Text("18446744073709551615"), Value::Text("18446744073709551616")},
      {CBase::kUInt64, Value::Int(0), Value::Int(-1)},
  };
  for (const Case& c : cases) {
    unsigned char out[8] = {};
    // The enum's number is printed on failure to tell which C type's row broke.
    EXPECT_NO_THROW(ToC(c.fits, VBase::kInt32, c.c, out)) << static_cast<int>(c.c);
    EXPECT_THROW(ToC(c.past, VBase::kInt32, c.c, out), std::string);
  }
}

TEST(XolConvertTest, ExactValuesArriveUnchanged) {
  uint64_t u = 0;
  // This text is the largest uint64_t. A detour through double would round it up to 2^64, which no
  // longer fits, so the digits have to be read as an integer.
  ToC(Value::Text("18446744073709551615"), VBase::kInt32, CBase::kUInt64, &u);
  EXPECT_EQ(u, ~uint64_t{0});
  int16_t s = 0;
  ToC(Value::Double(-300), VBase::kInt32, CBase::kInt16, &s);
  EXPECT_EQ(s, -300);
  bool b = false;
  ToC(Value::Text("true"), VBase::kBool, CBase::kBool, &b);
  EXPECT_TRUE(b);
  float f = 0;
  ToC(Value::Double(0.25), VBase::kDouble, CBase::kFloat, &f);
  EXPECT_EQ(f, 0.25f);
  // The largest finite float is about 3.4e38, so 1e39 must be refused instead of becoming
  // infinity.
  EXPECT_THROW(ToC(Value::Double(1e39), VBase::kDouble, CBase::kFloat, &f), std::string);
  EXPECT_THROW(ToC(Value::Double(2.5), VBase::kInt32, CBase::kInt32, &s), std::string);
  EXPECT_THROW(ToC(Value::Complex(1, 1), VBase::kInt32, CBase::kInt32, &s), std::string);
}

TEST(XolConvertTest, CValuesThatDoNotFitTheResultTypeAreRefused) {
  const int64_t big = int64_t{1} << 40;
  EXPECT_THROW(FromC(&big, CBase::kInt64, VBase::kInt32), std::string);
  // 2^40 is too large for an int32 but is a power of two, so the same C value passes once the
  // result type is Double.
  EXPECT_EQ(FromC(&big, CBase::kInt64, VBase::kDouble).re, static_cast<double>(big));
  const int64_t huge = (int64_t{1} << 53) + 1;  // no Double holds it exactly
  // The value is 9007199254740993 and the nearest double is 9007199254740992, so a plain cast
  // would change it silently.
  EXPECT_THROW(FromC(&huge, CBase::kInt64, VBase::kDouble), std::string);
  const uint32_t u = 4000000000u;
  EXPECT_THROW(FromC(&u, CBase::kUInt32, VBase::kInt32), std::string);
  const int32_t neg = -1;
  EXPECT_THROW(FromC(&neg, CBase::kInt32, VBase::kByte), std::string);
  const double half = 0.5;
  EXPECT_THROW(FromC(&half, CBase::kDouble, VBase::kInt32), std::string);
  const double whole = -3;
  EXPECT_EQ(FromC(&whole, CBase::kDouble, VBase::kInt32).i, -3);
  const int8_t two = 2;
  EXPECT_TRUE(FromC(&two, CBase::kInt8, VBase::kBool).i);
}

TEST(XolConvertTest, ArrayElementsNameTheirPosition) {
  const std::vector<Value> in = {Value::Int(1), Value::Int(300)};
  uint8_t out[2];
  try {
    ArrayToC(in, VBase::kByte, CBase::kUInt8, out);
    // FAIL records the failure and returns from the test; it throws no std::string, so the handler
    // below does not take it for the expected error.
    FAIL() << "nothing thrown";
  } catch (const std::string& why) {
    // Positions count from zero: 1 passes as element 0 and 300 stops the conversion at element 1.
    EXPECT_EQ(why, "element 1: 300 does not fit a uint8");
  }
  const float fs[] = {1.5f, 2.0f};
  double ds[2];
  ArrayFromC(fs, CBase::kFloat, VBase::kDouble, 2, ds);
  EXPECT_EQ(ds[0], 1.5);
  EXPECT_EQ(ds[1], 2.0);
}

}  // namespace
}  // namespace xol
}  // namespace halvod

/*
 * Tests ReadValues from both sides with tables of cases: texts that must read, and texts that must
 * be refused with an exact message. Show flattens the resulting values into one string, so a
 * single comparison covers their number, order, type and content. StoreValues is not exercised
 * here.
 */
#include "tools/halvoctl/value_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoctl {
namespace {

using halvo::Value;
using halvo::ValueTag;

// Each value is written as a tag letter, a colon and its content, joined by "|": the array text
// "1,2.5, 3" shows as "D:1|D:2.5|D:3". The tag keeps a Byte 1 apart from an Int32 1, and an empty
// list ("") apart from one empty text ("T:").
std::string Show(const std::vector<Value>& values) {
  std::string s;
  for (const Value& v : values) {
    if (!s.empty()) s += "|";
    switch (v.tag) {
      case ValueTag::kText:
        s += "T:" + v.text;
        break;
      case ValueTag::kDouble:
        // PrintToString writes 2.5 as "2.5", where std::to_string would pad it to "2.500000".
        s += "D:" + testing::PrintToString(v.re);
        break;
      case ValueTag::kInt:
        s += "I:" + std::to_string(v.i);
        break;
      case ValueTag::kByte:
        s += "U:" + std::to_string(v.i);
        break;
      case ValueTag::kBool:
        s += std::string("B:") + (v.i != 0 ? "1" : "0");
        break;
      case ValueTag::kComplex:
        s += "C:" + testing::PrintToString(v.re) + "," + testing::PrintToString(v.im);
        break;
    }
  }
  return s;
}

TEST(ValueReader, ReadsEachTypeByItsName) {
  struct Case {
    const char* type;
    bool is_array;
    const char* text;
    const char* values;
  };
  // The Int32 rows sit on both limits of the type and the Byte row on its upper one. "a, b " must
  // keep its comma and its last space because a String is not split or trimmed, while "a,,b" as an
  // array must keep its empty middle element.
  const Case cases[] = {
      {"Double", false, "2.5", "D:2.5"},
      {"Double", false, " -1e3 ", "D:-1000"},
      {"Int32", false, "-2147483648", "I:-2147483648"},
      {"Int32", false, "2147483647", "I:2147483647"},
      {"Byte", false, "255", "U:255"},
      {"Bool", false, "TRUE", "B:1"},
      {"Bool", false, "0", "B:0"},
      {"Complex", false, "1+2i", "C:1,2"},
      {"Complex", false, "(3, -4)", "C:3,-4"},
      {"Complex", false, "-i", "C:0,-1"},
      {"Complex", false, "2.5", "C:2.5,0"},
      {"String", false, "a, b ", "T:a, b "},
      {"String", false, "", "T:"},
      {"Object", false, "anything", "T:anything"},
      // Arrays: comma lists, by the name's "[]" or by the argument's flag.
      {"Double[]", false, "1,2.5, 3", "D:1|D:2.5|D:3"},
      {"Double", true, "4", "D:4"},
      {"Double[]", false, "", ""},
      {"Int32[]", false, "1,-2", "I:1|I:-2"},
      {"Byte[]", false, "0,17,255", "U:0|U:17|U:255"},
      {"Bool[]", false, "true,false,1", "B:1|B:0|B:1"},
      {"Complex[]", false, "1+i,(2, 3),-4j", "C:1,1|C:2,3|C:0,-4"},
      {"String[]", false, "a,,b", "T:a|T:|T:b"},
  };
  for (const Case& c : cases) {
    std::vector<Value> values;
    try {
      values = ReadValues(c.type, c.is_array, c.text);
    } catch (const std::string& why) {
      ADD_FAILURE() << c.type << " \"" << c.text << "\": " << why;
      continue;
    }
    EXPECT_EQ(Show(values), c.values) << c.type << " \"" << c.text << "\"";
  }
}

TEST(ValueReader, RefusesTextsThatDoNotReadAsTheType) {
  struct Case {
    const char* type;
    const char* text;
    const char* reason;
  };
  // 2147483648, 256 and -1 each lie one step outside their range and must get the range message,
  // not the "is not" one. The array rows show that only the bad element is quoted, but under the
  // full type name: "1,,2" fails on its empty second piece.
  const Case cases[] = {
      {"Double", "", "\"\" is not a number (Double)"},
      {"Double", "2.5V", "\"2.5V\" is not a number (Double)"},
      {"Int32", "1.5", "\"1.5\" is not a whole number (Int32)"},
      {"Int32", "2147483648", "\"2147483648\" is outside -2147483648..2147483647 (Int32)"},
      {"Byte", "256", "\"256\" is outside 0..255 (Byte)"},
      {"Byte", "-1", "\"-1\" is outside 0..255 (Byte)"},
      {"Bool", "yes", "\"yes\" is not true, false, 1 or 0 (Bool)"},
      {"Complex", "1+2k", "\"1+2k\" is not a complex number (Complex)"},
      {"Double[]", "1,,2", "\"\" is not a number (Double[])"},
      {"Int32[]", "1,x", "\"x\" is not a whole number (Int32[])"},
  };
  for (const Case& c : cases) {
    // Stays empty when nothing is thrown, which matches no row and so fails the case.
    std::string reason;
    try {
      // The flag is false throughout; the array rows become lists through the "[]" in their names.
      ReadValues(c.type, false, c.text);
    } catch (const std::string& why) {
      reason = why;
    }
    EXPECT_EQ(reason, c.reason) << c.type << " \"" << c.text << "\"";
  }
}

}  // namespace
}  // namespace halvoctl

/*
 * Checks how instrument replies become results, from single fields through comma-separated text to
 * binary blocks. Small builders make result definitions and wrap payloads in block headers, and
 * the tests pass these to the parsers and compare the filled slots. Malformed input is checked by
 * the exact text of the thrown std::string, so a change of wording in the parser has to be made
 * here too. Array results are read back through their raw pointer, which is valid as long as the
 * result holding the storage lives.
 */
#include "server/driver/reply_parse.h"

#include <gtest/gtest.h>

#include <cstring>

namespace halvod {
namespace driver {
namespace {

// The fixed name is what the "result r: " prefix in an expected message comes from. Fields not set
// here keep the defaults of ResultDef.
ResultDef Result(ValueType type, std::vector<std::string> values = {}) {
  ResultDef r;
  r.name = "r";
  r.type = type;
  r.values = std::move(values);
  return r;
}

ResultDef Block(ValueType type, BlockElement e, bool big = false) {
  ResultDef r = Result(type);
  r.form = ArrayForm::kBlock;
  r.element = e;
  r.big_endian = big;
  return r;
}

// The digit count is the length of the length: 8 bytes give "#18" before the payload, 800000 bytes
// give "#6800000" and an empty payload gives "#10".
std::string BlockOf(const std::string& payload) {
  const std::string len = std::to_string(payload.size());
  return "#" + std::to_string(len.size()) + len + payload;
}

// The values are copied out, so the returned vector stays usable after the result is filled again.
std::vector<double> Doubles(const halvo::ResultValue& r) {
  EXPECT_EQ(r.native_type, halvo::NativeType::kDouble);
  const double* p = static_cast<const double*>(r.native_begin);
  return std::vector<double>(p, p + r.native_count);
}

TEST(ReplyParseTest, Fields) {
  EXPECT_EQ(ParseReal("1.2345"), 1.2345);
  // Covers three steps at once: the blank and the carriage return are trimmed, the plus is taken
  // off, and the exponent is read.
  EXPECT_EQ(ParseReal(" +1.5E3\r"), 1500.0);
  EXPECT_EQ(ParseReal("-3.5e-06"), -3.5e-06);
  EXPECT_EQ(ParseWhole("+1.001E3", 0, 5000, "Int32"), 1001);
  EXPECT_TRUE(ParseTruth("1"));
  EXPECT_TRUE(ParseTruth("on"));
  EXPECT_FALSE(ParseTruth("OFF"));
  // No word matches "+0", so it is accepted through the numeric path.
  EXPECT_FALSE(ParseTruth("+0"));
  const struct {
    std::string text;
    std::string why;
  } bad[] = {
      {"abc", "\"abc\" is not a number"},
      {"", "\"\" is not a number"},
      {"1.5x", "\"1.5x\" is not a number"},
      {"+-1", "\"+-1\" is not a number"},
      {"1e999", "\"1e999\" is outside the range of a Double"},
  };
  for (const auto& c : bad) {
    try {
      ParseReal(c.text);
      // Reached when nothing was thrown; without it, a bad field that was accepted would pass
      // unnoticed.
      ADD_FAILURE() << c.text;
    } catch (const std::string& why) {
      EXPECT_EQ(why, c.why);
    }
  }
  // The first value fails for its fraction, the second for its range.
  EXPECT_THROW(ParseWhole("1.5", 0, 10, "Int32"), std::string);
  EXPECT_THROW(ParseWhole("300", 0, 255, "Byte"), std::string);
  // A number other than 0 and 1, then text that is no number at all; both end in the same error.
  EXPECT_THROW(ParseTruth("2"), std::string);
  EXPECT_THROW(ParseTruth("maybe"), std::string);
}

TEST(ReplyParseTest, TextReplies) {
  struct Case {
    std::vector<ResultDef> results;
    std::string reply;
    std::vector<std::string> expected;  // per result, as text of the value
  };
  // Doubles are printed with std::to_string, which keeps six decimals, so the expected strings are
  // built with it too. Tags without a case of their own are read from the integer member.
  auto text = [](const halvo::Value& v) {
    switch (v.tag) {
      case halvo::ValueTag::kDouble:
        return std::to_string(v.re);
      case halvo::ValueTag::kComplex:
        return std::to_string(v.re) + "|" + std::to_string(v.im);
      case halvo::ValueTag::kText:
        return v.text;
      default:
        return std::to_string(v.i);
    }
  };
  const std::vector<Case> cases = {
      {{Result(ValueType::kDouble)}, "1.23451", {std::to_string(1.23451)}},
      {{Result(ValueType::kInt32)}, "+1001", {"1001"}},
      {{Result(ValueType::kBool)}, "1", {"1"}},
      {{Result(ValueType::kByte)}, "200", {"200"}},
      {{Result(ValueType::kString)}, "KSINST,DMM100,000001,1.0", {"KSINST,DMM100,000001,1.0"}},
      {{Result(ValueType::kString, {"IMM", "BUS", "EXT"})}, "bus", {"BUS"}},
      {{Result(ValueType::kComplex)}, "1.5,-2", {std::to_string(1.5) + "|" + std::to_string(-2.0)}},
      {{Result(ValueType::kDouble), Result(ValueType::kDouble)},
       "1e6, -20.5",
       {std::to_string(1e6), std::to_string(-20.5)}},
      {{Result(ValueType::kString), Result(ValueType::kInt32)}, "SIN,3", {"SIN", "3"}},
  };
  for (const Case& c : cases) {
    // One slot more than there are results, filled from index 1, so that an offset ignored by the
    // parser would show in slot 0.
    std::vector<halvo::ResultValue> out(c.results.size() + 1);
    ParseTextReply(c.results, c.reply, out, 1);
    EXPECT_FALSE(out[0].present) << "input-only slot untouched";
    for (size_t k = 0; k < c.results.size(); ++k) {
      EXPECT_TRUE(out[1 + k].present) << c.reply;
      EXPECT_EQ(text(out[1 + k].scalar), c.expected[k]) << c.reply;
    }
  }
  ResultDef quoted = Result(ValueType::kString);
  quoted.unquote = true;
  std::vector<halvo::ResultValue> out(1);
  // The comma survives because a lone String takes the whole reply, and the quotes are then
  // removed by `unquote`.
  ParseTextReply({quoted}, "\"hello, world\"", out, 0);
  EXPECT_EQ(out[0].scalar.text, "hello, world");
}

// The cases also fix when a message gets a prefix: "result r: " appears with two results but not
// with one, and list errors name the element counting from 0.
TEST(ReplyParseTest, MalformedTextReplies) {
  const struct {
    std::vector<ResultDef> results;
    std::string reply;
    std::string why;
  } cases[] = {
      {{Result(ValueType::kDouble)}, "abc", "\"abc\" is not a number"},
      {{Result(ValueType::kDouble)}, "1,2", "expected 1 value, got 2: \"1,2\""},
      {{Result(ValueType::kDouble), Result(ValueType::kDouble)},
       "1",
       "expected 2 comma-separated values, got 1: \"1\""},
      {{Result(ValueType::kString, {"SIN", "SQU"})}, "TRI", "\"TRI\" is not one of SIN, SQU"},
      {{Result(ValueType::kBool)}, "7", "\"7\" is not a truth value (1, 0, ON or OFF)"},
      {{Result(ValueType::kDoubleArray)}, "1,2,x", "element 2 of the list: \"x\" is not a number"},
      {{Result(ValueType::kInt32Array)},
       "1,2.5",
       "element 1 of the list: \"2.5\" is not a whole number"},
      {{Result(ValueType::kDouble), Result(ValueType::kInt32)},
       "1,q",
       "result r: \"q\" is not a number"},
  };
  for (const auto& c : cases) {
    std::vector<halvo::ResultValue> out(c.results.size());
    try {
      ParseTextReply(c.results, c.reply, out, 0);
      ADD_FAILURE() << c.reply;
    } catch (const std::string& why) {
      EXPECT_EQ(why, c.why);
    }
  }
}

TEST(ReplyParseTest, Lists) {
  std::vector<halvo::ResultValue> out(1);
  ParseTextReply({Result(ValueType::kDoubleArray)}, "1, 2.5,-3e2", out, 0);
  EXPECT_EQ(Doubles(out[0]), (std::vector<double>{1, 2.5, -300}));
  // An empty reply is a valid list with no elements, not an error. The slot still holds the
  // previous array, so the zero count also shows that it was replaced.
  ParseTextReply({Result(ValueType::kDoubleArray)}, "", out, 0);
  EXPECT_TRUE(out[0].present);
  EXPECT_EQ(out[0].native_count, 0u);
  ParseTextReply({Result(ValueType::kByteArray)}, "7,255", out, 0);
  ASSERT_EQ(out[0].native_type, halvo::NativeType::kByte);
  EXPECT_EQ(static_cast<const uint8_t*>(out[0].native_begin)[1], 255);
}

TEST(ReplyParseTest, BlocksOfZeroOneAndManyPoints) {
  const ResultDef r = Block(ValueType::kDoubleArray, BlockElement::kFloat64);
  for (size_t n : {size_t{0}, size_t{1}, size_t{100000}}) {
    std::vector<double> values(n);
    // Multiples of 0.5 of this size are exact in a double, so the comparison can be for equality.
    for (size_t k = 0; k < n; ++k) values[k] = static_cast<double>(k) * 0.5 - 7;
    std::string payload(n * 8, '\0');
    if (n > 0)
      std::memcpy(&payload[0], values.data(), payload.size());  // this host is little-endian
    halvo::ResultValue out;
    // The newline after the payload is the termination character, which must not be counted as
    // surplus data.
    ParseBlockReply(r, BlockOf(payload) + "\n", 1 << 30, '\n', out);
    EXPECT_EQ(Doubles(out), values) << n;
    EXPECT_TRUE(out.keep != nullptr || n == 0);
  }
  halvo::ResultValue out;
  // One length digit, 0, so the payload is empty and the newline belongs to the termination.
  ParseBlockReply(r, "#10\n", 100, '\n', out);
  EXPECT_EQ(out.native_count, 0u);
}

TEST(ReplyParseTest, BlockElementsAndByteOrder) {
  halvo::ResultValue out;
  // Big-endian ff fe is 0xfffe, which is -2 as a signed 16-bit number, and 01 00 is 256; without
  // the swap they would read as -257 and 1. The explicit length of 4 is needed because the string
  // holds a zero byte, where a plain literal would be cut off.
  ParseBlockReply(Block(ValueType::kInt32Array, BlockElement::kInt16, true),
                  BlockOf(std::string("\xff\xfe\x01\x00", 4)), 100, '\n', out);
  ASSERT_EQ(out.native_type, halvo::NativeType::kInt32);
  const int32_t* ints = static_cast<const int32_t*>(out.native_begin);
  EXPECT_EQ(ints[0], -2);
  EXPECT_EQ(ints[1], 256);
  // The bytes 3f c0 00 00 are the 32-bit float 1.5, high byte first.
  ParseBlockReply(Block(ValueType::kDoubleArray, BlockElement::kFloat32, true),
                  BlockOf(std::string("\x3f\xc0\x00\x00", 4)), 100, '\n', out);
  EXPECT_EQ(Doubles(out), std::vector<double>{1.5});
  // 0x80 tells signed from unsigned: it must widen to -128, not 128.
  ParseBlockReply(Block(ValueType::kDoubleArray, BlockElement::kInt8),
                  BlockOf(std::string("\x80\x7f", 2)), 100, '\n', out);
  EXPECT_EQ(Doubles(out), (std::vector<double>{-128, 127}));
  ParseBlockReply(Block(ValueType::kByteArray, BlockElement::kUInt8), BlockOf("AB"), 100, '\n',
                  out);
  ASSERT_EQ(out.native_type, halvo::NativeType::kByte);
  EXPECT_EQ(static_cast<const uint8_t*>(out.native_begin)[1], 'B');
}

TEST(ReplyParseTest, MalformedBlocks) {
  // With 8-byte elements, "#15abcde" is framed correctly and fails later, in decoding, because 5
  // is not a multiple of 8. "#216abcdefgh" fails earlier: it declares 16 bytes and has 8.
  const ResultDef r = Block(ValueType::kDoubleArray, BlockElement::kFloat64);
  const struct {
    std::string reply;
    std::string why;
  } cases[] = {
      {"1.5,2.5", "the reply is not a binary block: \"1.5,2.5\""},
      {"#A8abcdefgh", "bad binary block header: \"#A8abcdefgh\""},
      {"#2x8abcdefgh", "bad binary block header: \"#2x8\""},
      {"#0abcdefgh", "the reply is an indefinite-length block (#0), not supported"},
      {"#3", "the binary block header is cut short: \"#3\""},
      {"#216abcdefgh", "the binary block declares 16 bytes, but only 8 arrived"},
      {"#15abcde", "the binary block holds 5 bytes, not a whole number of float64 elements"},
      {"#18abcdefghXY", "data after the binary block: \"XY\""},
      {"#41000" + std::string(1000, 'x'),
       "the binary block holds 1000 bytes, more than the limit of 999"},
  };
  for (const auto& c : cases) {
    halvo::ResultValue out;
    try {
      // The limit is one below the 1000 bytes declared by the last case, so that block is refused
      // for its size though all of it is there.
      ParseBlockReply(r, c.reply, 999, '\n', out);
      ADD_FAILURE() << c.reply;
    } catch (const std::string& why) {
      EXPECT_EQ(why, c.why);
    }
  }
}

}  // namespace
}  // namespace driver
}  // namespace halvod

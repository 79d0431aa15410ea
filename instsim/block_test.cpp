/*
 * Checks block encoding byte by byte, the names and sizes of element types, and the search for a
 * block's end. Expected payloads are written out as raw bytes or reassembled by a helper that does
 * not depend on the host's byte order, so the tests do not repeat the encoder's own conversion.
 */
#include "instsim/block.h"

#include <gtest/gtest.h>

#include <cstring>

namespace instsim {
namespace {

// Reads element `i` after a header of `header` bytes. Shifting from the highest byte down builds
// the same integer on any host, and memcpy turns bits into a double without an aliasing or
// alignment problem.
double Float64At(const std::string& block, size_t header, size_t i) {
  unsigned char bytes[8];
  std::memcpy(bytes, block.data() + header + 8 * i, 8);
  uint64_t bits = 0;
  for (int b = 7; b >= 0; --b) bits = bits << 8 | bytes[b];  // little-endian
  double value;
  std::memcpy(&value, &bits, 8);
  return value;
}

TEST(Block, Float64LittleEndianForZeroOneAndManyPoints) {
  const BlockFormat format{ElementType::kFloat64, ByteOrder::kLittle};
  EXPECT_EQ(EncodeBlock({}, format), "#10");

  const std::string one = EncodeBlock({1.5}, format);
  ASSERT_EQ(one.size(), 3u + 8u);
  EXPECT_EQ(one.substr(0, 3), "#18");
  EXPECT_EQ(Float64At(one, 3, 0), 1.5);

  // 100,000 doubles take 800,000 bytes, a six-digit length, so the header "#6800000" is 8 bytes
  // long. Every ramp value is exact in a double, which allows comparison with EXPECT_EQ.
  std::vector<double> ramp(100000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i) - 0.25;
  const std::string many = EncodeBlock(ramp, format);
  ASSERT_EQ(many.substr(0, 8), "#6800000");
  ASSERT_EQ(many.size(), 8u + 800000u);
  for (size_t i : {size_t{0}, size_t{1}, size_t{4242}, size_t{99999}}) {
    EXPECT_EQ(Float64At(many, 8, i), ramp[i]);
  }
}

TEST(Block, ElementTypesOrdersAndClamping) {
  struct Case {
    ElementType element;
    ByteOrder order;
    std::vector<double> values;
    std::string payload;
  };
  // Payloads holding zero bytes are given with an explicit length, because a string made from a
  // plain literal would stop at the first NUL. The first row shows rounding and both limits: 127.6
  // ends at 127 (0x7F) and -300 at -128 (0x80).
  const Case cases[] = {
      {ElementType::kInt8, ByteOrder::kLittle, {-1, 127.6, -300}, "\xFF\x7F\x80"},
      {ElementType::kUint8, ByteOrder::kBig, {0, 255, 256, -5}, std::string("\x00\xFF\xFF\x00", 4)},
      {ElementType::kInt16, ByteOrder::kBig, {0x1234}, "\x12\x34"},
      {ElementType::kInt16, ByteOrder::kLittle, {0x1234}, "\x34\x12"},
      {ElementType::kInt32, ByteOrder::kBig, {-2}, "\xFF\xFF\xFF\xFE"},
      {ElementType::kFloat32, ByteOrder::kBig, {1.0}, std::string("\x3F\x80\x00\x00", 4)},
      {ElementType::kFloat64, ByteOrder::kBig, {1.0}, std::string("\x3F\xF0\0\0\0\0\0\0", 8)},
  };
  for (const Case& c : cases) {
    const std::string block = EncodeBlock(c.values, BlockFormat{c.element, c.order});
    EXPECT_EQ(block, BlockHeader(c.payload.size()) + c.payload) << ElementTypeName(c.element);
  }
}

TEST(Block, NamesAndSizes) {
  for (const char* name : {"int8", "uint8", "int16", "int32", "float32", "float64"}) {
    ASSERT_TRUE(ParseElementType(name).has_value()) << name;
    EXPECT_EQ(ElementTypeName(*ParseElementType(name)), name);
  }
  EXPECT_FALSE(ParseElementType("double").has_value());
  EXPECT_EQ(ElementSize(ElementType::kFloat32), 4u);
  EXPECT_EQ(ParseByteOrder("big"), ByteOrder::kBig);
  EXPECT_FALSE(ParseByteOrder("network").has_value());
}

TEST(Block, ExtentOfPartialAndWholeBlocks) {
  using State = BlockExtent::State;
  struct Case {
    std::string data;
    State state;
    size_t header, payload;
  };
  // "#210abc" already reports its sizes while incomplete, because its header is whole; the shorter
  // prefixes report 0. In "#13abc\nmore" the extent stops after "abc" and leaves the rest to the
  // caller.
  const Case cases[] = {
      {"#", State::kNeedMore, 0, 0},      {"#2", State::kNeedMore, 0, 0},
      {"#21", State::kNeedMore, 0, 0},    {"#210abc", State::kNeedMore, 4, 10},
      {"#13abc", State::kComplete, 3, 3}, {"#13abc\nmore", State::kComplete, 3, 3},
      {"#10", State::kComplete, 3, 0},    {"#0abc\n", State::kNotABlock, 0, 0},
      {"#x1", State::kNotABlock, 0, 0},   {"#2a0", State::kNotABlock, 0, 0},
  };
  for (const Case& c : cases) {
    const BlockExtent extent = FindBlockExtent(c.data);
    EXPECT_EQ(extent.state, c.state) << c.data;
    // The sizes are compared only where the data is, or may still become, a block.
    if (c.state != State::kNotABlock) {
      EXPECT_EQ(extent.header_size, c.header) << c.data;
      EXPECT_EQ(extent.payload_size, c.payload) << c.data;
    }
  }
}

}  // namespace
}  // namespace instsim

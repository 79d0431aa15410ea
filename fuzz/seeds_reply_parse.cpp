// Instrument replies with the four code bytes fuzz_reply_parse reads first:
// text replies for each result shape, binary blocks made by instsim's block
// encoder in every element type and byte order, block headers at their
// edges, and raw payloads for the round trip.
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "instsim/block.h"

namespace fuzz {
namespace {

// Result type codes as fuzz_reply_parse reads them.
enum : char { kDouble, kInt32, kBool, kByte, kComplex, kString, kDoubles, kInts, kBytes };
constexpr char kUnquote = 16, kWords = 32;

std::string Codes(int mode, int count, char a, char b = 0, char c = 0) {
  return std::string{static_cast<char>(mode | (count - 1) * 64), a, b, c};
}

}  // namespace

std::vector<Seed> ReplyParseSeeds() {
  std::vector<Seed> seeds = {
      {"double", Codes(0, 1, kDouble) + "+1.2345E+03\r\n"},
      {"int", Codes(0, 1, kInt32) + "-1001"},
      {"bool", Codes(0, 1, kBool) + "ON"},
      {"byte", Codes(0, 1, kByte) + "255"},
      {"complex", Codes(0, 1, kComplex) + "1.5,-2.5e-3"},
      {"string", Codes(0, 1, kString | kUnquote) + "\"KSINST,SA300,000003,1.0\""},
      {"word", Codes(0, 1, kString | kWords) + "real"},
      {"list", Codes(0, 1, kDoubles) + "1,2.5, -3e4 ,nan,inf"},
      {"int_list", Codes(0, 1, kInts) + "1,+2,-2147483648"},
      {"byte_list", Codes(0, 1, kBytes) + "0,1,255"},
      {"three", Codes(0, 3, kDouble, kComplex, kString) + "1.0,2,3,hello"},
      {"empty_list", Codes(0, 1, kDoubles) + " "},
      {"too_big", Codes(0, 1, kDouble) + "1e999"},
      {"header_indefinite", Codes(2, 1, 0) + "#0abc\n"},
      {"header_short", Codes(2, 1, 0) + "#9123"},
      {"header_bad", Codes(2, 1, 0) + "#2x1"},
      {"header_big", Codes(2, 1, 0) + "#9999999999"},
      {"roundtrip_f64", Codes(3, 1, 0, 5) + std::string("\0\0\0\0\0\0\xf8\x7f\x01", 9)},
      {"roundtrip_i16_big", Codes(3, 1, static_cast<char>(0x80), 2) + "\x80\x00\x7f\xff"},
  };
  // Blocks as instsim writes them: every element type in both byte orders,
  // with and without the termination after them.
  const std::vector<double> values = {0, 1.5, -2, 127, 1e6, -1e300};
  const instsim::ElementType kElements[] = {
      instsim::ElementType::kInt8,  instsim::ElementType::kUint8,   instsim::ElementType::kInt16,
      instsim::ElementType::kInt32, instsim::ElementType::kFloat32, instsim::ElementType::kFloat64,
  };
  for (int e = 0; e < 6; ++e) {
    for (int big = 0; big < 2; ++big) {
      instsim::BlockFormat format;
      format.element = kElements[e];
      format.order = big ? instsim::ByteOrder::kBig : instsim::ByteOrder::kLittle;
      const std::string block = instsim::EncodeBlock(values, format);
      const std::string name =
          instsim::ElementTypeName(format.element) + (big ? "_big" : "_little");
      // Byte[] takes uint8 blocks only; Int32[] whole elements; Double[] any.
      const char type = e == 1 ? 2 : e < 4 ? 1 : 0;
      const char code = static_cast<char>(type | (big ? 0x80 : 0));
      seeds.push_back({"block_" + name, Codes(1, 1, code, static_cast<char>(e), 1) + block + "\n"});
      seeds.push_back(
          {"block_as_double_" + name,
           Codes(1, 1, static_cast<char>(big ? 0x80 : 0), static_cast<char>(e), 0) + block});
      seeds.push_back({"header_" + name, Codes(2, 1, 0) + block});
      seeds.push_back({"roundtrip_" + name,
                       Codes(3, 1, static_cast<char>(big ? 0x80 : 0), static_cast<char>(e)) +
                           block.substr(instsim::BlockHeader(values.size() *
                                                             instsim::ElementSize(format.element))
                                            .size())});
    }
  }
  seeds.push_back({"block_empty", Codes(1, 1, 0, 5, 1) + instsim::WrapBlock("") + "\n"});
  seeds.push_back({"block_trailing", Codes(1, 1, 0, 1, 1) + instsim::WrapBlock("ab") + "\nx"});
  return seeds;
}

}  // namespace fuzz

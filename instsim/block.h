// IEEE 488.2 definite-length binary blocks: "#<n><length><bytes>", where n
// is the count of digits of length (1..9). The simulated instrument sends its
// traces this way; the recording relay finds where a block reply ends.
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace instsim {

enum class ElementType { kInt8, kUint8, kInt16, kInt32, kFloat32, kFloat64 };
enum class ByteOrder { kLittle, kBig };

struct BlockFormat {
  ElementType element = ElementType::kFloat64;
  ByteOrder order = ByteOrder::kLittle;
};

// "int8", "uint8", "int16", "int32", "float32", "float64".
std::optional<ElementType> ParseElementType(std::string_view name);
// "little", "big".
std::optional<ByteOrder> ParseByteOrder(std::string_view name);
std::string ElementTypeName(ElementType type);
size_t ElementSize(ElementType type);

// The block header for `length` payload bytes ("#10" for none, "#3800").
std::string BlockHeader(size_t length);
// `values` as elements of `format`, header included. Integer elements take
// the value rounded to nearest and clamped to the element's range.
std::string EncodeBlock(const std::vector<double>& values, const BlockFormat& format);
// The header and then `payload` as is.
std::string WrapBlock(std::string_view payload);

// Where the definite-length block that starts at data[0] ends.
struct BlockExtent {
  enum class State { kNeedMore, kComplete, kNotABlock } state = State::kNeedMore;
  size_t header_size = 0;   // "#<n><length>"
  size_t payload_size = 0;  // length
};
// REQUIRES: !data.empty() && data[0] == '#'. kNotABlock for "#0"
// (indefinite length) or a header that is not digits.
BlockExtent FindBlockExtent(std::string_view data);

}  // namespace instsim

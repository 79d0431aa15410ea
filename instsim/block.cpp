/*
 * Builds definite-length binary blocks from numbers or ready bytes, and finds where a received
 * block ends. EncodeBlock and WrapBlock both start with BlockHeader; numbers are then converted
 * one by one to the element type and appended in the requested byte order. FindBlockExtent goes
 * the other way and can be called again on a growing buffer until the whole block is there.
 */
#include "instsim/block.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace instsim {
namespace {

// Rounds before clamping, so 127.6 becomes 128 and then 127 for int8_t. The clamp must precede the
// cast, because converting an out-of-range double to an integer is undefined in C++. NaN becomes 0
// and infinities end at the limits. Under the default rounding mode ties go to the even number,
// 2.5 to 2.
template <typename T>
T ClampRound(double value) {
  const double low = static_cast<double>(std::numeric_limits<T>::min());
  const double high = static_cast<double>(std::numeric_limits<T>::max());
  double v = std::nearbyint(value);
  if (std::isnan(v)) v = 0;
  return static_cast<T>(std::fmin(std::fmax(v, low), high));
}

// Appends the bytes of one element, reversed when the host's order differs from `order`. It must
// be called once per element, since a whole array passed in would have its elements reversed too.
void Append(std::string& out, const void* bytes, size_t size, ByteOrder order) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  // Element values are built in the host order; blocks ask for a fixed one.
  const uint16_t probe = 1;
  const bool host_little = *reinterpret_cast<const unsigned char*>(&probe) == 1;
  const bool swap = host_little != (order == ByteOrder::kLittle);
  for (size_t i = 0; i < size; ++i) out += static_cast<char>(p[swap ? size - 1 - i : i]);
}

}  // namespace

std::optional<ElementType> ParseElementType(std::string_view name) {
  if (name == "int8") return ElementType::kInt8;
  if (name == "uint8") return ElementType::kUint8;
  if (name == "int16") return ElementType::kInt16;
  if (name == "int32") return ElementType::kInt32;
  if (name == "float32") return ElementType::kFloat32;
  if (name == "float64") return ElementType::kFloat64;
  return std::nullopt;
}

std::optional<ByteOrder> ParseByteOrder(std::string_view name) {
  if (name == "little") return ByteOrder::kLittle;
  if (name == "big") return ByteOrder::kBig;
  return std::nullopt;
}

std::string ElementTypeName(ElementType type) {
  switch (type) {
    case ElementType::kInt8:
      return "int8";
    case ElementType::kUint8:
      return "uint8";
    case ElementType::kInt16:
      return "int16";
    case ElementType::kInt32:
      return "int32";
    case ElementType::kFloat32:
      return "float32";
    case ElementType::kFloat64:
      return "float64";
  }
  return "float64";
}

size_t ElementSize(ElementType type) {
  switch (type) {
    case ElementType::kInt8:
    case ElementType::kUint8:
      return 1;
    case ElementType::kInt16:
      return 2;
    case ElementType::kInt32:
    case ElementType::kFloat32:
      return 4;
    case ElementType::kFloat64:
      return 8;
  }
  return 8;
}

std::string BlockHeader(size_t length) {
  // The digit count comes from the decimal text itself: 800 has three digits, hence "#3800", and 0
  // has one, hence "#10".
  const std::string digits = std::to_string(length);
  return "#" + std::to_string(digits.size()) + digits;
}

std::string EncodeBlock(const std::vector<double>& values, const BlockFormat& format) {
  // The header goes out before any element, so each case below must append exactly
  // ElementSize(format.element) bytes or the announced length would be wrong.
  const size_t length = values.size() * ElementSize(format.element);
  std::string out = BlockHeader(length);
  out.reserve(out.size() + length);
  for (double value : values) {
    switch (format.element) {
      case ElementType::kInt8: {
        int8_t v = ClampRound<int8_t>(value);
        Append(out, &v, sizeof v, format.order);
        break;
      }
      case ElementType::kUint8: {
        uint8_t v = ClampRound<uint8_t>(value);
        Append(out, &v, sizeof v, format.order);
        break;
      }
      case ElementType::kInt16: {
        int16_t v = ClampRound<int16_t>(value);
        Append(out, &v, sizeof v, format.order);
        break;
      }
      case ElementType::kInt32: {
        int32_t v = ClampRound<int32_t>(value);
        Append(out, &v, sizeof v, format.order);
        break;
      }
      case ElementType::kFloat32: {
        // Floating-point elements are neither rounded to whole numbers nor clamped, and NaN stays
        // NaN.
        float v = static_cast<float>(value);
        Append(out, &v, sizeof v, format.order);
        break;
      }
      case ElementType::kFloat64:
        Append(out, &value, sizeof value, format.order);
        break;
    }
  }
  return out;
}

std::string WrapBlock(std::string_view payload) {
  std::string out = BlockHeader(payload.size());
  out.append(payload);
  return out;
}

BlockExtent FindBlockExtent(std::string_view data) {
  BlockExtent extent;
  // Too little data is not an error: the state stays kNeedMore, with both sizes 0 until the full
  // header has arrived.
  if (data.size() < 2) return extent;
  const char n = data[1];
  if (n < '1' || n > '9') {
    extent.state = BlockExtent::State::kNotABlock;
    return extent;
  }
  const size_t digits = static_cast<size_t>(n - '0');
  // The length digits are examined only once all of them are there, so "#2a" still asks for more
  // and "#2a0" is refused.
  if (data.size() < 2 + digits) return extent;
  // At most nine digits are read, so the length stays below 1,000,000,000.
  size_t length = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char c = data[2 + i];
    if (c < '0' || c > '9') {
      extent.state = BlockExtent::State::kNotABlock;
      return extent;
    }
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  extent.header_size = 2 + digits;
  extent.payload_size = length;
  // Subtracting the header from the data size cannot wrap, as the check above ensured the header
  // is present. "#210abc" has 3 of 10 payload bytes and needs more; bytes after a complete payload
  // are ignored.
  extent.state = data.size() - extent.header_size >= length ? BlockExtent::State::kComplete
                                                            : BlockExtent::State::kNeedMore;
  return extent;
}

}  // namespace instsim

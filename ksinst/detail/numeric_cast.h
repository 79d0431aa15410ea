// Conversions of doubles to integers that are defined for every input:
// truncation toward zero, saturated at the target range's ends, NaN as 0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

namespace ksinst {
namespace detail {

inline int TruncToInt(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 2147483647.0) return std::numeric_limits<int>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int>::min();
  return static_cast<int>(x);
}

inline int64_t TruncToInt64(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(x);
}

// The low 8 bits (two's complement) of x truncated to a 64-bit integer.
inline unsigned char LowByteOf(double x) {
  return static_cast<unsigned char>(static_cast<uint64_t>(TruncToInt64(x)) & 0xFFu);
}

}  // namespace detail
}  // namespace ksinst

#include "server/token.h"

#include <algorithm>

namespace halvod {

bool SameToken(const std::string& expected, const std::string& offered) {
  const size_t n = std::max(expected.size(), offered.size());
  // volatile: keeps the compiler from turning the loop into an early exit.
  volatile unsigned char diff = expected.size() != offered.size() ? 1 : 0;
  for (size_t k = 0; k < n; ++k) {
    unsigned char a = k < expected.size() ? static_cast<unsigned char>(expected[k]) : 0;
    unsigned char b = k < offered.size() ? static_cast<unsigned char>(offered[k]) : 0;
    diff = diff | static_cast<unsigned char>(a ^ b);
  }
  return diff == 0;
}

}  // namespace halvod

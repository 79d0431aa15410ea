// Elements of received vectors read through a copy. The Verifier checks a
// vector's length field for 4-byte alignment but not its elements, so a
// hostile peer can place a vector of doubles, longs or complex pairs at a
// 4-mod-8 offset; reading those through a typed pointer is undefined.
// Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace halvo {
namespace wire {

// Element `k` of the `E`s that start at `data`, at any alignment.
template <typename E>
E LoadElement(const uint8_t* data, size_t k) {
  E e;
  std::memcpy(&e, data + k * sizeof(E), sizeof(E));
  return e;
}

}  // namespace wire
}  // namespace halvo

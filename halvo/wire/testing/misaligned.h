// Test support: a vector of 8- or 16-byte elements placed at a 4-mod-8
// offset of the finished buffer, as a hostile peer can send it. The Verifier
// accepts it (it checks only the length field's alignment), so readers must
// not read its elements through typed pointers.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

#include "flatbuffers/flatbuffers.h"

namespace halvo {
namespace wire {
namespace testing {

// A vector of scalars `E`, or of structs `E` (flatbuffers types those
// Vector<const E*>).
template <typename E>
using VectorOf = flatbuffers::Vector<std::conditional_t<std::is_arithmetic_v<E>, E, const E*>>;

// REQUIRES: not inside a table under construction; sizeof(E) a multiple of 8.
template <typename E>
flatbuffers::Offset<VectorOf<E>> MisalignedVector(flatbuffers::FlatBufferBuilder& b,
                                                  const std::vector<E>& elements) {
  static_assert(sizeof(E) % 8 == 0, "for elements that need 8-byte alignment");
  // The buffer grows downwards and ends up aligned to 8 (its largest
  // alignment): an element ending at 4 mod 8 from the end starts at 4 mod 8.
  b.Align(8);
  b.PushElement<uint32_t>(0);
  for (size_t k = elements.size(); k-- > 0;) {
    b.PushBytes(reinterpret_cast<const uint8_t*>(&elements[k]), sizeof(E));
  }
  return flatbuffers::Offset<VectorOf<E>>(
      b.PushElement<uint32_t>(static_cast<uint32_t>(elements.size())));
}

}  // namespace testing
}  // namespace wire
}  // namespace halvo

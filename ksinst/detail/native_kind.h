// The argument kind that marks the arguments and results of a native
// library's methods: they take native element types (doubles, 32-bit ints,
// complex pairs, bytes) and deliver array results as one native buffer.
// Thread-safe (no state).
#pragma once

#include "ArgResultInterface.h"

namespace ksinst {
namespace detail {

constexpr int kNativeLibraryKind = 2;

// True when `entry` belongs to a method of a native library (any variant).
inline bool IsOfNativeLibrary(const ArgResultInterface& entry) {
  return entry.IsKind(kNativeLibraryKind, 0);
}

}  // namespace detail
}  // namespace ksinst

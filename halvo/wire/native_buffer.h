// NativeBuffer: the elements of one native array received into memory of
// their own, made by new[] of the element type (double for kDouble, int for
// kInt32, unsigned char for kByte), so that the one holder of the result may
// hand the memory over to a caller who frees it with delete[] of that type.
// Owns the memory until Release(); not thread-safe.
#pragma once

#include <cstddef>
#include <memory>

#include "HalvoValue.h"

namespace halvo {
namespace wire {

class NativeBuffer {
 public:
  // True for the types a NativeBuffer can hold: kDouble, kInt32, kByte.
  static bool Holds(NativeType type);
  // `count` elements of `type`, uninitialised. REQUIRES: Holds(type). Throws
  // std::bad_alloc.
  NativeBuffer(NativeType type, size_t count);
  ~NativeBuffer();
  NativeBuffer(const NativeBuffer&) = delete;
  NativeBuffer& operator=(const NativeBuffer&) = delete;

  NativeType type() const { return type_; }
  size_t count() const { return count_; }
  size_t bytes() const;
  // Null once released.
  void* data() const { return data_; }
  // Hands the memory over: the caller frees it with delete[] of the element
  // type. The buffer is then empty (data() null).
  void* Release();

 private:
  NativeType type_;
  size_t count_;
  void* data_;
};

}  // namespace wire
}  // namespace halvo

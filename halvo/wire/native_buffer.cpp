/*
 * Keeps one array in untyped memory whose element type is known only from a tag. The constructor,
 * bytes() and the destructor each switch on that tag and must agree, or the wrong delete[] would
 * run.
 */
#include "halvo/wire/native_buffer.h"

#include <cstdint>

#include "halvo/wire/array_memory.h"

namespace halvo {
namespace wire {

static_assert(sizeof(int) == sizeof(int32_t), "kInt32 elements are handed over as int");

bool NativeBuffer::Holds(NativeType type) {
  return type == NativeType::kDouble || type == NativeType::kInt32 || type == NativeType::kByte;
}

NativeBuffer::NativeBuffer(NativeType type, size_t count)
    : type_(type), count_(count), data_(nullptr) {
  switch (type) {
    case NativeType::kDouble:
      data_ = new double[count];
      break;
    case NativeType::kInt32:
      data_ = new int[count];
      break;
    default:
      // Rewrites the tag to match the unsigned char allocation, so the size and the delete[]
      // chosen later agree with it.
      type_ = NativeType::kByte;
      data_ = new unsigned char[count];
      break;
  }
  // First touched by the receive that follows.
  AdviseLargePages(data_, bytes());
}

NativeBuffer::~NativeBuffer() {
  switch (type_) {
    case NativeType::kDouble:
      delete[] static_cast<double*>(data_);
      break;
    case NativeType::kInt32:
      delete[] static_cast<int*>(data_);
      break;
    default:
      delete[] static_cast<unsigned char*>(data_);
      break;
  }
}

size_t NativeBuffer::bytes() const {
  switch (type_) {
    case NativeType::kDouble:
      return count_ * sizeof(double);
    case NativeType::kInt32:
      return count_ * sizeof(int);
    default:
      return count_;
  }
}

void* NativeBuffer::Release() {
  void* data = data_;
  // With null left behind, the destructor's delete[] does nothing; the zero count makes bytes() 0
  // as well.
  data_ = nullptr;
  count_ = 0;
  return data;
}

}  // namespace wire
}  // namespace halvo

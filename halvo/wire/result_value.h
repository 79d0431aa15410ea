// ResultValue: what one result of a call holds, as a library host delivers it
// and as a client receives it. Plain value type; a native array points into
// memory that `keep` holds (a host's buffer, or a received frame), or that
// `owned` holds (elements a client received into memory of their own).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "HalvoValue.h"
#include "halvo/wire/native_buffer.h"

namespace halvo {

struct ResultValue {
  // Provided, so that ResultValue() sets the members below and nothing
  // more: value-initialising a class without one first zeroes all of it,
  // a block store of its whole size on every result of every call.
  ResultValue() {}

  bool present = false;  // false: the server sent nothing for this result
  bool is_array = false;
  Value scalar;                    // scalar results
  std::vector<std::string> texts;  // array results without a native form
  // Array results with a native form: `native_count` elements of
  // `native_type` at `native_begin`, kept alive by `keep` (e.g. the received
  // frame, read in place). kText natives live in `native_texts` instead, with
  // native_count == native_texts.size().
  NativeType native_type = NativeType::kNone;
  const void* native_begin = nullptr;
  size_t native_count = 0;
  std::shared_ptr<const void> keep;
  // Set (and `keep` unset) when the elements were received into memory of
  // their own: native_begin is owned->data().
  std::shared_ptr<wire::NativeBuffer> owned;
  std::vector<std::string> native_texts;

  // Hands over `owned` when it holds `type` and this value is its only
  // holder: answers memory made by new[] of the type's element type, with
  // its element count in `*count`; the value's native range is empty from
  // then on. Null, with nothing changed, otherwise.
  void* TakeOwned(NativeType type, size_t* count) {
    if (owned == nullptr || owned.use_count() != 1 || owned->type() != type ||
        owned->data() != native_begin || native_type != type) {
      return nullptr;
    }
    *count = owned->count();
    void* data = owned->Release();
    owned.reset();
    native_begin = nullptr;
    native_count = 0;
    return data;
  }

  // Element count of an array result.
  size_t Count() const { return native_type != NativeType::kNone ? native_count : texts.size(); }
};

}  // namespace halvo

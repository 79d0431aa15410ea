// ResultValue: what one result of a call holds, as a library host delivers it
// and as a client receives it. Plain value type; a native array points into
// memory that `keep` holds (a host's buffer, or a received frame).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "HalvoValue.h"

namespace halvo {

struct ResultValue {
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
  std::vector<std::string> native_texts;

  // Element count of an array result.
  size_t Count() const { return native_type != NativeType::kNone ? native_count : texts.size(); }
};

}  // namespace halvo

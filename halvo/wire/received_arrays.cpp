/*
 * Decides from a reply's spans alone, before any payload is read, which arrays get memory of their
 * own. One pass checks each span, notes the range of those with bytes and lists the large ones;
 * sorting the ranges then exposes overlaps. One odd span empties the whole answer, not just its
 * own entry.
 */
#include "halvo/wire/received_arrays.h"

#include <algorithm>

#include "halvo/wire/native_kinds.h"
#include "halvo/wire/result_codec.h"

namespace halvo {
namespace wire {

std::vector<ArrayApart> ArraysToReceiveApart(const fb::Frame& frame, size_t body_size,
                                             const Limits& limits) {
  std::vector<ArrayApart> apart;
  if (frame.message_type() != fb::Message::InvokeReply) return apart;
  const fb::InvokeReply* reply = frame.message_as_InvokeReply();
  const uint64_t payload = frame.payload();
  if (reply == nullptr || reply->results() == nullptr || payload == 0 || payload > body_size ||
      (body_size - payload) % 16 != 0) {
    return apart;
  }
  // The payload is the tail of the body: with 1008 bytes and a payload of 800 it starts at 208.
  const size_t payload_start = body_size - static_cast<size_t>(payload);
  struct Range {
    uint64_t begin, end;
  };
  std::vector<Range> ranges;  // of every span, to find overlaps
  for (const fb::Result* result : *reply->results()) {
    const fb::Span* span = result == nullptr ? nullptr : result->span();
    if (span == nullptr) continue;
    const NativeKind* kind = NativeKindOf(result->native_type());
    if (kind == nullptr || kind->element_bytes == 0) return {};
    const uint64_t count = span->count(), offset = span->offset();
    const size_t elem = kind->element_bytes;
    // offset is compared first so the subtraction cannot wrap, and dividing avoids count * elem
    // overflowing.
    if (count > limits.max_array_length || offset % 16 != 0 || offset > payload ||
        count > (payload - offset) / elem) {
      return {};
    }
    const uint64_t bytes = count * elem;
    // Small and complex spans are noted too, since a large one may overlap them.
    if (bytes != 0) ranges.push_back(Range{offset, offset + bytes});
    if (!NativeBuffer::Holds(kind->type) || bytes < kPayloadMinBytes) continue;
    apart.push_back(ArrayApart{payload_start + static_cast<size_t>(offset), offset, kind->type,
                               static_cast<size_t>(count), static_cast<size_t>(bytes)});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.begin < b.begin; });
  // Sorted by begin, ranges that overlap at all include two neighbours that do.
  for (size_t k = 1; k < ranges.size(); ++k) {
    if (ranges[k].begin < ranges[k - 1].end) return {};
  }
  std::sort(apart.begin(), apart.end(),
            [](const ArrayApart& a, const ArrayApart& b) { return a.body_offset < b.body_offset; });
  return apart;
}

}  // namespace wire
}  // namespace halvo

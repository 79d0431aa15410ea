// Large native arrays of an InvokeReply that a client receives straight from
// the socket into memory of their own (NativeBuffer) rather than into the
// frame's buffer, so that a caller can be handed them without a copy. This
// file says which spans of a reply qualify, from its Frame FlatBuffer
// verified over the part of the body in hand; the client's connection does
// the reading, ReadResult points the results at what was received.
// Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "HalvoValue.h"
#include "halvo/wire/native_buffer.h"
#include "halvo/wire/wire_limits.h"
#include "halvo_wire_generated.h"

namespace halvo {
namespace wire {

// One span of a reply's payload to receive apart.
struct ArrayApart {
  size_t body_offset;       // where its bytes lie in the frame body
  uint64_t payload_offset;  // the span's offset in the payload
  NativeType type;          // one a NativeBuffer holds
  size_t count;             // elements; within the array limit
  size_t bytes;             // count elements of `type`
};

// The spans of `frame` (verified, of a body of `body_size` bytes) to receive
// apart, in body order, none overlapping another: the kDouble, kInt32 and
// kByte spans of at least kPayloadMinBytes of an InvokeReply. Empty for any
// other message, and whenever something is unusual (a payload the body
// cannot hold or that starts unaligned, a span outside the payload,
// misaligned, over the limit, of no native kind, or overlapping another):
// such a frame is read whole and refused, if at all, by the usual reading.
std::vector<ArrayApart> ArraysToReceiveApart(const fb::Frame& frame, size_t body_size,
                                             const Limits& limits);

// What was received apart: the span at `payload_offset`, whose elements
// `buffer` holds (its type and count those of the span).
struct ReceivedArray {
  uint64_t payload_offset = 0;
  std::shared_ptr<NativeBuffer> buffer;
};

}  // namespace wire
}  // namespace halvo

// Results on the wire (fb::Result): scalars, text arrays, and native arrays
// (doubles, int32s, complex pairs, bytes, truth texts), the large ones as
// payload of the frame. Reading takes tables of a frame VerifyFrame has
// accepted and hands native arrays out in place, checked against the
// receiver's Limits and the frame's payload first; it throws std::string
// naming the result when one is over. Stateless; thread-safe.
#pragma once

#include <memory>
#include <string>

#include "halvo/wire/frame.h"
#include "halvo/wire/received_arrays.h"
#include "halvo/wire/result_value.h"
#include "halvo/wire/text_codec.h"
#include "halvo/wire/wire_limits.h"
#include "halvo_wire_generated.h"

namespace halvo {
namespace wire {

// Native arrays (doubles, int32s, complex pairs, bytes) of at least this
// many bytes whose memory a `keep` holds travel as payload of the frame.
constexpr size_t kPayloadMinBytes = 64 * 1024;

// A result as the server delivers it: native arrays are copied once into the
// builder; everything else as it is.
Offset<fb::Result> BuildResult(FlatBufferBuilder& b, const ResultValue& result);
// The same, but a large native array goes into `frame`'s payload, uncopied
// (the frame holds result.keep until it is gone).
Offset<fb::Result> BuildResult(OutFrame& frame, const ResultValue& result);
// Native double, int32, complex and byte arrays are read in place: the
// result points into the frame and holds `keep` (the frame's buffer).
// `payload` is the frame's (PayloadOf); a span outside it, misaligned or
// over the array limit is refused before anything is read. A span whose
// elements are among `apart` (received apart from the frame's buffer) points
// at them instead, and the result holds their buffer as `owned`.
void ReadResult(const fb::Result* result, const Limits& limits, const std::string& what,
                std::shared_ptr<const void> keep, ResultValue* out,
                const Payload& payload = Payload(),
                const std::vector<ReceivedArray>* apart = nullptr);
// Bytes a result takes in a frame's FlatBuffer, roughly (payload not
// counted); used to size builders up front.
size_t EstimateResultBytes(const ResultValue& result);

}  // namespace wire
}  // namespace halvo

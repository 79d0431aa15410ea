// Values on the wire: one scalar (fb::Scalar) and the values of one argument
// (fb::Argument: a typed vector when all share one tag, else Mixed). Reading
// takes tables of a frame VerifyFrame has accepted, checks every array
// against the receiver's Limits before allocating for it, and throws
// std::string naming the argument when one is over. Stateless; thread-safe.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "HalvoValue.h"
#include "halvo/wire/text_codec.h"
#include "halvo/wire/wire_limits.h"
#include "halvo_wire_generated.h"

namespace halvo {
namespace wire {

Offset<fb::Scalar> BuildScalar(FlatBufferBuilder& b, const Value& value);
// Absent reads as an empty text.
Value ReadScalar(const fb::Scalar* scalar);

// `values` null or empty: an argument without values.
Offset<fb::Argument> BuildArgument(FlatBufferBuilder& b, const std::vector<Value>* values);
// `what` names the argument in errors, e.g. "argument 2". The second form
// makes the name only when an error needs it (calls are the hot path). An
// absent argument, or one whose values are absent, reads as no values.
void ReadArgument(const fb::Argument* argument, const Limits& limits, const std::string& what,
                  std::vector<Value>* out);
void ReadArgument(const fb::Argument* argument, const Limits& limits,
                  const std::function<std::string()>& what, std::vector<Value>* out);

// Bytes an argument takes in a frame, roughly; used to size builders up front.
size_t EstimateArgumentBytes(const std::vector<Value>* values);

}  // namespace wire
}  // namespace halvo

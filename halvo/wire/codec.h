// Codec: conversions between halvo's plain types (Value, ResultValue,
// MethodSpec, ...) and the FlatBuffers tables of halvo_wire.fbs. Building
// never fails. Reading takes tables that VerifyFrame has accepted, checks
// every array and name against the receiver's Limits before allocating for
// it, and throws std::string naming the offending field when one is over.
// Stateless; thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HalvoValue.h"
#include "flatbuffers/flatbuffers.h"
#include "frame.h"
#include "halvo_wire_generated.h"
#include "transport.h"
#include "wire_limits.h"

namespace halvo {
namespace wire {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// ---- Values ----
// One argument's values: a typed vector when all share one tag, else Mixed.
// `values` null or empty: an argument without values.
Offset<fb::Argument> BuildArgument(FlatBufferBuilder& b, const std::vector<Value>* values);
// `what` names the argument in errors, e.g. "argument 2". The second form
// makes the name only when an error needs it (calls are the hot path).
void ReadArgument(const fb::Argument* argument, const Limits& limits, const std::string& what,
                  std::vector<Value>* out);
void ReadArgument(const fb::Argument* argument, const Limits& limits,
                  const std::function<std::string()>& what, std::vector<Value>* out);

Offset<fb::Scalar> BuildScalar(FlatBufferBuilder& b, const Value& value);
Value ReadScalar(const fb::Scalar* scalar);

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
// over the array limit is refused before anything is read.
void ReadResult(const fb::Result* result, const Limits& limits, const std::string& what,
                std::shared_ptr<const void> keep, ResultValue* out,
                const Payload& payload = Payload());
// Bytes a result takes in a frame's FlatBuffer, roughly (payload not
// counted); used to size builders up front.
size_t EstimateResultBytes(const ResultValue& result);
size_t EstimateArgumentBytes(const std::vector<Value>* values);

// ---- Catalog ----
Offset<fb::MethodSpec> BuildMethodSpec(FlatBufferBuilder& b, const MethodSpec& entry);
MethodSpec ReadMethodSpec(const fb::MethodSpec* entry, const Limits& limits);

Offset<fb::MethodRef> BuildMethodRef(FlatBufferBuilder& b, const MethodRef& ref);
// Fills library, type, index and name (config is not on the wire).
MethodRef ReadMethodRef(const fb::MethodRef* ref, const Limits& limits);

// ---- Checks ----
// A name field: absent reads as empty. Throws when longer than the limit.
std::string ReadName(const flatbuffers::String* name, const char* what, const Limits& limits);
// Throws when `count` entries of `what` exceed the array limit.
void CheckArrayLength(size_t count, const std::string& what, const Limits& limits);

// ---- Error texts ----
// Splits at each "****" ("a****b" -> {"a", "b"}); a text without the marker
// is one line. JoinLines is its inverse.
std::vector<std::string> SplitLines(const std::string& text);
std::string JoinLines(const flatbuffers::Vector<Offset<flatbuffers::String>>* lines);

}  // namespace wire
}  // namespace halvo

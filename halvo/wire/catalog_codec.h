// The catalog on the wire: configurations with their libraries and type
// names, method descriptions, method references and import kinds. Reading
// takes tables of a frame VerifyFrame has accepted, checks every list and
// name against the receiver's Limits, and throws std::string naming the
// field when one is over. Stateless; thread-safe.
#pragma once

#include <vector>

#include "halvo/wire/catalog.h"
#include "halvo/wire/text_codec.h"
#include "halvo/wire/wire_limits.h"
#include "halvo_wire_generated.h"

namespace halvo {
namespace wire {

fb::ImportKind ToWire(ImportKind kind);
// Throws for a kind this build does not know.
ImportKind ReadImportKind(fb::ImportKind kind);

Offset<flatbuffers::Vector<Offset<fb::Config>>> BuildConfigs(
    FlatBufferBuilder& b, const std::vector<ConfigSpec>& configs);
// Absent reads as no configurations.
std::vector<ConfigSpec> ReadConfigs(const flatbuffers::Vector<Offset<fb::Config>>* configs,
                                    const Limits& limits);

Offset<fb::MethodSpec> BuildMethodSpec(FlatBufferBuilder& b, const MethodSpec& entry);
MethodSpec ReadMethodSpec(const fb::MethodSpec* entry, const Limits& limits);

Offset<fb::MethodRef> BuildMethodRef(FlatBufferBuilder& b, const MethodRef& ref);
// Fills library, type, index and name (config is not on the wire). Throws
// when the request names no method.
MethodRef ReadMethodRef(const fb::MethodRef* ref, const Limits& limits);
// The same into `*out` (all of it: config and occurrence become empty),
// reusing the memory of its names.
void ReadMethodRef(const fb::MethodRef* ref, const Limits& limits, MethodRef* out);

}  // namespace wire
}  // namespace halvo

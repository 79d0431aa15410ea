// The native element kinds of array results and their wire forms: the one
// mapping between halvo::NativeType and fb::NativeData, with the size of one
// element as it lies in memory. Immutable tables; thread-safe.
#pragma once

#include <cstddef>

#include "HalvoValue.h"
#include "flatbuffers/flatbuffers.h"
#include "halvo_wire_generated.h"

namespace halvo {
namespace wire {

struct NativeKind {
  NativeType type;
  fb::NativeData wire;
  // Bytes of one element read in place (from a frame or a host's buffer);
  // 0 for texts, which never are.
  size_t element_bytes;
  // Builds the kind's table around an already built vector of its elements
  // (0: a table without elements, as payload results send).
  flatbuffers::Offset<void> (*build)(flatbuffers::FlatBufferBuilder& b,
                                     flatbuffers::uoffset_t values);
  // The elements a received table of this kind holds, in place: their
  // address, with the count in `*count` (none for an absent table or
  // vector). Null for texts.
  const void* (*in_place)(const void* table, size_t* count);
};

// The kind of `type`; null for kNone.
const NativeKind* NativeKindOf(NativeType type);
// The kind `wire` names; null for NONE and for values this build does not know.
const NativeKind* NativeKindOf(fb::NativeData wire);
// Bytes of one element of `type` read in place; 0 for kText and kNone.
size_t ElementBytes(NativeType type);

}  // namespace wire
}  // namespace halvo

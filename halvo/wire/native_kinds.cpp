#include "halvo/wire/native_kinds.h"

#include <cstdint>

// Arrays are handed out in place, so the wire's byte order and layout must be ours.
static_assert(FLATBUFFERS_LITTLEENDIAN, "halvo reads frames in place: little-endian hosts only");
static_assert(sizeof(halvo::fb::Complex) == 2 * sizeof(double), "complex elements are two doubles");

namespace halvo {
namespace wire {

namespace {

template <typename Table>
flatbuffers::Offset<void> Build(flatbuffers::FlatBufferBuilder& b, flatbuffers::uoffset_t values) {
  typename Table::Builder builder(b);
  if (values != 0) builder.add_values(values);
  return builder.Finish().Union();
}

template <typename Table>
const void* InPlace(const void* table, size_t* count) {
  const auto* values = table == nullptr ? nullptr : static_cast<const Table*>(table)->values();
  *count = values == nullptr ? 0 : values->size();
  return values == nullptr ? nullptr : values->Data();
}

// The bytes of one element of `type` on the wire (0: none, or not of fixed
// size). A switch, not a walk over kKinds: every result of every call asks.
constexpr size_t BytesOf(NativeType type) {
  switch (type) {
    case NativeType::kDouble:
      return sizeof(double);
    case NativeType::kInt32:
      return sizeof(int32_t);
    case NativeType::kComplex:
      return sizeof(fb::Complex);
    case NativeType::kByte:
      return 1;
    default:
      return 0;
  }
}

const NativeKind kKinds[] = {
    {NativeType::kDouble, fb::NativeData::Doubles, BytesOf(NativeType::kDouble), Build<fb::Doubles>,
     InPlace<fb::Doubles>},
    {NativeType::kInt32, fb::NativeData::Int32s, BytesOf(NativeType::kInt32), Build<fb::Int32s>,
     InPlace<fb::Int32s>},
    {NativeType::kComplex, fb::NativeData::Complexes, BytesOf(NativeType::kComplex),
     Build<fb::Complexes>, InPlace<fb::Complexes>},
    {NativeType::kByte, fb::NativeData::Bytes, BytesOf(NativeType::kByte), Build<fb::Bytes>,
     InPlace<fb::Bytes>},
    {NativeType::kText, fb::NativeData::Texts, BytesOf(NativeType::kText), Build<fb::Texts>,
     nullptr},
};

}  // namespace

const NativeKind* NativeKindOf(NativeType type) {
  for (const NativeKind& k : kKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

const NativeKind* NativeKindOf(fb::NativeData wire) {
  for (const NativeKind& k : kKinds) {
    if (k.wire == wire) return &k;
  }
  return nullptr;
}

size_t ElementBytes(NativeType type) { return BytesOf(type); }

}  // namespace wire
}  // namespace halvo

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

const NativeKind kKinds[] = {
    {NativeType::kDouble, fb::NativeData::Doubles, sizeof(double), Build<fb::Doubles>,
     InPlace<fb::Doubles>},
    {NativeType::kInt32, fb::NativeData::Int32s, sizeof(int32_t), Build<fb::Int32s>,
     InPlace<fb::Int32s>},
    {NativeType::kComplex, fb::NativeData::Complexes, sizeof(fb::Complex), Build<fb::Complexes>,
     InPlace<fb::Complexes>},
    {NativeType::kByte, fb::NativeData::Bytes, 1, Build<fb::Bytes>, InPlace<fb::Bytes>},
    {NativeType::kText, fb::NativeData::Texts, 0, Build<fb::Texts>, nullptr},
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

size_t ElementBytes(NativeType type) {
  const NativeKind* kind = NativeKindOf(type);
  return kind == nullptr ? 0 : kind->element_bytes;
}

}  // namespace wire
}  // namespace halvo

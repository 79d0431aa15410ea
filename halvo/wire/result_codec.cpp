/*
 * Turns a ResultValue into an fb::Result and back. Writing picks one of two routes for a native
 * array: copied into the FlatBuffer, or named by a span while the host's memory goes out as
 * payload. Reading tests for a span first, then for plain texts, then for native values inside the
 * FlatBuffer. Whichever route was taken, the result read back holds a reference to the memory
 * native_begin points into.
 */
#include "halvo/wire/result_codec.h"

#include <cstring>

#include "halvo/wire/native_kinds.h"
#include "halvo/wire/value_codec.h"

namespace halvo {
namespace wire {

namespace {

// Copies `count` elements of `elem_size` bytes into a new vector.
flatbuffers::uoffset_t BuildRaw(FlatBufferBuilder& b, const void* data, size_t count,
                                size_t elem_size) {
  uint8_t* dst = nullptr;
  flatbuffers::uoffset_t at = b.CreateUninitializedVector(count, elem_size, &dst);
  // An empty array may come with a null address, which memcpy must not be given.
  if (count != 0) std::memcpy(dst, data, count * elem_size);
  return at;
}

// True when `result` goes into the payload rather than the FlatBuffer.
bool GoesToPayload(const ResultValue& result) {
  // Tested for zero below before it divides. Comparing counts avoids a product that could
  // overflow: doubles qualify from 65536 / 8 = 8192 elements, complex pairs from 4096.
  const size_t elem = ElementBytes(result.native_type);
  return result.present && result.is_array && elem != 0 && result.native_begin != nullptr &&
         result.keep != nullptr && result.native_count >= kPayloadMinBytes / elem;
}

}  // namespace

Offset<fb::Result> BuildResult(FlatBufferBuilder& b, const ResultValue& result) {
  if (!result.present) return fb::CreateResult(b, false, result.is_array);
  if (!result.is_array) {
    // Built first, because FlatBuffers does not allow a nested object to be started while a table
    // is open.
    auto scalar = BuildScalar(b, result.scalar);
    return fb::CreateResult(b, true, false, scalar);
  }
  const NativeKind* kind = NativeKindOf(result.native_type);
  // Without a native kind the union tag stays NONE, which sends ReadResult to the texts.
  if (kind == nullptr) return fb::CreateResult(b, true, true, 0, BuildTexts(b, result.texts));
  flatbuffers::uoffset_t values;
  if (kind->type == NativeType::kText) {
    values = BuildTexts(b, result.native_texts).o;
  } else {
    // A host that names no buffer delivers no elements, never stray bytes.
    const size_t n = result.native_begin == nullptr ? 0 : result.native_count;
    values = BuildRaw(b, result.native_begin, n, kind->element_bytes);
  }
  return fb::CreateResult(b, true, true, 0, 0, kind->wire, kind->build(b, values));
}

Offset<fb::Result> BuildResult(OutFrame& frame, const ResultValue& result) {
  FlatBufferBuilder& b = frame.builder();
  if (!GoesToPayload(result)) return BuildResult(b, result);
  const NativeKind* kind = NativeKindOf(result.native_type);
  const size_t n = result.native_count;
  const uint64_t offset =
      frame.AddPayload(result.native_begin, n * kind->element_bytes, result.keep);
  // The union still carries the element type, around an empty table; where the elements lie and
  // how many there are is told by the span alone.
  const fb::Span span(offset, n);
  return fb::CreateResult(b, true, true, 0, 0, kind->wire, kind->build(b, 0), &span);
}

void ReadResult(const fb::Result* result, const Limits& limits, const std::string& what,
                std::shared_ptr<const void> keep, ResultValue* out, const Payload& payload,
                const std::vector<ReceivedArray>* apart) {
  *out = ResultValue();
  if (result == nullptr || !result->present()) return;
  out->present = true;
  out->is_array = result->is_array();
  if (!out->is_array) {
    out->scalar = ReadScalar(result->scalar());
    return;
  }
  // In place where the elements lie aligned for their type; the Verifier
  // does not check that (see unaligned.h), so a misplaced vector is copied
  // into a buffer of its own, which the result then keeps.
  auto in_place = [&](NativeType type, const void* begin, size_t count) {
    CheckArrayLength(count, what, limits);
    out->native_type = type;
    out->native_count = count;
    const size_t elem = ElementBytes(type);
    // The element size capped at a double's alignment: where that is 8, int32s need 4, bytes 1,
    // and 16-byte complex pairs 8.
    const size_t align = elem < alignof(double) ? elem : alignof(double);
    if (count == 0 || reinterpret_cast<uintptr_t>(begin) % align == 0) {
      out->native_begin = begin;
      out->keep = keep;
      return;
    }
    auto copy = std::make_shared<FrameBuffer>(count * elem);
    std::memcpy(copy->data(), begin, count * elem);
    out->native_begin = copy->data();
    out->keep = std::move(copy);
  };
  const NativeKind* kind = NativeKindOf(result->native_type());
  if (const fb::Span* span = result->span()) {
    if (kind == nullptr || kind->element_bytes == 0) {
      throw what + ": payload elements of no native kind";
    }
    const uint64_t count = span->count(), offset = span->offset();
    // The limit comes before the range check, so an oversized array is reported as such even if it
    // also runs past the payload.
    if (count > limits.max_array_length) CheckArrayLength(count, what, limits);
    const size_t elem = kind->element_bytes;
    // With a payload of 32 bytes and doubles at offset 16, (32 - 16) / 8 allows 2 elements and
    // refuses 3. An offset beyond the end is refused even for a count of 0.
    if (offset % 16 != 0 || offset > payload.size || count > (payload.size - offset) / elem) {
      throw what + ": " + std::to_string(count) + " elements at payload offset " +
          std::to_string(offset) + " lie outside the frame's payload of " +
          std::to_string(payload.size) + " bytes";
    }
    if (apart != nullptr) {
      // Offset, type and count must all match; a span with no match is read from the payload
      // below.
      for (const ReceivedArray& a : *apart) {
        if (a.payload_offset != offset || a.buffer->type() != kind->type ||
            a.buffer->count() != count) {
          continue;
        }
        out->native_type = kind->type;
        out->native_count = static_cast<size_t>(count);
        out->native_begin = a.buffer->data();
        // keep is left unset here: this result depends on the separate buffer, not on the frame's.
        out->owned = a.buffer;
        return;
      }
    }
    in_place(kind->type, payload.data + offset, static_cast<size_t>(count));
    return;
  }
  if (result->native_type() == fb::NativeData::NONE) {
    out->texts = ReadTexts(result->texts(), what, limits);
    return;
  }
  if (kind == nullptr) {
    throw what + ": native values of unknown kind " +
        std::to_string(static_cast<int>(result->native_type()));
  }
  // Texts are copied out as strings, so they need no keep, and their count is taken from what was
  // read.
  if (kind->type == NativeType::kText) {
    const fb::Texts* texts = result->native_as_Texts();
    out->native_texts = ReadTexts(texts == nullptr ? nullptr : texts->values(), what, limits);
    out->native_type = NativeType::kText;
    out->native_count = out->native_texts.size();
    return;
  }
  size_t count = 0;
  // A tag without a table yields null and 0, which in_place accepts as an empty array of that
  // type.
  const void* begin = kind->in_place(result->native(), &count);
  in_place(kind->type, begin, count);
}

size_t EstimateResultBytes(const ResultValue& result) {
  size_t bytes = 64;
  // Uses the same test as BuildResult, so a builder is not sized for elements that will travel
  // outside it. Inline, 1000 doubles count as 64 + 8000 bytes.
  if (GoesToPayload(result)) return bytes;
  if (result.native_type == NativeType::kText) {
    for (const std::string& t : result.native_texts) bytes += t.size() + 8;
  } else {
    bytes += ElementBytes(result.native_type) * result.native_count;
  }
  for (const std::string& t : result.texts) bytes += t.size() + 8;
  bytes += result.scalar.text.size();
  return bytes;
}

}  // namespace wire
}  // namespace halvo

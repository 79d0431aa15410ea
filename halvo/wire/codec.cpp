/*
 * Carries call values, results, method descriptions and error texts between plain structs and
 * FlatBuffers tables. Arguments are copied both ways, packed by element type where their tags
 * agree. Numeric result arrays are copied into the FlatBuffer or, when large and owned, placed in
 * the frame's payload with only a span in the table; reading points into the received memory
 * instead of copying it. Readers check list lengths against the Limits before reserving memory,
 * and report failures by throwing std::string.
 */
#include "codec.h"

#include <cstring>

// Arrays are handed out in place, so the wire's byte order must be ours.
static_assert(FLATBUFFERS_LITTLEENDIAN, "halvo reads frames in place: little-endian hosts only");
// Complex arrays are copied and handed out as raw memory, so padding in the struct would misplace
// each element after the first.
static_assert(sizeof(halvo::fb::Complex) == 2 * sizeof(double), "complex elements are two doubles");

namespace halvo {
namespace wire {

namespace {

using flatbuffers::String;
using flatbuffers::Vector;

// An absent vector counts as empty, which lets callers check the length first and test for null
// afterwards.
template <typename T>
size_t Size(const Vector<T>* v) {
  return v == nullptr ? 0 : v->size();
}

fb::ValueTag ToWire(ValueTag tag) {
  switch (tag) {
    case ValueTag::kText:
      return fb::ValueTag::Text;
    case ValueTag::kDouble:
      return fb::ValueTag::Double;
    case ValueTag::kInt:
      return fb::ValueTag::Int;
    case ValueTag::kByte:
      return fb::ValueTag::Byte;
    case ValueTag::kBool:
      return fb::ValueTag::Bool;
    case ValueTag::kComplex:
      return fb::ValueTag::Complex;
  }
  // Reached only by a tag outside the enumerators.
  return fb::ValueTag::Text;
}

// The strings are finished first and the vector then stores their offsets, since no string can be
// created while a vector is being built.
Offset<Vector<Offset<String>>> BuildTexts(FlatBufferBuilder& b,
                                          const std::vector<std::string>& texts) {
  std::vector<Offset<String>> offsets;
  offsets.reserve(texts.size());
  for (const std::string& t : texts) offsets.push_back(b.CreateString(t));
  return b.CreateVector(offsets);
}

// Copies `count` elements of `elem_size` bytes into a new vector.
flatbuffers::uoffset_t BuildRaw(FlatBufferBuilder& b, const void* data, size_t count,
                                size_t elem_size) {
  uint8_t* dst = nullptr;
  flatbuffers::uoffset_t at = b.CreateUninitializedVector(count, elem_size, &dst);
  // `dst` points into the builder's own buffer and is filled at once, before another builder call
  // could move it. With a count of 0 the copy is skipped, because `data` may then be null.
  if (count != 0) std::memcpy(dst, data, count * elem_size);
  return at;
}

// Limits the number of texts, not the length of each. A missing entry becomes an empty string, so
// the later ones keep their positions.
std::vector<std::string> ReadTexts(const Vector<Offset<String>>* texts, const std::string& what,
                                   const Limits& limits) {
  std::vector<std::string> out;
  CheckArrayLength(Size(texts), what, limits);
  if (texts == nullptr) return out;
  out.reserve(texts->size());
  for (const String* t : *texts) out.emplace_back(t == nullptr ? std::string() : t->str());
  return out;
}

}  // namespace

// ---- Values ----

Offset<fb::Scalar> BuildScalar(FlatBufferBuilder& b, const Value& value) {
  // Stays null for other tags, so no text field is written. The numbers are passed whatever the
  // tag is; ReadScalar picks the ones that belong to it.
  Offset<String> text;
  if (value.tag == ValueTag::kText) text = b.CreateString(value.text);
  return fb::CreateScalar(b, ToWire(value.tag), value.re, value.im, value.i, text);
}

Value ReadScalar(const fb::Scalar* scalar) {
  if (scalar == nullptr) return Value();
  switch (scalar->tag()) {
    case fb::ValueTag::Text:
      return Value::Text(scalar->text() == nullptr ? std::string() : scalar->text()->str());
    case fb::ValueTag::Double:
      return Value::Double(scalar->re());
    case fb::ValueTag::Int:
      return Value::Int(scalar->i());
    case fb::ValueTag::Byte:
      // Keeps the low eight bits: 300 on the wire reads as 44.
      return Value::Byte(static_cast<uint8_t>(scalar->i()));
    case fb::ValueTag::Bool:
      return Value::Bool(scalar->i() != 0);
    case fb::ValueTag::Complex:
      return Value::Complex(scalar->re(), scalar->im());
  }
  // An enum field in a FlatBuffer can hold a number outside its list, so this line can be reached
  // by received data.
  throw std::string("value of unknown tag ") + std::to_string(static_cast<int>(scalar->tag()));
}

// Picks the most compact form the tags allow. Two doubles travel as one Doubles vector; a double
// followed by an int travels as Mixed, with a Scalar table for each. Null and empty input both
// give an argument without data, which ReadArgument turns into an empty list.
Offset<fb::Argument> BuildArgument(FlatBufferBuilder& b, const std::vector<Value>* values) {
  if (values == nullptr || values->empty()) return fb::CreateArgument(b);
  const std::vector<Value>& v = *values;
  const size_t n = v.size();
  ValueTag tag = v.front().tag;
  bool uniform = true;
  // Looks at all tags, since one deviating element rules out a packed vector.
  for (const Value& e : v) uniform = uniform && e.tag == tag;
  if (!uniform) {
    std::vector<Offset<fb::Scalar>> scalars;
    scalars.reserve(n);
    for (const Value& e : v) scalars.push_back(BuildScalar(b, e));
    auto mixed = fb::CreateMixed(b, b.CreateVector(scalars));
    return fb::CreateArgument(b, fb::ArgumentData::Mixed, mixed.Union());
  }
  switch (tag) {
    case ValueTag::kDouble: {
      double* dst = nullptr;
      auto vec = b.CreateUninitializedVector(n, &dst);
      // The loop has to finish before CreateDoubles: that call may grow the buffer and leave `dst`
      // dangling. The same order holds in the other numeric cases.
      for (size_t k = 0; k < n; ++k) dst[k] = v[k].re;
      auto data = fb::CreateDoubles(b, vec);
      return fb::CreateArgument(b, fb::ArgumentData::Doubles, data.Union());
    }
    case ValueTag::kInt: {
      int64_t* dst = nullptr;
      auto vec = b.CreateUninitializedVector(n, &dst);
      for (size_t k = 0; k < n; ++k) dst[k] = v[k].i;
      auto data = fb::CreateInts(b, vec);
      return fb::CreateArgument(b, fb::ArgumentData::Ints, data.Union());
    }
    case ValueTag::kByte: {
      uint8_t* dst = nullptr;
      auto vec = b.CreateUninitializedVector(n, &dst);
      for (size_t k = 0; k < n; ++k) dst[k] = static_cast<uint8_t>(v[k].i);
      auto data = fb::CreateBytes(b, vec);
      return fb::CreateArgument(b, fb::ArgumentData::Bytes, data.Union());
    }
    case ValueTag::kBool: {
      uint8_t* dst = nullptr;
      auto vec = b.CreateUninitializedVector(n, &dst);
      // Any nonzero number becomes 1, so the wire holds only 0 and 1 for booleans built here.
      for (size_t k = 0; k < n; ++k) dst[k] = v[k].i != 0 ? 1 : 0;
      auto data = fb::CreateBools(b, vec);
      return fb::CreateArgument(b, fb::ArgumentData::Bools, data.Union());
    }
    case ValueTag::kComplex: {
      fb::Complex* dst = nullptr;
      auto vec = b.CreateUninitializedVectorOfStructs(n, &dst);
      for (size_t k = 0; k < n; ++k) dst[k] = fb::Complex(v[k].re, v[k].im);
      auto data = fb::CreateComplexes(b, vec);
      return fb::CreateArgument(b, fb::ArgumentData::Complexes, data.Union());
    }
    case ValueTag::kText: {
      std::vector<Offset<String>> texts;
      texts.reserve(n);
      for (const Value& e : v) texts.push_back(b.CreateString(e.text));
      auto data = fb::CreateTexts(b, b.CreateVector(texts));
      return fb::CreateArgument(b, fb::ArgumentData::Texts, data.Union());
    }
  }
  // Only a tag outside the enumerators gets here; the argument then carries no data.
  return fb::CreateArgument(b);
}

// Wraps the ready-made text for the overload below. Capturing by reference is enough, because the
// function is used only during this call.
void ReadArgument(const fb::Argument* argument, const Limits& limits, const std::string& what,
                  std::vector<Value>* out) {
  ReadArgument(
      argument, limits, [&what] { return what; }, out);
}

// Takes `what` as a function so that the description is put together only when an error needs it.
// `*out` is cleared first and its capacity can be reused by the next call; after a throw it may
// hold the elements read so far, for example when a Mixed list contains an unknown tag.
void ReadArgument(const fb::Argument* argument, const Limits& limits,
                  const std::function<std::string()>& what, std::vector<Value>* out) {
  // Every array of an argument passes this before anything is made for it.
  auto check = [&](size_t count) {
    // CheckArrayLength wants the finished text, so the comparison is made here first and what()
    // runs only for a count that is over.
    if (count > limits.max_array_length) CheckArrayLength(count, what(), limits);
  };
  out->clear();
  if (argument == nullptr) return;
  switch (argument->data_type()) {
    case fb::ArgumentData::NONE:
      return;
    case fb::ArgumentData::Doubles: {
      const auto* v = argument->data_as_Doubles()->values();
      check(Size(v));
      if (v == nullptr) return;
      out->reserve(v->size());
      for (double d : *v) out->push_back(Value::Double(d));
      return;
    }
    case fb::ArgumentData::Ints: {
      const auto* v = argument->data_as_Ints()->values();
      check(Size(v));
      if (v == nullptr) return;
      out->reserve(v->size());
      for (int64_t i : *v) out->push_back(Value::Int(i));
      return;
    }
    case fb::ArgumentData::Bytes: {
      const auto* v = argument->data_as_Bytes()->values();
      check(Size(v));
      if (v == nullptr) return;
      out->reserve(v->size());
      for (uint8_t c : *v) out->push_back(Value::Byte(c));
      return;
    }
    case fb::ArgumentData::Bools: {
      const auto* v = argument->data_as_Bools()->values();
      check(Size(v));
      if (v == nullptr) return;
      out->reserve(v->size());
      // Accepts any nonzero byte as true, not just the 1 that BuildArgument writes.
      for (uint8_t c : *v) out->push_back(Value::Bool(c != 0));
      return;
    }
    case fb::ArgumentData::Complexes: {
      const auto* v = argument->data_as_Complexes()->values();
      check(Size(v));
      if (v == nullptr) return;
      out->reserve(v->size());
      for (const fb::Complex* c : *v) out->push_back(Value::Complex(c->re(), c->im()));
      return;
    }
    case fb::ArgumentData::Texts: {
      const auto* v = argument->data_as_Texts()->values();
      check(Size(v));
      if (v == nullptr) return;
      out->reserve(v->size());
      for (const String* t : *v) out->push_back(Value::Text(t == nullptr ? "" : t->str()));
      return;
    }
    case fb::ArgumentData::Mixed: {
      const auto* v = argument->data_as_Mixed()->values();
      check(Size(v));
      if (v == nullptr) return;
      out->reserve(v->size());
      for (const fb::Scalar* s : *v) out->push_back(ReadScalar(s));
      return;
    }
  }
  throw what() + ": values of unknown kind " +
      std::to_string(static_cast<int>(argument->data_type()));
}

Offset<fb::Result> BuildResult(FlatBufferBuilder& b, const ResultValue& result) {
  // The array flag is written even without a value, but ReadResult stops at the missing `present`
  // and leaves its own flag at the default.
  if (!result.present) return fb::CreateResult(b, false, result.is_array);
  if (!result.is_array) {
    auto scalar = BuildScalar(b, result.scalar);
    return fb::CreateResult(b, true, false, scalar);
  }
  // A host that names no buffer delivers no elements, never stray bytes.
  const size_t n = result.native_begin == nullptr ? 0 : result.native_count;
  // Staying NONE is what later selects the plain `texts` list; a native type sets both the kind
  // and its table.
  fb::NativeData type = fb::NativeData::NONE;
  Offset<void> native;
  switch (result.native_type) {
    case NativeType::kNone:
      break;
    case NativeType::kDouble:
      type = fb::NativeData::Doubles;
      native = fb::CreateDoubles(b, BuildRaw(b, result.native_begin, n, sizeof(double))).Union();
      break;
    case NativeType::kInt32:
      type = fb::NativeData::Int32s;
      native = fb::CreateInt32s(b, BuildRaw(b, result.native_begin, n, sizeof(int32_t))).Union();
      break;
    case NativeType::kComplex:
      type = fb::NativeData::Complexes;
      native =
          fb::CreateComplexes(b, BuildRaw(b, result.native_begin, n, sizeof(fb::Complex))).Union();
      break;
    case NativeType::kByte:
      type = fb::NativeData::Bytes;
      native = fb::CreateBytes(b, BuildRaw(b, result.native_begin, n, 1)).Union();
      break;
    case NativeType::kText:
      type = fb::NativeData::Texts;
      native = fb::CreateTexts(b, BuildTexts(b, result.native_texts)).Union();
      break;
  }
  if (type != fb::NativeData::NONE) {
    return fb::CreateResult(b, true, true, 0, 0, type, native);
  }
  // Without a native type only `texts` counts; native_begin and native_count are ignored.
  auto texts = BuildTexts(b, result.texts);
  return fb::CreateResult(b, true, true, 0, texts);
}

namespace {

// Bytes of one element of a native kind that can travel as payload; 0 for
// the others.
size_t PayloadElementSize(NativeType type) {
  switch (type) {
    case NativeType::kDouble:
      return sizeof(double);
    case NativeType::kInt32:
      return sizeof(int32_t);
    case NativeType::kComplex:
      return sizeof(fb::Complex);
    case NativeType::kByte:
      return 1;
    case NativeType::kText:
    case NativeType::kNone:
      break;
  }
  return 0;
}

// True when `result` goes into the payload rather than the FlatBuffer.
bool GoesToPayload(const ResultValue& result) {
  // An element size of 0 must be ruled out before the division, and the order of the && operands
  // does that. Dividing the threshold rather than multiplying the count cannot overflow: were the
  // minimum 4096 bytes, 512 doubles or 1024 int32 values would reach it. An owner in `keep` is
  // required because AddPayload receives the pointer together with it.
  const size_t elem = PayloadElementSize(result.native_type);
  return result.present && result.is_array && elem != 0 && result.native_begin != nullptr &&
         result.keep != nullptr && result.native_count >= kPayloadMinBytes / elem;
}

}  // namespace

// Results that do not qualify for the payload take the builder overload and are copied into the
// FlatBuffer. For the others the table holds the span and an empty table of the matching kind,
// whose type alone tells ReadResult what the elements are.
Offset<fb::Result> BuildResult(OutFrame& frame, const ResultValue& result) {
  FlatBufferBuilder& b = frame.builder();
  if (!GoesToPayload(result)) return BuildResult(b, result);
  const size_t n = result.native_count;
  // ReadResult refuses an offset that is not a multiple of 16, so the offset returned here has to
  // be one.
  const uint64_t offset = frame.AddPayload(result.native_begin,
                                           n * PayloadElementSize(result.native_type), result.keep);
  fb::NativeData type = fb::NativeData::NONE;
  Offset<void> kind;
  switch (result.native_type) {
    case NativeType::kDouble:
      type = fb::NativeData::Doubles;
      kind = fb::CreateDoubles(b).Union();
      break;
    case NativeType::kInt32:
      type = fb::NativeData::Int32s;
      kind = fb::CreateInt32s(b).Union();
      break;
    case NativeType::kComplex:
      type = fb::NativeData::Complexes;
      kind = fb::CreateComplexes(b).Union();
      break;
    case NativeType::kByte:
      type = fb::NativeData::Bytes;
      kind = fb::CreateBytes(b).Union();
      break;
    // GoesToPayload has already turned these away, as their payload element size is 0.
    case NativeType::kText:
    case NativeType::kNone:
      break;
  }
  // Counts elements, not bytes: 1000 doubles take 8000 payload bytes but give a count of 1000. The
  // struct is stored inline in the table, so a local variable is enough.
  const fb::Span span(offset, n);
  return fb::CreateResult(b, true, true, 0, 0, type, kind, &span);
}

// Scalars and texts are copied out, while numeric arrays stay where they are and `*out` only
// points at them. `keep` must therefore own the memory of both the frame and the payload; `*out`
// shares it for numeric arrays. After a throw `*out` may be partly set, with `present` already
// true.
void ReadResult(const fb::Result* result, const Limits& limits, const std::string& what,
                std::shared_ptr<const void> keep, ResultValue* out, const Payload& payload) {
  *out = ResultValue();
  if (result == nullptr || !result->present()) return;
  out->present = true;
  out->is_array = result->is_array();
  if (!out->is_array) {
    out->scalar = ReadScalar(result->scalar());
    return;
  }
  // In place: the element type's alignment was checked by the Verifier.
  auto in_place = [&](NativeType type, const void* begin, size_t count) {
    // Checked before any native field is set, so an overlong array never shows up in `*out`.
    CheckArrayLength(count, what, limits);
    out->native_type = type;
    out->native_begin = begin;
    out->native_count = count;
    out->keep = keep;
  };
  // A span takes precedence: the native table then serves only for its type, and values inside it
  // are not looked at.
  if (const fb::Span* span = result->span()) {
    NativeType type = NativeType::kNone;
    switch (result->native_type()) {
      case fb::NativeData::Doubles:
        type = NativeType::kDouble;
        break;
      case fb::NativeData::Int32s:
        type = NativeType::kInt32;
        break;
      case fb::NativeData::Complexes:
        type = NativeType::kComplex;
        break;
      case fb::NativeData::Bytes:
        type = NativeType::kByte;
        break;
      // Catches texts, no type and unknown types alike. Letting one through would give an element
      // size of 0 and a division by zero in the bounds test below.
      default:
        throw what + ": payload elements of no native kind";
    }
    const uint64_t count = span->count(), offset = span->offset();
    if (count > limits.max_array_length) CheckArrayLength(count, what, limits);
    const size_t elem = PayloadElementSize(type);
    // The offset is compared with the size before it is subtracted, as the unsigned difference
    // would wrap otherwise, and the division avoids an overflowing count * elem. With a payload of
    // 8000 bytes and doubles at offset 16, (8000 - 16) / 8 = 998 elements fit and 999 are refused.
    if (offset % 16 != 0 || offset > payload.size || count > (payload.size - offset) / elem) {
      throw what + ": " + std::to_string(count) + " elements at payload offset " +
          std::to_string(offset) + " lie outside the frame's payload of " +
          std::to_string(payload.size) + " bytes";
    }
    in_place(type, payload.data + offset, static_cast<size_t>(count));
    return;
  }
  switch (result->native_type()) {
    case fb::NativeData::NONE:
      out->texts = ReadTexts(result->texts(), what, limits);
      return;
    case fb::NativeData::Doubles: {
      const auto* v = result->native_as_Doubles()->values();
      // An absent vector gives a null pointer with a count of 0, so the result is an empty array
      // of doubles and not an error.
      in_place(NativeType::kDouble, v == nullptr ? nullptr : v->data(), Size(v));
      return;
    }
    case fb::NativeData::Int32s: {
      const auto* v = result->native_as_Int32s()->values();
      in_place(NativeType::kInt32, v == nullptr ? nullptr : v->data(), Size(v));
      return;
    }
    case fb::NativeData::Complexes: {
      const auto* v = result->native_as_Complexes()->values();
      in_place(NativeType::kComplex, v == nullptr ? nullptr : v->data(), Size(v));
      return;
    }
    case fb::NativeData::Bytes: {
      const auto* v = result->native_as_Bytes()->values();
      in_place(NativeType::kByte, v == nullptr ? nullptr : v->data(), Size(v));
      return;
    }
    case fb::NativeData::Texts: {
      // Strings cannot be used in place as std::string, so they are copied; native_begin stays
      // null and native_count is the number of texts.
      out->native_texts = ReadTexts(result->native_as_Texts()->values(), what, limits);
      out->native_type = NativeType::kText;
      out->native_count = out->native_texts.size();
      return;
    }
  }
  throw what + ": native values of unknown kind " +
      std::to_string(static_cast<int>(result->native_type()));
}

// A rough size worked out without building anything. Native texts "ab" and "cde" give 64 + (2 + 8)
// + (3 + 8) = 85 when there is nothing else to add.
size_t EstimateResultBytes(const ResultValue& result) {
  size_t bytes = 64;
  // Uses the same test as BuildResult for an OutFrame, so an array bound for the payload is left
  // out here. Changing one without the other would make the estimate miss or double large arrays.
  if (GoesToPayload(result)) return bytes;
  NativeRange range;
  // Only the type is set, as the range serves just to look up the element size.
  range.type = result.native_type;
  if (result.native_type == NativeType::kText) {
    for (const std::string& t : result.native_texts) bytes += t.size() + 8;
  } else {
    bytes += range.ElementSize() * result.native_count;
  }
  for (const std::string& t : result.texts) bytes += t.size() + 8;
  bytes += result.scalar.text.size();
  return bytes;
}

// Charges 16 bytes for each value whatever its tag, plus its text: "ab" and "volt" give 32 + 18 +
// 20 = 70. Null costs the base amount alone.
size_t EstimateArgumentBytes(const std::vector<Value>* values) {
  size_t bytes = 32;
  if (values == nullptr) return bytes;
  for (const Value& v : *values) bytes += 16 + v.text.size();
  return bytes;
}

// ---- Catalog ----

namespace {

Offset<Vector<Offset<fb::ArgSpec>>> BuildArgSpecs(FlatBufferBuilder& b,
                                                  const std::vector<ArgSpec>& entries) {
  std::vector<Offset<fb::ArgSpec>> out;
  out.reserve(entries.size());
  for (const ArgSpec& s : entries) {
    auto name = b.CreateString(s.name);
    auto type_name = b.CreateString(s.type_name);
    out.push_back(
        fb::CreateArgSpec(b, name, type_name, s.is_array, s.kind, s.variant, s.input_only));
  }
  return b.CreateVector(out);
}

// `what` names the list in the error, so the caller can tell an overlong argument list from an
// overlong result list.
std::vector<ArgSpec> ReadArgSpecs(const Vector<Offset<fb::ArgSpec>>* entries, const char* what,
                                  const Limits& limits) {
  std::vector<ArgSpec> out;
  CheckArrayLength(Size(entries), what, limits);
  if (entries == nullptr) return out;
  out.reserve(entries->size());
  for (const fb::ArgSpec* s : *entries) {
    ArgSpec entry;
    entry.name = ReadName(s->name(), "argument name", limits);
    entry.type_name = ReadName(s->type_name(), "type name", limits);
    entry.is_array = s->is_array();
    entry.kind = s->kind();
    entry.variant = s->variant();
    entry.input_only = s->input_only();
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

Offset<fb::MethodSpec> BuildMethodSpec(FlatBufferBuilder& b, const MethodSpec& entry) {
  auto name = b.CreateString(entry.name);
  auto arguments = BuildArgSpecs(b, entry.arguments);
  auto results = BuildArgSpecs(b, entry.results);
  return fb::CreateMethodSpec(b, name, arguments, results);
}

// `entry` is used without a null test and must point to a table. The name is read before the
// lists, so it is the first to be reported when several things are over their limit.
MethodSpec ReadMethodSpec(const fb::MethodSpec* entry, const Limits& limits) {
  MethodSpec out;
  out.name = ReadName(entry->name(), "method name", limits);
  out.arguments = ReadArgSpecs(entry->arguments(), "arguments", limits);
  out.results = ReadArgSpecs(entry->results(), "results", limits);
  return out;
}

Offset<fb::MethodRef> BuildMethodRef(FlatBufferBuilder& b, const MethodRef& ref) {
  auto library = b.CreateString(ref.library);
  auto type = b.CreateString(ref.type);
  auto name = b.CreateString(ref.name);
  return fb::CreateMethodRef(b, library, type, ref.index, name);
}

// Only a missing reference is an error; a missing library, type or method name reads as empty.
// config and type_occurrence keep their defaults, as neither is on the wire.
MethodRef ReadMethodRef(const fb::MethodRef* ref, const Limits& limits) {
  MethodRef out;
  if (ref == nullptr) throw std::string("request names no method");
  out.library = ReadName(ref->library(), "library name", limits);
  out.type = ReadName(ref->type(), "type name", limits);
  out.index = ref->index();
  out.name = ReadName(ref->name(), "method name", limits);
  return out;
}

// ---- Checks ----

std::string ReadName(const flatbuffers::String* name, const char* what, const Limits& limits) {
  if (name == nullptr) return std::string();
  // Counts bytes, not characters, so a name outside ASCII reaches the limit sooner. A name of
  // exactly the limit passes.
  if (name->size() > limits.max_name_length) {
    throw std::string(what) + " of " + std::to_string(name->size()) +
        " bytes exceeds the name limit of " + std::to_string(limits.max_name_length) + " bytes";
  }
  return name->str();
}

void CheckArrayLength(size_t count, const std::string& what, const Limits& limits) {
  // A count equal to the limit passes. With a limit of 1000, a count of 1001 for "results" throws
  // "results: 1001 elements exceed the array limit of 1000".
  if (count > limits.max_array_length) {
    throw what + ": " + std::to_string(count) + " elements exceed the array limit of " +
        std::to_string(limits.max_array_length);
  }
}

// ---- Error texts ----

std::vector<std::string> SplitLines(const std::string& text) {
  static const std::string kMarker = "****";
  std::vector<std::string> lines;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(kMarker, from);
    if (at == std::string::npos) break;
    lines.push_back(text.substr(from, at - from));
    from = at + kMarker.size();
  }
  lines.push_back(text.substr(from));
  return lines;
}

// The reverse of SplitLines, as long as no line contains the marker itself; such a line would be
// split further on the way back.
std::string JoinLines(const Vector<Offset<String>>* lines) {
  std::string text;
  if (lines == nullptr) return text;
  for (flatbuffers::uoffset_t k = 0; k < lines->size(); ++k) {
    // Written before the null test, so a missing line still takes up its place and the lines after
    // it keep their numbers.
    if (k != 0) text += "****";
    const String* line = lines->Get(k);
    if (line != nullptr) text += line->str();
  }
  return text;
}

}  // namespace wire
}  // namespace halvo

/*
 * Translates between Value and its FlatBuffers forms, for single scalars and for whole arguments.
 * BuildArgument picks a packed vector when all values share one tag and falls back to one Scalar
 * table per value otherwise; ReadArgument undoes either form by switching on the union's type.
 * Before it reserves memory or reads an element, ReadArgument compares the element count with the
 * limit. Building follows FlatBuffers' order: strings first, then vectors, then the table that
 * refers to them.
 */
#include "halvo/wire/value_codec.h"

#include "halvo/wire/unaligned.h"

namespace halvo {
namespace wire {

namespace {

using flatbuffers::String;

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
  // Reached only when `tag` holds no enumerator's value. BuildScalar attaches no string to such a
  // value, so ReadScalar sees an empty text.
  return fb::ValueTag::Text;
}

// The values of a typed table of an argument; null when the table or its
// vector is absent.
template <typename Table>
auto ValuesOf(const Table* table) -> decltype(table->values()) {
  return table == nullptr ? nullptr : table->values();
}

// A vector of one element per value, each made by `make`.
template <typename T, typename Make>
Offset<flatbuffers::Vector<T>> Filled(FlatBufferBuilder& b, const std::vector<Value>& values,
                                      Make make) {
  // `dst` points into the builder's own buffer, which moves when it grows. `make` must therefore
  // not add anything to `b` while the loop runs.
  T* dst = nullptr;
  auto vec = b.CreateUninitializedVector(values.size(), &dst);
  for (size_t k = 0; k < values.size(); ++k) dst[k] = make(values[k]);
  return vec;
}

}  // namespace

Offset<fb::Scalar> BuildScalar(FlatBufferBuilder& b, const Value& value) {
  // Stays a null offset for the other tags, which leaves the text field out of the table. A string
  // has to be created here, before CreateScalar opens the table.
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
      // The cast keeps the low eight bits of the wider wire field, so 300 from a peer reads as 44.
      return Value::Byte(static_cast<uint8_t>(scalar->i()));
    case fb::ValueTag::Bool:
      return Value::Bool(scalar->i() != 0);
    case fb::ValueTag::Complex:
      return Value::Complex(scalar->re(), scalar->im());
  }
  // The Verifier checks where data lies, not whether an enum value is known, so a peer can get
  // here with a tag outside the list.
  throw std::string("value of unknown tag ") + std::to_string(static_cast<int>(scalar->tag()));
}

Offset<fb::Argument> BuildArgument(FlatBufferBuilder& b, const std::vector<Value>* values) {
  // Null and empty lists produce the same argument, of type NONE, and a reader cannot tell them
  // apart. The return also guarantees an element for v.front() below.
  if (values == nullptr || values->empty()) return fb::CreateArgument(b);
  const std::vector<Value>& v = *values;
  const size_t n = v.size();
  ValueTag tag = v.front().tag;
  bool uniform = true;
  // A single differing tag is enough for Mixed: a thousand doubles and one text become 1001 Scalar
  // tables instead of one packed vector.
  for (const Value& e : v) uniform = uniform && e.tag == tag;
  if (!uniform) {
    std::vector<Offset<fb::Scalar>> scalars;
    scalars.reserve(n);
    for (const Value& e : v) scalars.push_back(BuildScalar(b, e));
    auto mixed = fb::CreateMixed(b, b.CreateVector(scalars));
    return fb::CreateArgument(b, fb::ArgumentData::Mixed, mixed.Union());
  }
  auto argument = [&](fb::ArgumentData type, Offset<void> data) {
    return fb::CreateArgument(b, type, data);
  };
  switch (tag) {
    case ValueTag::kDouble: {
      auto values = Filled<double>(b, v, [](const Value& e) { return e.re; });
      return argument(fb::ArgumentData::Doubles, fb::CreateDoubles(b, values).Union());
    }
    case ValueTag::kInt: {
      auto values = Filled<int64_t>(b, v, [](const Value& e) { return e.i; });
      return argument(fb::ArgumentData::Ints, fb::CreateInts(b, values).Union());
    }
    case ValueTag::kByte: {
      auto values = Filled<uint8_t>(b, v, [](const Value& e) { return static_cast<uint8_t>(e.i); });
      return argument(fb::ArgumentData::Bytes, fb::CreateBytes(b, values).Union());
    }
    case ValueTag::kBool: {
      // Any non-zero `i` goes out as 1, so the wire carries just 0 and 1 for bools built here.
      auto values = Filled<uint8_t>(b, v, [](const Value& e) { return uint8_t{e.i != 0}; });
      return argument(fb::ArgumentData::Bools, fb::CreateBools(b, values).Union());
    }
    case ValueTag::kComplex: {
      fb::Complex* dst = nullptr;
      // Complex is a FlatBuffers struct, stored inline as its two doubles, so the elements need
      // neither tables nor offsets of their own.
      auto vec = b.CreateUninitializedVectorOfStructs(n, &dst);
      for (size_t k = 0; k < n; ++k) dst[k] = fb::Complex(v[k].re, v[k].im);
      return argument(fb::ArgumentData::Complexes, fb::CreateComplexes(b, vec).Union());
    }
    case ValueTag::kText: {
      std::vector<Offset<String>> texts;
      texts.reserve(n);
      for (const Value& e : v) texts.push_back(b.CreateString(e.text));
      return argument(fb::ArgumentData::Texts, fb::CreateTexts(b, b.CreateVector(texts)).Union());
    }
  }
  return fb::CreateArgument(b);
}

void ReadArgument(const fb::Argument* argument, const Limits& limits, const std::string& what,
                  std::vector<Value>* out) {
  // Capturing `what` by reference is enough, because the callable is used only during this call.
  ReadArgument(
      argument, limits, [&what] { return what; }, out);
}

void ReadArgument(const fb::Argument* argument, const Limits& limits,
                  const std::function<std::string()>& what, std::vector<Value>* out) {
  // Every array of an argument passes this before anything is made for it.
  auto check = [&](size_t count) {
    // The count is compared here first so that what() builds its string only on a breach.
    // CheckArrayLength then repeats the comparison and throws.
    if (count > limits.max_array_length) CheckArrayLength(count, what(), limits);
  };
  // Comes before every return and throw below, so values from an earlier call never remain. The
  // vector keeps its capacity, which spares a reused `*out` from allocating again.
  out->clear();
  if (argument == nullptr) return;
  // The elements of one typed table, each made into a Value by `make`.
  auto take = [&](const auto* table, auto make) {
    const auto* v = ValuesOf(table);
    check(SizeOf(v));
    if (v == nullptr) return;
    out->reserve(v->size());
    // Elements read this way are single bytes or 4-byte offsets. The 4-byte alignment the Verifier
    // checks on the length field covers them, so typed access is allowed here.
    for (auto e : *v) out->push_back(make(e));
  };
  // The same for elements of 8 or 16 bytes, read through a copy (see
  // unaligned.h); `element` is of the type they have in the frame.
  auto copy = [&](const auto* table, auto element, auto make) {
    const auto* v = ValuesOf(table);
    check(SizeOf(v));
    if (v == nullptr) return;
    using E = decltype(element);
    const size_t n = v->size();
    out->reserve(n);
    // Data() gives the address as plain bytes, and LoadElement copies sizeof(E) of them for
    // element k. Iterating `*v` instead would load through a typed pointer.
    for (size_t k = 0; k < n; ++k) out->push_back(make(LoadElement<E>(v->Data(), k)));
  };
  switch (argument->data_type()) {
    case fb::ArgumentData::NONE:
      return;
    case fb::ArgumentData::Doubles:
      return copy(argument->data_as_Doubles(), double{}, [](double d) { return Value::Double(d); });
    case fb::ArgumentData::Ints:
      return copy(argument->data_as_Ints(), int64_t{}, [](int64_t i) { return Value::Int(i); });
    case fb::ArgumentData::Bytes:
      return take(argument->data_as_Bytes(), [](uint8_t c) { return Value::Byte(c); });
    case fb::ArgumentData::Bools:
      return take(argument->data_as_Bools(), [](uint8_t c) { return Value::Bool(c != 0); });
    case fb::ArgumentData::Complexes:
      return copy(argument->data_as_Complexes(), fb::Complex(),
                  [](const fb::Complex& c) { return Value::Complex(c.re(), c.im()); });
    case fb::ArgumentData::Texts:
      return take(argument->data_as_Texts(), [](const String* t) {
        return Value::Text(t == nullptr ? std::string() : t->str());
      });
    case fb::ArgumentData::Mixed:
      // ReadScalar may throw on a bad tag halfway through, in which case `*out` holds the elements
      // before it.
      return take(argument->data_as_Mixed(), [](const fb::Scalar* e) { return ReadScalar(e); });
  }
  // The generated union check accepts types it does not know, so an unknown kind passes
  // VerifyFrame and has to be refused here.
  throw what() + ": values of unknown kind " +
      std::to_string(static_cast<int>(argument->data_type()));
}

size_t EstimateArgumentBytes(const std::vector<Value>* values) {
  // A flat 32 bytes for the argument, then 16 plus the text length for each value: a double and
  // the text "abc" give 32 + 16 + 19 = 67. A low guess costs only a regrowth, as the builder
  // expands when full.
  size_t bytes = 32;
  if (values == nullptr) return bytes;
  for (const Value& v : *values) bytes += 16 + v.text.size();
  return bytes;
}

}  // namespace wire
}  // namespace halvo

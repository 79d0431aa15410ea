/*
 * Turns argument values, results and type catalogs into a flat byte body and back. Put functions
 * append to a Sink and the matching Get functions take the same fields in the same order from a
 * Source, so a change to one side needs the same change to the other. Numeric arrays are aligned
 * and, on the native paths, handed out as pointers into the body instead of copies, so the body
 * must outlive them. Counts read from the body are checked against the bytes left before storage
 * is reserved, and malformed input throws WireError.
 */
#include "server/isolate/host_wire.h"

#include <limits>

namespace halvod {
namespace isolate {

namespace {

using halvo::NativeType;
using halvo::ValueTag;

// kPacked writes one tag for the whole list and then bare elements; kMixed writes a tag before
// each element.
enum class Layout : uint8_t { kPacked = 0, kMixed = 1 };
// kNumericAt: a numeric array elsewhere in the body, by offset.
enum class Form : uint8_t {
  // The numbers are wire values written as one byte, so renumbering them breaks a peer built with
  // the old ones.
  kScalar = 0,
  kTexts = 1,
  kNumeric = 2,
  kNativeTexts = 3,
  kNumericAt = 4
};

// These two are bits of a result's flag byte: a present array carries 3, an absent scalar 0.
constexpr uint8_t kPresent = 1;
constexpr uint8_t kArray = 2;
// An argument's first byte: 0 null, 1 values, kPackedArgument native elements.
constexpr uint8_t kPackedArgument = 2;

// Bytes of one packed element of `tag`; 0: texts are never packed.
size_t PackedSize(ValueTag tag) {
  // Integers, bytes and booleans all take 8 bytes because they travel as I64 from the same field
  // of Value. Native arrays go by NumericSize instead, which follows the element type.
  switch (tag) {
    case ValueTag::kDouble:
    case ValueTag::kInt:
    case ValueTag::kByte:
    case ValueTag::kBool:
      return 8;
    case ValueTag::kComplex:
      return 16;
    case ValueTag::kText:
      break;
  }
  return 0;
}

ValueTag TagOf(uint8_t raw) {
  // The range check takes kComplex as the highest tag; a tag numbered above it would be refused
  // here until the bound is moved.
  if (raw > static_cast<uint8_t>(ValueTag::kComplex)) {
    throw WireError{"unknown value tag " + std::to_string(raw)};
  }
  return static_cast<ValueTag>(raw);
}

// The tag goes first because GetElement needs it to know which fields follow: one number, two for
// a complex value, or a length and its characters.
void PutElement(Sink& out, const halvo::Value& v) {
  out.U8(static_cast<uint8_t>(v.tag));
  switch (v.tag) {
    case ValueTag::kText:
      out.Text(v.text);
      break;
    case ValueTag::kDouble:
      out.F64(v.re);
      break;
    case ValueTag::kInt:
    case ValueTag::kByte:
    case ValueTag::kBool:
      out.I64(v.i);
      break;
    case ValueTag::kComplex:
      out.F64(v.re);
      out.F64(v.im);
      break;
  }
}

halvo::Value GetElement(Source& in) {
  halvo::Value v;
  v.tag = TagOf(in.U8());
  switch (v.tag) {
    case ValueTag::kText:
      v.text = in.Text();
      break;
    case ValueTag::kDouble:
      v.re = in.F64();
      break;
    case ValueTag::kInt:
    case ValueTag::kByte:
    case ValueTag::kBool:
      v.i = in.I64();
      break;
    case ValueTag::kComplex:
      v.re = in.F64();
      v.im = in.F64();
      break;
  }
  return v;
}

void PutTexts(Sink& out, const std::vector<std::string>& texts) {
  out.U64(texts.size());
  for (const std::string& t : texts) out.Text(t);
}

std::vector<std::string> GetTexts(Source& in) {
  // A text takes at least its 4-byte length, so with 40 bytes left a count above 10 is refused
  // before reserve sees it.
  const size_t n = in.Count(4);
  std::vector<std::string> texts;
  texts.reserve(n);
  for (size_t k = 0; k < n; ++k) texts.push_back(in.Text());
  return texts;
}

// Element bytes of a numeric native type; 0 for the others.
size_t NumericSize(NativeType type) {
  switch (type) {
    case NativeType::kDouble:
    case NativeType::kInt32:
    case NativeType::kComplex:
    case NativeType::kByte: {
      // Asking NativeRange keeps the element sizes in one place; the range itself stays empty,
      // since only its type matters.
      halvo::NativeRange r;
      r.type = type;
      return r.ElementSize();
    }
    case NativeType::kNone:
    case NativeType::kText:
      break;
  }
  // A raw byte cast to NativeType that matches no case also lands here, and this 0 is how the
  // readers recognise an unknown type.
  return 0;
}

void PutArg(Sink& out, const halvo::ArgSpec& a) {
  out.Text(a.name);
  out.Text(a.type_name);
  out.U8(a.is_array ? 1 : 0);
  out.I64(a.kind);
  out.I64(a.variant);
  out.U8(a.input_only ? 1 : 0);
}

int IntField(Source& in) {
  const int64_t v = in.I64();
  // `kind` and `variant` are widened to 64 bits on the wire, so they are checked before narrowing;
  // a plain cast would silently change a value that does not fit.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw WireError{"argument kind out of range"};
  }
  return static_cast<int>(v);
}

halvo::ArgSpec GetArg(Source& in) {
  halvo::ArgSpec a;
  a.name = in.Text();
  a.type_name = in.Text();
  a.is_array = in.U8() != 0;
  a.kind = IntField(in);
  a.variant = IntField(in);
  a.input_only = in.U8() != 0;
  return a;
}

void PutArgs(Sink& out, const std::vector<halvo::ArgSpec>& args) {
  out.U32(static_cast<uint32_t>(args.size()));
  for (const auto& a : args) PutArg(out, a);
}

std::vector<halvo::ArgSpec> GetArgs(Source& in) {
  const size_t n = in.U32();
  // An encoded argument takes at least 26 bytes: two 4-byte lengths, two flag bytes and two 8-byte
  // integers. Dividing by 24 therefore never refuses a valid count, yet keeps reserve in
  // proportion to the body.
  if (n > in.left() / 24) throw WireError{"argument count past the end"};
  std::vector<halvo::ArgSpec> args;
  args.reserve(n);
  for (size_t k = 0; k < n; ++k) args.push_back(GetArg(in));
  return args;
}

// Compares position by position, so the same arguments in another order count as different. A
// field added to PutArg and GetArg belongs here too, or a difference in it goes unnoticed.
bool SameArgs(const std::vector<halvo::ArgSpec>& a, const std::vector<halvo::ArgSpec>& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    if (a[k].name != b[k].name || a[k].type_name != b[k].type_name ||
        a[k].is_array != b[k].is_array || a[k].kind != b[k].kind || a[k].variant != b[k].variant ||
        a[k].input_only != b[k].input_only) {
      return false;
    }
  }
  return true;
}

}  // namespace

void Sink::Text(const std::string& s) {
  // The length prefix has 32 bits; without this check a longer text would be written with a
  // truncated length and the reader would lose its place.
  if (s.size() > std::numeric_limits<uint32_t>::max()) throw WireError{"a text is too long"};
  U32(static_cast<uint32_t>(s.size()));
  Bytes(s.data(), s.size());
}

void Sink::Align(size_t n) {
  static const char kZeros[16] = {};
  // `n` must be a power of two for the masks to work, and at most 16, the size of kZeros. At
  // position 13 with n = 8 the pad is 3; at 16 the outer mask turns 8 into 0.
  const size_t pad = (n - (pos_ & (n - 1))) & (n - 1);
  Bytes(kZeros, pad);
}

const char* Source::Take(size_t n) {
  // Comparing with left() avoids adding `n` to the position, a sum that a huge `n` could wrap. On
  // failure the position does not move, and the pointer returned otherwise refers to the body
  // itself.
  if (n > left()) throw WireError{"body ends early"};
  const char* p = base_ + pos_;
  pos_ += n;
  return p;
}

uint8_t Source::U8() { return static_cast<uint8_t>(*Take(1)); }

uint32_t Source::U32() {
  uint32_t v;
  // memcpy allows a number to sit at any offset. Bytes are taken in the machine's own order, so
  // both ends must share it; the same goes for the other fixed-size reads.
  std::memcpy(&v, Take(4), 4);
  return v;
}

uint64_t Source::U64() {
  uint64_t v;
  std::memcpy(&v, Take(8), 8);
  return v;
}

int64_t Source::I64() {
  int64_t v;
  std::memcpy(&v, Take(8), 8);
  return v;
}

double Source::F64() {
  double v;
  std::memcpy(&v, Take(8), 8);
  return v;
}

std::string Source::Text() {
  const uint32_t n = U32();
  const char* p = Take(n);
  return std::string(p, n);
}

// Skips the padding that Sink::Align wrote, without looking at its content. Both sides must align
// at the same point of the format with the same `n`, or what follows is read from the wrong
// offset.
void Source::Align(size_t n) { Take((n - (pos_ & (n - 1))) & (n - 1)); }

size_t Source::Count(size_t min_bytes) {
  const uint64_t n = U64();
  // The division stands in for n * min_bytes, which could overflow. A `min_bytes` of 0 switches
  // the check off.
  if (min_bytes != 0 && n > left() / min_bytes) throw WireError{"element count past the end"};
  return static_cast<size_t>(n);
}

// Meant for after the last field: leftover bytes show that writer and reader disagree about the
// format.
void Source::End() const {
  if (left() != 0) throw WireError{std::to_string(left()) + " bytes left over"};
}

void PutValues(Sink& out, const std::vector<halvo::Value>* values) {
  // This byte keeps a null list apart from an empty one, which goes on to write a count of 0.
  out.U8(values != nullptr ? 1 : 0);
  if (values == nullptr) return;
  out.U64(values->size());
  // An empty list has no first tag to go by; kText makes it unpackable, so it is written as kMixed
  // with no elements.
  const ValueTag tag = values->empty() ? ValueTag::kText : values->front().tag;
  bool packed = PackedSize(tag) != 0;
  // One differing tag is enough to give up packing, and the loop stops there.
  for (size_t k = 1; packed && k < values->size(); ++k) packed = (*values)[k].tag == tag;
  if (!packed) {
    out.U8(static_cast<uint8_t>(Layout::kMixed));
    for (const halvo::Value& v : *values) PutElement(out, v);
    return;
  }
  out.U8(static_cast<uint8_t>(Layout::kPacked));
  out.U8(static_cast<uint8_t>(tag));
  // With the body starting here, three kInt values take 1 + 8 + 1 + 1 = 11 bytes of header, 5 of
  // padding and 24 of elements.
  out.Align(8);
  switch (tag) {
    case ValueTag::kDouble:
      for (const halvo::Value& v : *values) out.F64(v.re);
      break;
    case ValueTag::kComplex:
      for (const halvo::Value& v : *values) {
        out.F64(v.re);
        out.F64(v.im);
      }
      break;
    // Integers, bytes and booleans arrive here; kText cannot, since it is never packed.
    default:
      for (const halvo::Value& v : *values) out.I64(v.i);
      break;
  }
}

namespace {

// One argument's values after its presence byte.
void ReadValues(Source& in, std::vector<halvo::Value>* out) {
  const uint64_t n = in.U64();
  const auto layout = static_cast<Layout>(in.U8());
  if (layout == Layout::kMixed) {
    // An element takes at least its tag byte, so more elements than bytes left cannot be genuine.
    // This bounds the reserve; GetElement still checks each read.
    if (n > in.left()) throw WireError{"element count past the end"};
    out->reserve(n);
    for (uint64_t k = 0; k < n; ++k) out->push_back(GetElement(in));
    return;
  }
  if (layout != Layout::kPacked) throw WireError{"unknown value layout"};
  const ValueTag tag = TagOf(in.U8());
  const size_t size = PackedSize(tag);
  if (size == 0) throw WireError{"texts cannot be packed"};
  in.Align(8);
  // Tested after Align, because the padding uses up bytes too, and before n * size is computed, so
  // that the product cannot overflow.
  if (n > in.left() / size) throw WireError{"element count past the end"};
  const char* p = in.Take(n * size);
  out->resize(n);
  for (size_t k = 0; k < n; ++k, p += size) {
    halvo::Value& v = (*out)[k];
    v.tag = tag;
    // The fields mirror PutValues: `re`, and `im` for complex values, or else `i`. The elements
    // are copied, so these values do not depend on the body afterwards.
    if (tag == ValueTag::kDouble || tag == ValueTag::kComplex) {
      std::memcpy(&v.re, p, 8);
      if (tag == ValueTag::kComplex) std::memcpy(&v.im, p + 8, 8);
    } else {
      std::memcpy(&v.i, p, 8);
    }
  }
}

}  // namespace

bool GetValues(Source& in, std::vector<halvo::Value>* out) {
  out->clear();
  // False stands for a null list and true may still come with an empty one; `out` is empty in both
  // of those cases.
  if (in.U8() == 0) return false;
  ReadValues(in, out);
  return true;
}

void PutArgument(Sink& out, const std::vector<halvo::Value>* values,
                 const halvo::NativeRange& native) {
  // A numeric native range wins over `values`, which is then not sent at all. With no native type,
  // or native text, the size is 0 and PutValues writes the argument, starting with 0 or 1 where
  // this path writes kPackedArgument.
  const size_t size = NumericSize(native.type);
  if (size == 0) {
    PutValues(out, values);
    return;
  }
  out.U8(kPackedArgument);
  out.U8(static_cast<uint8_t>(native.type));
  const size_t n = native.size();
  out.U64(n);
  // Aligned because GetArgument points straight at these elements. From position 0 the header ends
  // at 10 and the elements start at 16.
  out.Align(16);
  out.Bytes(native.begin, n * size);
}

Argument GetArgument(Source& in, std::vector<halvo::Value>* values, halvo::NativeRange* native) {
  values->clear();
  *native = halvo::NativeRange();
  const uint8_t present = in.U8();
  if (present == 0) return Argument::kNone;
  // Every other nonzero first byte is read as a list of values, whose layout byte is then checked
  // in ReadValues.
  if (present != kPackedArgument) {
    ReadValues(in, values);
    return Argument::kValues;
  }
  const auto type = static_cast<NativeType>(in.U8());
  const size_t size = NumericSize(type);
  if (size == 0) throw WireError{"unknown native type"};
  const uint64_t n = in.U64();
  in.Align(16);
  if (n > in.left() / size) throw WireError{"element count past the end"};
  const char* p = in.Take(n * size);
  native->type = type;
  // The range borrows from the body: it holds only while the body's memory stays in place. A count
  // of 0 gives an empty range with begin equal to end.
  native->begin = p;
  native->end = p + n * size;
  return Argument::kPacked;
}

void PutResults(Sink& out, const std::vector<halvo::ResultValue>& results) {
  // With a null body no array can be sent by offset, so numeric arrays are written inline.
  PutResults(out, results, nullptr, 0, 0);
}

void PutResults(Sink& out, const std::vector<halvo::ResultValue>& results, const char* body,
                size_t begin, size_t end) {
  const uintptr_t base = reinterpret_cast<uintptr_t>(body);
  out.U32(static_cast<uint32_t>(results.size()));
  for (const halvo::ResultValue& r : results) {
    out.U8((r.present ? kPresent : 0) | (r.is_array ? kArray : 0));
    if (!r.is_array) {
      out.U8(static_cast<uint8_t>(Form::kScalar));
      // The scalar is written even when the result is not present, so the reader can take it
      // without consulting the flag.
      PutElement(out, r.scalar);
    } else if (r.native_type == NativeType::kNone) {
      out.U8(static_cast<uint8_t>(Form::kTexts));
      PutTexts(out, r.texts);
    } else if (r.native_type == NativeType::kText) {
      out.U8(static_cast<uint8_t>(Form::kNativeTexts));
      PutTexts(out, r.native_texts);
    } else {
      const size_t element = NumericSize(r.native_type);
      if (element == 0) throw WireError{"unknown native type"};
      const uintptr_t at = reinterpret_cast<uintptr_t>(r.native_begin);
      const size_t bytes = r.native_count * element;
      // An array lying wholly within begin..end of the body is sent as its offset, without
      // copying. With begin 64 and end 4096, 80 bytes at offset 128 qualify; at offset 4040 only
      // 56 remain, so they go inline. The lower bound is tested first so that at - base cannot
      // wrap. Empty arrays go inline too, since the reader refuses a count of 0 by offset.
      if (body != nullptr && r.native_count != 0 && at >= base + begin && at - base <= end &&
          bytes <= end - (at - base)) {
        out.U8(static_cast<uint8_t>(Form::kNumericAt));
        out.U8(static_cast<uint8_t>(r.native_type));
        out.U64(r.native_count);
        out.U64(at - base);
        continue;
      }
      out.U8(static_cast<uint8_t>(Form::kNumeric));
      out.U8(static_cast<uint8_t>(r.native_type));
      out.U64(r.native_count);
      out.Align(16);
      out.Bytes(r.native_begin, bytes);
    }
  }
}

size_t GetResults(Source& in, std::vector<halvo::ResultValue>* out) {
  // A null body makes the call refuse kNumericAt, matching the PutResults overload that never
  // sends it.
  return GetResults(in, nullptr, 0, out);
}

size_t GetResults(Source& in, const char* body, size_t published,
                  std::vector<halvo::ResultValue>* out) {
  const size_t n = in.U32();
  // A result takes at least its flag byte and its form byte.
  if (n > in.left() / 2) throw WireError{"result count past the end"};
  // The list gets its full size before the loop, so the results do not move while pointers into
  // their own texts are being set.
  out->assign(n, halvo::ResultValue());
  size_t in_place = 0;
  for (halvo::ResultValue& r : *out) {
    const uint8_t flags = in.U8();
    r.present = (flags & kPresent) != 0;
    r.is_array = (flags & kArray) != 0;
    const auto form = static_cast<Form>(in.U8());
    switch (form) {
      case Form::kScalar:
        if (r.is_array) throw WireError{"an array result sent as a scalar"};
        r.scalar = GetElement(in);
        break;
      case Form::kTexts:
        r.texts = GetTexts(in);
        break;
      case Form::kNativeTexts:
        r.native_texts = GetTexts(in);
        r.native_type = NativeType::kText;
        // The pointer leads into this result's own native_texts; growing or replacing that vector
        // afterwards would leave it dangling.
        r.native_begin = r.native_texts.data();
        r.native_count = r.native_texts.size();
        break;
      case Form::kNumeric: {
        r.native_type = static_cast<NativeType>(in.U8());
        const size_t size = NumericSize(r.native_type);
        if (size == 0) throw WireError{"unknown native type"};
        const uint64_t count = in.U64();
        in.Align(16);
        if (count > in.left() / size) throw WireError{"native array past the end"};
        r.native_count = static_cast<size_t>(count);
        // An empty array gets a null pointer and is not counted as in place, since nothing in the
        // body needs to stay alive for it.
        r.native_begin = count == 0 ? nullptr : in.Take(r.native_count * size);
        if (count != 0) ++in_place;
        break;
      }
      case Form::kNumericAt: {
        r.native_type = static_cast<NativeType>(in.U8());
        const size_t size = NumericSize(r.native_type);
        if (size == 0) throw WireError{"unknown native type"};
        const uint64_t count = in.U64();
        const uint64_t at = in.U64();
        // `published` is how much of `body` may be referred to. The order matters: `at` is bounded
        // before it is subtracted, and the division avoids an overflowing product. With 4096
        // published, an offset of 4080 and 8-byte elements, a count of 2 fits and 3 is refused.
        if (body == nullptr || count == 0 || at % 16 != 0 || at > published ||
            count > (published - at) / size) {
          throw WireError{"native array outside the reply"};
        }
        r.native_count = static_cast<size_t>(count);
        r.native_begin = body + at;
        ++in_place;
        break;
      }
      default:
        throw WireError{"unknown result form"};
    }
    // The flag byte and the form must agree; the opposite mismatch is caught in the kScalar case
    // before its element is read.
    if (form != Form::kScalar && !r.is_array) throw WireError{"a scalar result sent as an array"};
  }
  // Counts the nonempty numeric arrays that point into the input or into `body`. While it is above
  // 0 the results depend on that memory.
  return in_place;
}

void PutCatalog(Sink& out, const Catalog& catalog) {
  out.U32(static_cast<uint32_t>(catalog.types.size()));
  for (size_t t = 0; t < catalog.types.size(); ++t) {
    out.Text(catalog.types[t]);
    // `types` and `methods` run in parallel by index, so `methods` needs an entry for every type,
    // even an empty one.
    const auto& methods = catalog.methods[t];
    out.U32(static_cast<uint32_t>(methods.size()));
    for (const halvo::MethodSpec& m : methods) {
      out.Text(m.name);
      PutArgs(out, m.arguments);
      PutArgs(out, m.results);
    }
  }
}

Catalog GetCatalog(Source& in) {
  Catalog c;
  const size_t types = in.U32();
  // A type takes at least 8 bytes: the length of its name and its method count.
  if (types > in.left() / 8) throw WireError{"type count past the end"};
  for (size_t t = 0; t < types; ++t) {
    c.types.push_back(in.Text());
    const size_t methods = in.U32();
    // A method takes at least 12 bytes: the length of its name and two argument counts. The check
    // comes before `list` is allocated at that size.
    if (methods > in.left() / 12) throw WireError{"method count past the end"};
    std::vector<halvo::MethodSpec> list(methods);
    for (halvo::MethodSpec& m : list) {
      m.name = in.Text();
      m.arguments = GetArgs(in);
      m.results = GetArgs(in);
    }
    c.methods.push_back(std::move(list));
  }
  return c;
}

bool SameCatalog(const Catalog& a, const Catalog& b) {
  // Equal numbers of method lists are required before b.methods is indexed with positions taken
  // from `a`. Order counts throughout, so the same types or methods listed differently compare as
  // unequal.
  if (a.types != b.types || a.methods.size() != b.methods.size()) return false;
  for (size_t t = 0; t < a.methods.size(); ++t) {
    if (a.methods[t].size() != b.methods[t].size()) return false;
    for (size_t m = 0; m < a.methods[t].size(); ++m) {
      const auto& x = a.methods[t][m];
      const auto& y = b.methods[t][m];
      if (x.name != y.name || !SameArgs(x.arguments, y.arguments) ||
          !SameArgs(x.results, y.results)) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace isolate
}  // namespace halvod

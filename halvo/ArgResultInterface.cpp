/*
 * Holds the value of one method argument or result and hands it out as a scalar, joined text,
 * element texts or a native buffer. All state sits in one ArgData: an argument keeps Value objects
 * or packed native bytes, a result keeps its ResultValue. Setters notify the observer, invalidate
 * the cached element texts and unpack native bytes before they add a value, so the order of
 * elements is kept. ElementTexts fills the text cache on first need, so code that changes the data
 * must call Invalidate. The bulk paths, TakeNativeBuffer and the byte copy in SetNativeValues, run
 * only when no observer is set.
 */
#include "ArgResultInterface.h"

#include "halvo/model.h"
#include "halvo/value_format.h"
#include "halvo/wire/messages.h"

using halvo::ArgData;
using halvo::Notify;
using halvo::Op;
using halvo::Value;

namespace {

// The argument kind of a native library's methods.
constexpr int kNativeLibraryKind = 2;

// The element texts of an entry: an argument's values, a result's texts, or
// a result's native buffer formatted on first need.
const std::vector<std::string>& ElementTexts(const ArgData& d) {
  // A result delivered as texts is returned directly and never enters the cache. Either way the
  // caller gets a reference into the entry, which is good only until the entry changes.
  if (d.is_result && d.result.native_type == halvo::NativeType::kNone) return d.result.texts;
  if (d.texts_ready) return d.texts;
  d.texts.clear();
  if (!d.is_result && d.native_type != halvo::NativeType::kNone) {
    std::vector<Value> values;
    // Packed arguments go through Value and FormatValue, the same formatter that values set one by
    // one get, so both routes give the same kind of text.
    halvo::wire::NativeToValues(d.NativeInput(), &values);
    d.texts.reserve(values.size());
    for (const Value& v : values) d.texts.push_back(halvo::FormatValue(v));
  } else if (!d.is_result) {
    d.texts.reserve(d.values.size());
    for (const Value& v : d.values) d.texts.push_back(halvo::FormatValue(v));
  } else {
    const halvo::ResultValue& r = d.result;
    d.texts.reserve(r.native_count);
    for (size_t i = 0; i < r.native_count; ++i) {
      switch (r.native_type) {
        case halvo::NativeType::kDouble:
          d.texts.push_back(halvo::FormatDouble(static_cast<const double*>(r.native_begin)[i]));
          break;
        case halvo::NativeType::kInt32:
          d.texts.push_back(std::to_string(static_cast<const int32_t*>(r.native_begin)[i]));
          break;
        case halvo::NativeType::kComplex: {
          // A complex element is two doubles side by side, real part first, so element 3 is found
          // at doubles 6 and 7.
          const double* p = static_cast<const double*>(r.native_begin) + 2 * i;
          d.texts.push_back(halvo::FormatComplex(p[0], p[1]));
          break;
        }
        case halvo::NativeType::kByte:
          d.texts.push_back(std::to_string(static_cast<const uint8_t*>(r.native_begin)[i]));
          break;
        case halvo::NativeType::kText:
          // Text elements live in native_texts; native_begin is not used for them.
          d.texts.push_back(r.native_texts[i]);
          break;
        case halvo::NativeType::kNone:
          break;
      }
    }
  }
  d.texts_ready = true;
  return d.texts;
}

// The scalar value an entry holds, or null.
const Value* ScalarOf(const ArgData& d) {
  // A result counts as a scalar only if it is present and not an array. An argument gives its
  // first value, even when its entry is declared as an array.
  if (d.is_result) return d.result.present && !d.result.is_array ? &d.result.scalar : nullptr;
  return d.values.empty() ? nullptr : &d.values.front();
}

// An array entry collects values and a scalar entry keeps the last one: after SetValue(1) and
// SetValue(2) the array holds 1, 2 and the scalar holds 2. Native bytes are unpacked first so that
// the elements they hold stay ahead of the new one.
void Store(ArgData& d, Value v) {
  d.Invalidate();
  d.MaterializeNative();
  if (d.entry.is_array) {
    d.values.push_back(std::move(v));
  } else {
    d.values.assign(1, std::move(v));
  }
}

}  // namespace

ArgResultInterface::ArgResultInterface(std::unique_ptr<halvo::ArgData> data)
    : d_(std::move(data)) {}
ArgResultInterface::~ArgResultInterface() = default;

const std::string& ArgResultInterface::TypeName() const {
  Notify(d_->observer, this, Op::kTypeName);
  return d_->entry.type_name;
}

bool ArgResultInterface::IsArray() const {
  Notify(d_->observer, this, Op::kIsArray);
  return d_->entry.is_array;
}

bool ArgResultInterface::IsKind(int kind, int variant) const {
  Notify(d_->observer, this, Op::kIsKind);
  // Variant 0 matches any variant: IsKind(2, 0) is true for every entry of kind 2, while IsKind(2,
  // 5) also needs variant 5.
  return d_->entry.kind == kind && (variant == 0 || d_->entry.variant == variant);
}

bool ArgResultInterface::IsInputOnly() const {
  Notify(d_->observer, this, Op::kIsInputOnly);
  return d_->entry.input_only;
}

void ArgResultInterface::Clear() {
  Notify(d_->observer, this, Op::kClear);
  // Both argument stores and the result are emptied, since an entry may use any of them. The
  // entry's own description (type name, kind, array flag) stays, so the object can be filled
  // again.
  d_->values.clear();
  d_->native_type = halvo::NativeType::kNone;
  d_->native_bytes.clear();
  d_->result = halvo::ResultValue();
  d_->Invalidate();
}

void ArgResultInterface::SetValue(const char* text) {
  // A null pointer is stored as an empty text, so it still counts as a value that was set.
  Value v = Value::Text(text != nullptr ? text : "");
  Notify(d_->observer, this, Op::kSetValue, &v);
  Store(*d_, std::move(v));
}

void ArgResultInterface::SetValue(double value) {
  Value v = Value::Double(value);
  Notify(d_->observer, this, Op::kSetValue, &v);
  Store(*d_, std::move(v));
}

void ArgResultInterface::SetValue(int value) {
  Value v = Value::Int(value);
  Notify(d_->observer, this, Op::kSetValue, &v);
  Store(*d_, std::move(v));
}

void ArgResultInterface::SetValue(unsigned char value) {
  Value v = Value::Byte(value);
  Notify(d_->observer, this, Op::kSetValue, &v);
  Store(*d_, std::move(v));
}

void ArgResultInterface::SetValue(bool value) {
  Value v = Value::Bool(value);
  Notify(d_->observer, this, Op::kSetValue, &v);
  Store(*d_, std::move(v));
}

void ArgResultInterface::SetValue(double re, double im) {
  Value v = Value::Complex(re, im);
  Notify(d_->observer, this, Op::kSetValue, &v);
  Store(*d_, std::move(v));
}

void ArgResultInterface::AddComplex(double re, double im) {
  Value v = Value::Complex(re, im);
  Notify(d_->observer, this, Op::kAddComplex, &v);
  d_->Invalidate();
  d_->MaterializeNative();
  // Appends whatever the entry's array flag says, unlike SetValue(re, im), which replaces the
  // value of a scalar entry.
  d_->values.push_back(std::move(v));
}

std::string ArgResultInterface::ValueText() const {
  Notify(d_->observer, this, Op::kValueText);
  // For a result the delivered value decides whether it is an array; for an argument the declared
  // entry does.
  const bool array = d_->is_result ? d_->result.is_array : d_->entry.is_array;
  if (!array) {
    const Value* v = ScalarOf(*d_);
    return v != nullptr ? halvo::FormatValue(*v) : std::string();
  }
  std::string joined;
  const std::vector<std::string>& texts = ElementTexts(*d_);
  for (size_t i = 0; i < texts.size(); ++i) {
    // Elements are joined with a bare comma: 1 and 2.5 give "1,2.5", and an array without elements
    // gives an empty string.
    if (i != 0) joined += ',';
    joined += texts[i];
  }
  return joined;
}

double ArgResultInterface::RealPart() const {
  Notify(d_->observer, this, Op::kRealPart);
  const Value* v = ScalarOf(*d_);
  if (v == nullptr) return 0.0;
  // Text is tried as a complex number first, so "3+4i" gives 3. Text that ParseVal refuses goes to
  // ValueAsDouble like the other tags.
  if (v->tag == halvo::ValueTag::kText) {
    std::string re, im;
    if (ComplexArgResult::ParseVal(v->text, re, im)) return std::strtod(re.c_str(), nullptr);
  }
  return halvo::ValueAsDouble(*v);
}

double ArgResultInterface::ImagPart() const {
  Notify(d_->observer, this, Op::kImagPart);
  const Value* v = ScalarOf(*d_);
  if (v == nullptr) return 0.0;
  if (v->tag == halvo::ValueTag::kComplex) return v->im;
  if (v->tag == halvo::ValueTag::kText) {
    std::string re, im;
    if (ComplexArgResult::ParseVal(v->text, re, im)) {
      // ParseVal leaves the unit on the imaginary text, so it is cut here: "+2i" becomes "+2" and
      // gives 2. A bare "i" becomes empty and means 1, and "-i" becomes "-" and means -1. The pair
      // form "(1, -2)" has no unit and is read as it is.
      if (!im.empty() && (im.back() == 'i' || im.back() == 'j')) im.pop_back();
      if (im.empty() || im == "+") return 1.0;
      if (im == "-") return -1.0;
      return std::strtod(im.c_str(), nullptr);
    }
  }
  return 0.0;
}

int ArgResultInterface::ElementCount() const {
  Notify(d_->observer, this, Op::kElementCount);
  size_t n;
  if (d_->is_result) {
    // An absent result counts 0 and a scalar one counts 1.
    n = !d_->result.present ? 0 : d_->result.is_array ? d_->result.Count() : 1;
  } else if (d_->native_type != halvo::NativeType::kNone) {
    // Packed bytes are counted through their range, without unpacking them into values.
    n = d_->NativeInput().size();
  } else {
    n = d_->values.size();
  }
  return static_cast<int>(n);
}

ArrayArgResult::ArrayArgResult(std::unique_ptr<halvo::ArgData> data)
    : ArgResultInterface(std::move(data)) {}
ArrayArgResult::~ArrayArgResult() = default;

size_t ArrayArgResult::NumElementTexts() const {
  Notify(data().observer, this, Op::kNumElementTexts);
  return ElementTexts(data()).size();
}

const std::string& ArrayArgResult::ElementTextAt(size_t index) const {
  Notify(data().observer, this, Op::kElementTextAt);
  const std::vector<std::string>& texts = ElementTexts(data());
  if (index >= texts.size()) {
    // The thrown object is a std::string, not a std::exception, so a handler has to catch that
    // type.
    throw std::string("No element ") + std::to_string(index) + " in " + data().entry.name;
  }
  return texts[index];
}

halvo::NativeRange ArrayArgResult::NativeValues() const {
  Notify(data().observer, this, Op::kNativeValues);
  const halvo::ResultValue& r = data().result;
  halvo::NativeRange range;
  // Arguments, and results that came as texts, give a default range; callers should check its type
  // before using the pointers.
  if (!data().is_result || r.native_type == halvo::NativeType::kNone) return range;
  range.type = r.native_type;
  if (r.native_type == halvo::NativeType::kText) {
    range.begin = r.native_texts.data();
    // For texts the end is counted in std::string objects, while for the other types it is counted
    // in bytes: three doubles end 24 bytes after native_begin.
    range.end = r.native_texts.data() + r.native_texts.size();
  } else {
    range.begin = r.native_begin;
    range.end = static_cast<const char*>(r.native_begin) + r.native_count * range.ElementSize();
  }
  return range;
}

// On success the buffer leaves the result and belongs to the caller. On false neither buffer nor
// count is written, and the caller has to read the elements another way.
bool ArrayArgResult::TakeNativeBuffer(halvo::NativeType type, void** buffer, size_t* count) {
  ArgData& d = data();
  // A hook sees the output walk as it was, NativeValues() included.
  if (d.observer != nullptr || !d.is_result || d.entry.kind != kNativeLibraryKind) {
    return false;
  }
  size_t n = 0;
  void* taken = d.result.TakeOwned(type, &n);
  if (taken == nullptr) return false;
  // Texts cached from the buffer describe data the entry no longer holds, so they are dropped.
  d.Invalidate();
  *buffer = taken;
  *count = n;
  return true;
}

void ArrayArgResult::SetNativeValues(const halvo::NativeRange& values) {
  ArgData& d = data();
  const size_t n = values.size();
  const bool bulk =
      values.type == halvo::NativeType::kDouble || values.type == halvo::NativeType::kInt32 ||
      values.type == halvo::NativeType::kComplex || values.type == halvo::NativeType::kByte;
  // Text ranges, untyped ranges and empty ranges are ignored, and whatever the entry already held
  // stays.
  if (!bulk || n == 0) return;
  // A hook sees every element, and elements after others are added one by
  // one: both exactly as SetValue/AddComplex of each would do.
  if (d.observer != nullptr || d.is_result || !d.entry.is_array || !d.values.empty() ||
      d.native_type != halvo::NativeType::kNone) {
    std::vector<Value> each;
    // The whole range is converted before the first add, so the loop no longer reads the caller's
    // memory while the adds change this entry.
    halvo::wire::NativeToValues(values, &each);
    for (Value& v : each) {
      if (v.tag == halvo::ValueTag::kComplex) {
        AddComplex(v.re, v.im);
      } else if (v.tag == halvo::ValueTag::kDouble) {
        SetValue(v.re);
      } else if (v.tag == halvo::ValueTag::kInt) {
        // The casts choose the overload: an int goes to SetValue(int) and a byte to
        // SetValue(unsigned char), so each element keeps its own tag.
        SetValue(static_cast<int>(v.i));
      } else {
        SetValue(static_cast<unsigned char>(v.i));
      }
    }
    return;
  }
  d.Invalidate();
  const auto* begin = static_cast<const unsigned char*>(values.begin);
  // The bytes are copied, so the caller's buffer may go away after the call. A hundred doubles
  // take 800 bytes here and create no Value objects until something needs them.
  d.native_bytes.assign(begin, begin + n * values.ElementSize());
  d.native_type = values.type;
}

namespace halvo {

// Turns packed bytes into ordinary values so that single elements can be added after them; without
// packed bytes it does nothing.
void ArgData::MaterializeNative() {
  if (native_type == NativeType::kNone) return;
  std::vector<Value> elements;
  // The conversion has to come before the next two lines, because the range describes
  // native_bytes, which they reset.
  wire::NativeToValues(NativeInput(), &elements);
  native_type = NativeType::kNone;
  native_bytes.clear();
  values.insert(values.end(), elements.begin(), elements.end());
}

}  // namespace halvo

ComplexArgResult::ComplexArgResult(std::unique_ptr<halvo::ArgData> data)
    : ArgResultInterface(std::move(data)) {}
ComplexArgResult::~ComplexArgResult() = default;

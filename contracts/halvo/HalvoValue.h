// Plain value types shared by the method-server client classes, their
// transports and the library that calls them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace halvo {

// The kind of one scalar value, or of one element of an array value.
enum class ValueTag : uint8_t { kText, kDouble, kInt, kByte, kBool, kComplex };

// One scalar value, or one array element, as an argument or result holds it.
struct Value {
  ValueTag tag = ValueTag::kText;
  double re = 0.0;   // kDouble; kComplex real part
  double im = 0.0;   // kComplex imaginary part
  int64_t i = 0;     // kInt, kByte, kBool
  std::string text;  // kText

  static Value Text(std::string t) {
    Value v;
    v.tag = ValueTag::kText;
    v.text = std::move(t);
    return v;
  }
  static Value Double(double d) {
    Value v;
    v.tag = ValueTag::kDouble;
    v.re = d;
    return v;
  }
  static Value Int(int64_t n) {
    Value v;
    v.tag = ValueTag::kInt;
    v.i = n;
    return v;
  }
  static Value Byte(uint8_t b) {
    Value v;
    v.tag = ValueTag::kByte;
    v.i = b;
    return v;
  }
  static Value Bool(bool b) {
    Value v;
    v.tag = ValueTag::kBool;
    v.i = b ? 1 : 0;
    return v;
  }
  static Value Complex(double r, double m) {
    Value v;
    v.tag = ValueTag::kComplex;
    v.re = r;
    v.im = m;
    return v;
  }
};

// Element kind of a native buffer.
enum class NativeType : uint8_t {
  kNone,     // no native buffer
  kDouble,   // double
  kInt32,    // int32_t
  kComplex,  // (double real, double imaginary) pairs
  kByte,     // unsigned char
  kText,     // std::string (truth values as "True"/"False")
};

// A contiguous run of native elements: [begin, end). Not owned; valid while
// the result it came from keeps its value.
struct NativeRange {
  NativeType type = NativeType::kNone;
  const void* begin = nullptr;
  const void* end = nullptr;

  size_t ElementSize() const;
  size_t size() const {
    size_t es = ElementSize();
    return es == 0 ? 0
                   : static_cast<size_t>(static_cast<const char*>(end) -
                                         static_cast<const char*>(begin)) /
                         es;
  }
};

inline size_t NativeRange::ElementSize() const {
  switch (type) {
    case NativeType::kDouble:
      return sizeof(double);
    case NativeType::kInt32:
      return sizeof(int32_t);
    case NativeType::kComplex:
      return 2 * sizeof(double);
    case NativeType::kByte:
      return 1;
    case NativeType::kText:
      return sizeof(std::string);
    case NativeType::kNone:
      break;
  }
  return 0;
}

}  // namespace halvo

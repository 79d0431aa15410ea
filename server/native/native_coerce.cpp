// Input coercion rules of the native host.
#include "server/native/native_coerce.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvod {
namespace native {

namespace {

// A short quotable form of a value for error lines.
std::string Describe(const halvo::Value& v) {
  // A text of exactly 40 bytes is quoted whole; one of 41 is quoted as its first 40 bytes plus
  // "...". The other tags go through ToText, so an error shows a value in the same form a String
  // parameter would get.
  switch (v.tag) {
    case halvo::ValueTag::kText: {
      std::string t = v.text.size() > 40 ? v.text.substr(0, 40) + "..." : v.text;
      return "the text \"" + t + "\"";
    }
    case halvo::ValueTag::kDouble:
      return "the Double " + ToText(v);
    case halvo::ValueTag::kInt:
      return "the Int32 " + ToText(v);
    case halvo::ValueTag::kByte:
      return "the Byte " + ToText(v);
    case halvo::ValueTag::kBool:
      return "the Bool " + ToText(v);
    case halvo::ValueTag::kComplex:
      return "the Complex " + ToText(v);
  }
  return "a value of unknown kind";
}

[[noreturn]] void Refuse(const halvo::Value& v, const char* target) {
  throw std::string("cannot use " + Describe(v) + " as a " + target);
}

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The whole text (blanks around allowed) as a number.
bool ParseNumber(const std::string& text, double* out) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  // Without this test a blank text would count as 0: strtod converts nothing and leaves `end` at
  // the start, which for an empty `core` is also its end.
  if (b == e) return false;
  const std::string core = text.substr(b, e - b);
  char* end = nullptr;
  double d = std::strtod(core.c_str(), &end);
  // strtod stops at the first character it cannot use, so "12abc" ends after "12" and is refused.
  // Spellings such as "inf" and "nan" do pass, so callers that need a finite number test for it
  // themselves.
  if (end != core.c_str() + core.size()) return false;
  *out = d;
  return true;
}

// The value as a real number, when it is one.
bool AsReal(const halvo::Value& v, double* out) {
  switch (v.tag) {
    case halvo::ValueTag::kDouble:
      *out = v.re;
      return true;
    case halvo::ValueTag::kInt:
    case halvo::ValueTag::kByte:
    case halvo::ValueTag::kBool:
      *out = static_cast<double>(v.i);
      return true;
    case halvo::ValueTag::kText:
      return ParseNumber(v.text, out);
    case halvo::ValueTag::kComplex:
      return false;
  }
  return false;
}

// The value as a whole number in [lo, hi].
int64_t AsWhole(const halvo::Value& v, int64_t lo, int64_t hi, const char* target) {
  // Integer tags are compared as integers and never pass through a double.
  if (v.tag == halvo::ValueTag::kInt || v.tag == halvo::ValueTag::kByte ||
      v.tag == halvo::ValueTag::kBool) {
    if (v.i < lo || v.i > hi)
      throw std::string(Describe(v) + " is outside the " + target + " range");
    return v.i;
  }
  double d = 0;
  if (!AsReal(v, &d)) Refuse(v, target);
  // NaN fails the second comparison because it differs from itself. Infinity equals its own
  // truncation, so only isfinite stops it here. 3.9 is refused rather than cut to 3.
  if (!std::isfinite(d) || d != std::trunc(d)) {
    throw std::string(Describe(v) + " is not a whole number, as a " + target + " must be");
  }
  // The range must be tested before the cast below, because converting a double that does not fit
  // int64_t is undefined. The bounds passed in this file (Int32 and 0 to 255) are exact as
  // doubles.
  if (d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
    throw std::string(Describe(v) + " is outside the " + target + " range");
  }
  return static_cast<int64_t>(d);
}

// Only `a` is folded, so `b` must be given in lower case. Both texts have to end together: "tru"
// and "truex" each differ from "true".
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t k = 0;
  for (; k < a.size() && b[k] != '\0'; ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
  }
  return k == a.size() && b[k] == '\0';
}

std::string DoubleText(double d) {
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as the same double, at
  // most 24 characters, so the buffer is large enough. It adds no terminating zero, hence the
  // length taken from r.ptr.
  auto r = std::to_chars(buffer, buffer + sizeof(buffer), d);
  return std::string(buffer, r.ptr);
}

}  // namespace

const char* TypeWord(int type) {
  switch (type) {
    case HALVO_DOUBLE:
      return "Double";
    case HALVO_INT32:
      return "Int32";
    case HALVO_COMPLEX:
      return "Complex";
    case HALVO_BOOL:
      return "Bool";
    case HALVO_BYTE:
      return "Byte";
    case HALVO_STRING:
      return "String";
    default:
      return "";
  }
}

std::string TypeName(int type, bool is_array) {
  return std::string(TypeWord(type)) + (is_array ? "[]" : "");
}

double ToDouble(const halvo::Value& v) {
  double d = 0;
  if (!AsReal(v, &d)) Refuse(v, "Double");
  return d;
}

int32_t ToInt32(const halvo::Value& v) {
  return static_cast<int32_t>(AsWhole(v, std::numeric_limits<int32_t>::min(),
                                      std::numeric_limits<int32_t>::max(), "Int32"));
}

uint8_t ToByte(const halvo::Value& v) { return static_cast<uint8_t>(AsWhole(v, 0, 255, "Byte")); }

bool ToBool(const halvo::Value& v) {
  if (v.tag == halvo::ValueTag::kText) {
    if (EqualsNoCase(v.text, "true") || v.text == "1") return true;
    if (EqualsNoCase(v.text, "false") || v.text == "0") return false;
    Refuse(v, "Bool");
  }
  if (v.tag == halvo::ValueTag::kComplex) Refuse(v, "Bool");
  double d = 0;
  AsReal(v, &d);
  // NaN compares unequal to 0 and would otherwise turn into true.
  if (std::isnan(d)) Refuse(v, "Bool");
  return d != 0;
}

halvo_complex ToComplex(const halvo::Value& v) {
  if (v.tag == halvo::ValueTag::kComplex) return {v.re, v.im};
  double d = 0;
  // A text must be one real number. "1+2i" is refused, and so is "(1, 2)", the form ToText gives a
  // complex value.
  if (!AsReal(v, &d)) Refuse(v, "Complex");
  return {d, 0.0};
}

std::string ToText(const halvo::Value& v) {
  switch (v.tag) {
    case halvo::ValueTag::kText:
      return v.text;
    case halvo::ValueTag::kDouble:
      return DoubleText(v.re);
    case halvo::ValueTag::kInt:
    case halvo::ValueTag::kByte:
      return std::to_string(v.i);
    case halvo::ValueTag::kBool:
      return v.i != 0 ? "True" : "False";
    case halvo::ValueTag::kComplex:
      return "(" + DoubleText(v.re) + ", " + DoubleText(v.im) + ")";
  }
  return std::string();
}

std::string ToCText(const halvo::Value& v) {
  std::string text = ToText(v);
  const size_t zero = text.find('\0');
  // A text of "a", a zero byte and "b" is refused with position 1, counted from 0.
  if (zero != std::string::npos) {
    throw "holds a zero byte at position " + std::to_string(zero) +
        "; library methods take texts as C strings, which end at the first zero byte";
  }
  return text;
}

}  // namespace native
}  // namespace halvod

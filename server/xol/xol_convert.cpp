/*
 * Converts between the host's values and the raw memory of C scalars and arrays, refusing with a
 * thrown string what the target cannot hold. On the way in, ToC turns a value into a sign and
 * magnitude (Whole), checks it against the C type's range and then stores it. On the way out,
 * FromC reads the C scalar into a widened CNumber and narrows that to the wanted type. The array
 * functions repeat this for each element and put its index before the error.
 */
#include "server/xol/xol_convert.h"

#include <cctype>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "server/native/native_coerce.h"

namespace halvod {
namespace xol {

namespace {

// A whole number of either sign, exactly.
struct Whole {
  // Sign and magnitude together cover the ranges of both int64 and uint64, which no single 64-bit
  // type does: -128 is {true, 128}. Zero is never marked negative.
  bool negative = false;
  uint64_t magnitude = 0;
};

// The first value past uint64, itself exact as a double, so `>=` against it is a precise test.
constexpr double kTwo64 = 18446744073709551616.0;
// Up to this magnitude a double holds every whole number exactly; 2^53 + 1 is the first it cannot.
constexpr double kTwo53 = 9007199254740992.0;

std::string Shown(const halvo::Value& v) {
  if (v.tag != halvo::ValueTag::kText) return native::ToText(v);
  // Text is quoted and cut after 40 bytes, so that a huge argument does not fill the error
  // message.
  return "\"" + (v.text.size() > 40 ? v.text.substr(0, 40) + "..." : v.text) + "\"";
}

const char* CWord(CBase c) {
  switch (c) {
    case CBase::kInt8:
      return "an int8";
    case CBase::kInt16:
      return "an int16";
    case CBase::kInt32:
      return "an int32";
    case CBase::kInt64:
      return "an int64";
    case CBase::kUInt8:
      return "a uint8";
    case CBase::kUInt16:
      return "a uint16";
    case CBase::kUInt32:
      return "a uint32";
    case CBase::kUInt64:
      return "a uint64";
    case CBase::kFloat:
      return "a float";
    case CBase::kDouble:
      return "a double";
    case CBase::kBool:
      return "a bool";
    default:
      return "this C type";
  }
}

Whole FromDouble(double d, const halvo::Value& v) {
  if (!std::isfinite(d) || d != std::trunc(d)) {
    throw Shown(v) + " is not a whole number";
  }
  Whole w;
  w.negative = d < 0;
  const double m = std::fabs(d);
  // Must come before the cast, which is undefined for a double outside the range of uint64.
  if (m >= kTwo64) throw Shown(v) + " is too large for any C integer";
  w.magnitude = static_cast<uint64_t>(m);
  return w;
}

Whole FromSigned(int64_t i) {
  Whole w;
  w.negative = i < 0;
  // Negated as unsigned, because negating the smallest int64 would overflow; this way it gives
  // 2^63.
  w.magnitude = w.negative ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
  return w;
}

Whole AsWhole(const halvo::Value& v) {
  switch (v.tag) {
    case halvo::ValueTag::kInt:
    case halvo::ValueTag::kByte:
    case halvo::ValueTag::kBool:
      return FromSigned(v.i);
    case halvo::ValueTag::kDouble:
      return FromDouble(v.re, v);
    case halvo::ValueTag::kText: {
      // Exact first: a text of digits may be beyond what a double holds exactly.
      size_t b = 0, e = v.text.size();
      while (b < e && std::isspace(static_cast<unsigned char>(v.text[b]))) ++b;
      while (e > b && std::isspace(static_cast<unsigned char>(v.text[e - 1]))) --e;
      const char* first = v.text.data() + b;
      const char* last = v.text.data() + e;
      // from_chars accepts a minus sign but no plus sign.
      if (first != last && *first == '+') ++first;
      int64_t s = 0;
      auto rs = std::from_chars(first, last, s);
      // The whole text must be consumed, or "12.5" would pass as 12. Such text falls through to
      // the double path, which refuses the fraction.
      if (rs.ec == std::errc() && rs.ptr == last) return FromSigned(s);
      // Second try, for 2^63 to 2^64 - 1: too large for int64 but still exact as uint64.
      uint64_t u = 0;
      auto ru = std::from_chars(first, last, u);
      if (ru.ec == std::errc() && ru.ptr == last) return Whole{false, u};
      return FromDouble(native::ToDouble(v), v);
    }
    case halvo::ValueTag::kComplex:
      break;
  }
  throw "cannot use " + Shown(v) + " as a whole number";
}

// The largest magnitude `c` can hold on the given side of zero. For int8 that is 128 when negative
// and 127 otherwise; for uint8 it is 0 and 255. The 64-bit unsigned case stands apart because a
// shift by 64 is undefined.
uint64_t MaxMagnitude(CBase c, bool negative) {
  const size_t bits = 8 * CSize(c);
  const bool is_signed =
      c == CBase::kInt8 || c == CBase::kInt16 || c == CBase::kInt32 || c == CBase::kInt64;
  if (!is_signed) return negative ? 0 : (bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1);
  const uint64_t half = uint64_t{1} << (bits - 1);
  return negative ? half : half - 1;
}

template <typename T>
void Put(void* dst, T x) {
  // Copies bytes, so `dst` needs no particular alignment. T decides how many are written and must
  // therefore match the C type's width exactly.
  std::memcpy(dst, &x, sizeof(T));
}

template <typename T>
T Get(const void* src) {
  T x;
  std::memcpy(&x, src, sizeof(T));
  return x;
}

// Checks no range: the casts would silently cut off high bits, so callers compare with
// MaxMagnitude first or pass just 0 or 1.
void PutWhole(const Whole& w, CBase c, void* dst) {
  const uint64_t m = w.magnitude;
  // Wraps to the two's complement pattern: magnitude 5 with the sign set becomes -5, which the
  // narrower casts keep.
  const int64_t s = w.negative ? static_cast<int64_t>(uint64_t{0} - m) : static_cast<int64_t>(m);
  switch (c) {
    case CBase::kInt8:
      return Put(dst, static_cast<int8_t>(s));
    case CBase::kInt16:
      return Put(dst, static_cast<int16_t>(s));
    case CBase::kInt32:
      return Put(dst, static_cast<int32_t>(s));
    case CBase::kInt64:
      return Put(dst, s);
    case CBase::kUInt8:
      return Put(dst, static_cast<uint8_t>(m));
    case CBase::kUInt16:
      return Put(dst, static_cast<uint16_t>(m));
    case CBase::kUInt32:
      return Put(dst, static_cast<uint32_t>(m));
    case CBase::kUInt64:
      return Put(dst, m);
    case CBase::kBool:
      return Put(dst, m != 0);
    default:
      return;
  }
}

// What a C scalar holds, widened without loss.
struct CNumber {
  // Tells which one of s, u and d holds the number; the other two stay 0.
  enum class Kind { kSigned, kUnsigned, kFloating } kind = Kind::kSigned;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;

  std::string Text() const {
    switch (kind) {
      case Kind::kSigned:
        return std::to_string(s);
      case Kind::kUnsigned:
        return std::to_string(u);
      case Kind::kFloating:
        return native::ToText(halvo::Value::Double(d));
    }
    return std::string();
  }
};

CNumber Read(const void* src, CBase c) {
  CNumber n;
  switch (c) {
    case CBase::kInt8:
      n.s = Get<int8_t>(src);
      break;
    case CBase::kInt16:
      n.s = Get<int16_t>(src);
      break;
    case CBase::kInt32:
      n.s = Get<int32_t>(src);
      break;
    case CBase::kInt64:
      n.s = Get<int64_t>(src);
      break;
    case CBase::kUInt8:
    // A C bool is read as a byte, since loading a byte other than 0 or 1 as a C++ bool is
    // undefined. FromC later takes any nonzero value as true.
    case CBase::kBool:
      n.kind = CNumber::Kind::kUnsigned;
      n.u = Get<uint8_t>(src);
      break;
    case CBase::kUInt16:
      n.kind = CNumber::Kind::kUnsigned;
      n.u = Get<uint16_t>(src);
      break;
    case CBase::kUInt32:
      n.kind = CNumber::Kind::kUnsigned;
      n.u = Get<uint32_t>(src);
      break;
    case CBase::kUInt64:
      n.kind = CNumber::Kind::kUnsigned;
      n.u = Get<uint64_t>(src);
      break;
    case CBase::kFloat:
      n.kind = CNumber::Kind::kFloating;
      n.d = Get<float>(src);
      break;
    case CBase::kDouble:
      n.kind = CNumber::Kind::kFloating;
      n.d = Get<double>(src);
      break;
    default:
      break;
  }
  return n;
}

[[noreturn]] void NoFit(const CNumber& n, const char* target) {
  throw "the C function answered " + n.Text() + ", which does not fit " + target;
}

// The number if it lies in [lo, hi] and is whole.
int64_t WholeIn(const CNumber& n, int64_t lo, int64_t hi, const char* target) {
  switch (n.kind) {
    case CNumber::Kind::kSigned:
      if (n.s < lo || n.s > hi) NoFit(n, target);
      return n.s;
    case CNumber::Kind::kUnsigned:
      // Both callers pass a `hi` above zero and a `lo` of at most zero, so the cast keeps its
      // value and the lower bound needs no test.
      if (n.u > static_cast<uint64_t>(hi)) NoFit(n, target);
      return static_cast<int64_t>(n.u);
    case CNumber::Kind::kFloating:
      // Finiteness, wholeness and range are settled before the cast below. The callers' bounds
      // have at most 32 bits, so they are exact as doubles.
      if (!std::isfinite(n.d) || n.d != std::trunc(n.d) || n.d < static_cast<double>(lo) ||
          n.d > static_cast<double>(hi)) {
        NoFit(n, target);
      }
      return static_cast<int64_t>(n.d);
  }
  return 0;
}

double AsDouble(const CNumber& n) {
  switch (n.kind) {
    case CNumber::Kind::kSigned:
      // A 64-bit integer beyond 2^53 is refused even if it happens to be exact, rather than risk
      // handing on a rounded one.
      if (n.s > static_cast<int64_t>(kTwo53) || n.s < -static_cast<int64_t>(kTwo53)) {
        NoFit(n, "a Double exactly");
      }
      return static_cast<double>(n.s);
    case CNumber::Kind::kUnsigned:
      if (n.u > static_cast<uint64_t>(kTwo53)) NoFit(n, "a Double exactly");
      return static_cast<double>(n.u);
    case CNumber::Kind::kFloating:
      return n.d;
  }
  return 0;
}

}  // namespace

void ToC(const halvo::Value& v, VBase vt, CBase c, void* dst) {
  // Comes first so that the value is reduced to 0 or 1 by ToBool, whatever the C type, instead of
  // being stored as a number.
  if (vt == VBase::kBool) {
    PutWhole(Whole{false, native::ToBool(v) ? 1u : 0u}, c, dst);
    return;
  }
  if (c == CBase::kDouble) {
    Put(dst, v.tag == halvo::ValueTag::kDouble ? v.re : native::ToDouble(v));
    return;
  }
  if (c == CBase::kFloat) {
    const double d = native::ToDouble(v);
    // Only finite values are refused here; infinities and NaN have a float form and pass. Values
    // in range are rounded to the nearest float.
    if (std::isfinite(d) && std::fabs(d) > FLT_MAX) throw Shown(v) + " does not fit a float";
    Put(dst, static_cast<float>(d));
    return;
  }
  const Whole w = AsWhole(v);
  // For a uint8, 300 fails as 300 > 255 and -1 fails as 1 > 0.
  if (w.magnitude > MaxMagnitude(c, w.negative)) throw Shown(v) + " does not fit " + CWord(c);
  PutWhole(w, c, dst);
}

void ArrayToC(const std::vector<halvo::Value>& in, VBase vt, CBase c, void* dst) {
  const size_t n = in.size();
  // Declared outside the try block so that the handler can name the element that failed. Elements
  // before it have already been written.
  size_t j = 0;
  try {
    if (c == CBase::kDouble && vt == VBase::kDouble) {
      // The common large case: doubles into doubles, one test per element.
      auto* p = static_cast<double*>(dst);
      for (; j < n; ++j) {
        const halvo::Value& x = in[j];
        p[j] = x.tag == halvo::ValueTag::kDouble ? x.re : native::ToDouble(x);
      }
      return;
    }
    auto* p = static_cast<unsigned char*>(dst);
    const size_t es = CSize(c);
    for (; j < n; ++j) ToC(in[j], vt, c, p + j * es);
  } catch (const std::string& why) {
    throw "element " + std::to_string(j) + ": " + why;
  }
}

halvo::Value FromC(const void* src, CBase c, VBase vt) {
  // A shortcut for the plain pair, with the same result as going through Read and AsDouble.
  if (c == CBase::kDouble && vt == VBase::kDouble) return halvo::Value::Double(Get<double>(src));
  const CNumber n = Read(src, c);
  switch (vt) {
    case VBase::kDouble:
      return halvo::Value::Double(AsDouble(n));
    case VBase::kInt32:
      return halvo::Value::Int(WholeIn(n, std::numeric_limits<int32_t>::min(),
                                       std::numeric_limits<int32_t>::max(), "an Int32"));
    case VBase::kByte:
      return halvo::Value::Byte(static_cast<uint8_t>(WholeIn(n, 0, 255, "a Byte")));
    case VBase::kBool:
      return halvo::Value::Bool(n.kind == CNumber::Kind::kSigned     ? n.s != 0
                                : n.kind == CNumber::Kind::kUnsigned ? n.u != 0
                                                                     : n.d != 0);
    case VBase::kString:
      break;
  }
  return halvo::Value();
}

void ArrayFromC(const void* src, CBase c, VBase vt, size_t count, void* dst) {
  const auto* p = static_cast<const unsigned char*>(src);
  // The source advances by the C type's size, while `dst` is indexed by its own element type: an
  // int16 array read as Int32 moves 2 bytes in and 4 bytes out per element.
  const size_t es = CSize(c);
  size_t j = 0;
  try {
    for (; j < count; ++j) {
      const halvo::Value v = FromC(p + j * es, c, vt);
      switch (vt) {
        case VBase::kDouble:
          static_cast<double*>(dst)[j] = v.re;
          break;
        case VBase::kInt32:
          static_cast<int32_t*>(dst)[j] = static_cast<int32_t>(v.i);
          break;
        case VBase::kByte:
        case VBase::kBool:
          static_cast<uint8_t*>(dst)[j] = static_cast<uint8_t>(v.i);
          break;
        case VBase::kString:
          break;
      }
    }
  } catch (const std::string& why) {
    throw "element " + std::to_string(j) + ": " + why;
  }
}

bool CEquals(const void* src, CBase c, int64_t x) {
  const CNumber n = Read(src, c);
  switch (n.kind) {
    case CNumber::Kind::kSigned:
      return n.s == x;
    case CNumber::Kind::kUnsigned:
      // Without the sign test, -1 would be cast to 2^64 - 1 and equal the largest uint64.
      return x >= 0 && n.u == static_cast<uint64_t>(x);
    case CNumber::Kind::kFloating:
      return n.d == static_cast<double>(x);
  }
  return false;
}

std::string CText(const void* src, CBase c) { return Read(src, c).Text(); }

int64_t ToWhole(const halvo::Value& v) {
  const Whole w = AsWhole(v);
  // AsWhole also accepts magnitudes up to 2^64 - 1, so this refuses 2^63 and above but still
  // admits -2^63.
  if (w.magnitude > MaxMagnitude(CBase::kInt64, w.negative)) {
    throw Shown(v) + " does not fit " + CWord(CBase::kInt64);
  }
  return w.negative ? static_cast<int64_t>(uint64_t{0} - w.magnitude)
                    : static_cast<int64_t>(w.magnitude);
}

}  // namespace xol
}  // namespace halvod

#include "halvo/value_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace halvo {

namespace {

// Subnormals have fewer significant bits than 15 digits resolve, so their
// shortest digits are not what "%.15g" prints; they keep the slow way.
std::string SubnormalText(double d) {
  char buf[40];
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

}  // namespace

// The shortest digits that read back to `d` (the closest such when there
// are several), laid out as printf's "%.Pg" lays them out with P = max(15,
// digit count): fixed notation from 1e-4 up to below 10^P, else "1e+300";
// no trailing zeros. Needs no locale and no printf.
std::string FormatDouble(double d) {
  if (d != 0 && std::fabs(d) < std::numeric_limits<double>::min()) return SubnormalText(d);
  char sci[32];  // "-d.dddddddddddddddde-308": at most 24
  const std::to_chars_result r =
      std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  const char* p = sci;
  const char* const end = r.ptr;
  std::string out;
  if (p != end && *p == '-') {
    out += '-';
    ++p;
  }
  if (p == end || *p < '0' || *p > '9') {
    return std::string(static_cast<const char*>(sci), end);  // inf, nan
  }
  char digits[20];
  int count = 0;
  for (; p != end && *p != 'e'; ++p) {
    if (*p != '.') digits[count++] = *p;
  }
  // p is at the 'e' of "e+XX" or "e-XXX".
  const bool negative_exponent = p + 1 != end && p[1] == '-';
  int exponent = 0;
  for (p += 2; p < end; ++p) exponent = exponent * 10 + (*p - '0');
  if (negative_exponent) exponent = -exponent;
  const int precision = count > 15 ? count : 15;
  if (exponent < -4 || exponent >= precision) {
    out += digits[0];
    if (count > 1) {
      out += '.';
      out.append(digits + 1, static_cast<size_t>(count - 1));
    }
    out += 'e';
    out += exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, static_cast<size_t>(count));
    return out;
  }
  const int whole = exponent + 1;  // digits before the point
  if (count <= whole) {
    out.append(digits, static_cast<size_t>(count));
    out.append(static_cast<size_t>(whole - count), '0');
    return out;
  }
  out.append(digits, static_cast<size_t>(whole));
  out += '.';
  out.append(digits + whole, static_cast<size_t>(count - whole));
  return out;
}

std::string FormatComplex(double re, double im) {
  std::string text = FormatDouble(re);
  std::string imag = FormatDouble(im);
  if (imag[0] != '-' && imag[0] != '+') text += '+';
  text += imag;
  text += 'i';
  return text;
}

std::string FormatValue(const Value& v) {
  switch (v.tag) {
    case ValueTag::kText:
      return v.text;
    case ValueTag::kDouble:
      return FormatDouble(v.re);
    case ValueTag::kInt:
    case ValueTag::kByte:
      return std::to_string(v.i);
    case ValueTag::kBool:
      return v.i != 0 ? "True" : "False";
    case ValueTag::kComplex:
      return FormatComplex(v.re, v.im);
  }
  return std::string();
}

double ValueAsDouble(const Value& v) {
  switch (v.tag) {
    case ValueTag::kText:
      return std::strtod(v.text.c_str(), nullptr);
    case ValueTag::kDouble:
    case ValueTag::kComplex:
      return v.re;
    case ValueTag::kInt:
    case ValueTag::kByte:
    case ValueTag::kBool:
      return static_cast<double>(v.i);
  }
  return 0.0;
}

}  // namespace halvo

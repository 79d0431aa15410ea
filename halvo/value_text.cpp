/*
 * Turns a Value into text or a double according to its tag, with floating-point numbers written in
 * the fewest of 15 to 17 digits that read back.
 */
#include "value_text.h"

#include <cstdio>
#include <cstdlib>

namespace halvo {

std::string FormatDouble(double d) {
  char buf[40];
  // 0.1 reads back at 15 digits and prints as 0.1, while 0.1 + 0.2 needs 17 and prints as
  // 0.30000000000000004.
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, d);
    if (std::strtod(buf, nullptr) == d) break;
  }
  return buf;
}

std::string FormatComplex(double re, double im) {
  std::string text = FormatDouble(re);
  std::string imag = FormatDouble(im);
  // A minus, even that of -0, already separates the parts: 0 and -0 give 0-0i.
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
      // Reads a leading number and ignores the rest: 12abc gives 12.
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

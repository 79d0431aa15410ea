/*
 * Turns texts into ints, doubles, complex values and vectors of them, and words the message for a
 * text that can't be read. Each public parser hands a token reader to one of two templates:
 * readScalar trims the whole text into one token, readArray cuts it at blanks. The readers work on
 * pointer ranges inside the NUL-terminated text, let strtol or strtod run, and compare where it
 * stopped with the token's end. Results are built in locals and reach the caller's output only
 * after the last check.
 */
#include "kernel/value_parsing.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kernel {
namespace {

// isspace is undefined for negative values other than EOF, which a plain char can hold, hence the
// cast.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Narrows [*b, *e) past blanks on both sides.
void trim(const char** b, const char** e) {
  while (*b < *e && isBlank(**b)) ++*b;
  while (*e > *b && isBlank((*e)[-1])) --*e;
}

// The readers below take a token [b, e) that starts with no blank and is
// followed by a character no number can hold (blank, ',', ')', NUL, or the
// rest of a complex text), so strtod/strtol stop at e at the latest.

bool readInt(const char* b, const char* e, int* out, std::string* why) {
  // On an empty token strtol converts nothing and leaves end at b, which equals e, so without this
  // test the token would read as 0.
  if (b == e || isBlank(*b)) {
    *why = "not an integer";
    return false;
  }
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(b, &end, 10);
  if (end != e) {
    *why = "not an integer";
    return false;
  }
  // Where long is wider than int, "2147483648" converts without ERANGE and only the comparisons
  // catch it; where both are 32 bits, ERANGE does.
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
    *why = "out of the int range";
    return false;
  }
  *out = static_cast<int>(v);
  return true;
}

// Reads one double starting at b; *end is where it stopped. False when no
// number starts at b or a finite text overflows.
bool readDoublePrefix(const char* b, double* out, const char** end, std::string* why) {
  if (isBlank(*b)) {
    *why = "not a number";
    return false;
  }
  char* stop = nullptr;
  errno = 0;
  const double v = std::strtod(b, &stop);
  if (stop == b) {
    *why = "not a number";
    return false;
  }
  // ERANGE can also mean underflow, so only an infinite result is refused: "1e999" fails, "1e-400"
  // reads as a value at or near 0, and a written "inf" passes because it sets no ERANGE.
  if (errno == ERANGE && std::isinf(v)) {
    *why = "out of the double range";
    return false;
  }
  *out = v;
  *end = stop;
  return true;
}

bool readDouble(const char* b, const char* e, double* out, std::string* why) {
  const char* stop = nullptr;
  double v = 0.0;
  if (b == e) {
    *why = "not a number";
    return false;
  }
  if (!readDoublePrefix(b, &v, &stop, why)) return false;
  if (stop != e) {
    *why = "not a number";
    return false;
  }
  *out = v;
  return true;
}

bool readPair(const char* b, const char* e, Complex* out, std::string* why) {
  // b[0] == '('.
  *why = "not a complex number";
  if (e - b < 2 || e[-1] != ')') return false;
  const char* inner_b = b + 1;
  const char* inner_e = e - 1;
  // Splits at the first comma. In "(1, 2, 3)" the second half is "2, 3", where readDouble stops at
  // the comma and refuses.
  const char* comma = static_cast<const char*>(std::memchr(inner_b, ',', inner_e - inner_b));
  if (comma == nullptr) return false;
  const char* re_b = inner_b;
  const char* re_e = comma;
  const char* im_b = comma + 1;
  const char* im_e = inner_e;
  trim(&re_b, &re_e);
  trim(&im_b, &im_e);
  double re = 0.0, im = 0.0;
  std::string reason;
  if (!readDouble(re_b, re_e, &re, &reason) || !readDouble(im_b, im_e, &im, &reason)) {
    // A range error is worth reporting as it is; "not a number" gives way to the complex wording
    // set above.
    if (reason != "not a number") *why = reason;
    return false;
  }
  *out = Complex(re, im);
  return true;
}

bool readComplex(const char* b, const char* e, Complex* out, std::string* why) {
  if (b < e && *b == '(') return readPair(b, e, out, why);
  *why = "not a complex number";
  if (b == e) return false;

  // Texts that start with the unit itself: "j", "+j", "-j".
  const char* s = b;
  double sign = 1.0;
  if (*s == '+' || *s == '-') {
    sign = (*s == '-') ? -1.0 : 1.0;
    ++s;
  }
  // The sign skipped above may have been the whole token, as in "+", so s is checked against e
  // first.
  if (s < e && *s == 'j' && s + 1 == e) {
    *out = Complex(0.0, sign);
    return true;
  }

  double first = 0.0;
  const char* p = nullptr;
  std::string reason;
  // strtod takes the longest number it can, so an exponent's sign is not taken for the separator:
  // "1e-3-4j" gives 0.001 and leaves p at "-4j".
  if (!readDoublePrefix(b, &first, &p, &reason)) {
    if (reason != "not a number") *why = reason;
    return false;
  }
  if (p == e) {  // "re"
    *out = Complex(first, 0.0);
    return true;
  }
  if (*p == 'j' && p + 1 == e) {  // "imj"
    *out = Complex(0.0, first);
    return true;
  }
  if (p >= e || (*p != '+' && *p != '-')) return false;
  if (p[1] == 'j' && p + 2 == e) {  // "re+j", "re-j"
    *out = Complex(first, *p == '-' ? -1.0 : 1.0);
    return true;
  }
  double second = 0.0;
  const char* q = nullptr;
  // Starts at the sign itself, so "-4j" yields -4 with no separate sign handling, and "1++2j"
  // fails because no number starts at "++2j".
  if (!readDoublePrefix(p, &second, &q, &reason)) {
    if (reason != "not a number") *why = reason;
    return false;
  }
  if (q < e && *q == 'j' && q + 1 == e) {  // "re+imj", "re-imj"
    *out = Complex(first, second);
    return true;
  }
  return false;
}

// Splits text into blank-separated elements and reads each with `read`. In a
// complex array an element that opens with "(" runs to the next ")".
template <class T, class Reader>
bool readArray(const char* text, bool pairs, std::vector<T>* out, std::string* why, Reader read) {
  // Gathers the elements apart from *out, so an unreadable later element leaves the caller's
  // vector untouched.
  std::vector<T> values;
  const char* p = text;
  for (;;) {
    while (*p != '\0' && isBlank(*p)) ++p;
    if (*p == '\0') break;
    const char* b = p;
    if (pairs && *p == '(') {
      const char* close = std::strchr(p, ')');
      if (close == nullptr) {
        *why = "element " + std::to_string(values.size()) + " (\"" + std::string(b) +
               "\"): no closing \")\"";
        return false;
      }
      // The scan below goes on to the next blank, so "(1, 2)(3, 4)" stays one element, which
      // readPair then refuses.
      p = close + 1;
    }
    while (*p != '\0' && !isBlank(*p)) ++p;
    T v{};
    std::string reason;
    if (!read(b, p, &v, &reason)) {
      *why = "element " + std::to_string(values.size()) + " (\"" + std::string(b, p) +
             "\"): " + reason;
      return false;
    }
    // Tested before the push, so the vector never holds more than INT_MAX elements.
    if (values.size() >= static_cast<size_t>(INT_MAX)) {
      *why = "more elements than an int can count";
      return false;
    }
    values.push_back(v);
  }
  *out = std::move(values);
  return true;
}

template <class T, class Reader>
bool readScalar(const char* text, T* out, std::string* why, Reader read) {
  const char* b = text;
  const char* e = text + std::strlen(text);
  trim(&b, &e);
  T v{};
  if (!read(b, e, &v, why)) return false;
  *out = v;
  return true;
}

}  // namespace

bool parseInt(const char* text, int* out, std::string* why) {
  return readScalar(text, out, why, readInt);
}

bool parseDouble(const char* text, double* out, std::string* why) {
  return readScalar(text, out, why, readDouble);
}

bool parseComplex(const char* text, Complex* out, std::string* why) {
  return readScalar(text, out, why, readComplex);
}

bool parseIntArray(const char* text, std::vector<int>* out, std::string* why) {
  return readArray(text, false, out, why, readInt);
}

bool parseDoubleArray(const char* text, std::vector<double>* out, std::string* why) {
  return readArray(text, false, out, why, readDouble);
}

// Passing true lets a "(" element contain blanks, so "(1, 2) 3" is two elements rather than three.
bool parseComplexArray(const char* text, std::vector<Complex>* out, std::string* why) {
  return readArray(text, true, out, why, readComplex);
}

std::string unreadableValue(const char* kind, const std::string& name, const char* text,
                            const std::string& why) {
  constexpr size_t kQuoted = 200;
  std::string message = std::string(kind) + " parameter";
  if (!name.empty()) message += " \"" + name + "\"";
  if (text == nullptr) return message + ": cannot read a null text";
  const size_t length = std::strlen(text);
  message += ": cannot read \"";
  // A text of 1000 characters is quoted by its first 200, followed by "..." and its full length;
  // one of exactly 200 is quoted whole.
  if (length > kQuoted) {
    message.append(text, kQuoted);
    message += "...\" (" + std::to_string(length) + " characters)";
  } else {
    message.append(text, length);
    message += "\"";
  }
  if (!why.empty()) message += ": " + why;
  return message;
}

}  // namespace kernel

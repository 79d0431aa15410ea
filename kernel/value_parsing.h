// Value parsing: reading parameter values from text, as setCurrentValue() does.
//
// Syntax (a "blank" is any character isspace() accepts; blanks may surround
// every whole text and every array element):
//   int      a decimal integer as strtol reads it with base 10, within the
//            int range: "42", "-7", "+3", " 12 ". Not "2.5", "1e3", "0x10".
//   double   a number as strtod reads it in the "C" locale: "2.5", "-1e-3",
//            ".5", "inf", "nan", "0x1p3". Not "1,5"; a finite text whose
//            value overflows a double ("1e999") is refused.
//   complex  one of
//              "re"                 real only                "3", "-0.5"
//              "imj"                imaginary only           "2.5j", "-1e3j"
//              "re+imj", "re-imj"   both, no inner blanks    "1+2j", "1e-3-4j"
//              "j", "+j", "-j", "re+j", "re-j"   a unit imaginary part
//              "(re, im)"           a pair, blanks allowed   "(1, 2)", "(1,-2)"
//            where re and im are doubles as above and "j" is the imaginary
//            unit (lower case only; an "i" is refused).
//   arrays   elements of the kind, separated by blanks; leading and trailing
//            blanks are allowed and a text of no element (empty or all
//            blanks) is an empty array: "1 2 3", "1+2j 3-4j ". In a complex
//            array a "(" element runs to the next ")", so "(1, 2) (3, 4)" holds
//            two elements.
// Every function reads the whole text or nothing: on failure it answers false,
// leaves *out as it was and puts a short reason in *why.
// Thread-safe (no state).
#pragma once

#include <string>
#include <vector>

#include "Complex.h"

namespace kernel {

// REQUIRES: text, out and why non-null (likewise below).
bool parseInt(const char* text, int* out, std::string* why);
bool parseDouble(const char* text, double* out, std::string* why);
bool parseComplex(const char* text, Complex* out, std::string* why);

bool parseIntArray(const char* text, std::vector<int>* out, std::string* why);
bool parseDoubleArray(const char* text, std::vector<double>* out, std::string* why);
bool parseComplexArray(const char* text, std::vector<Complex>* out, std::string* why);

// The error thrown by setCurrentValue: names the kind (and the parameter, when
// it has a name), quotes the text (shortened past 200 characters) and gives
// the reason. A null text is reported as such.
std::string unreadableValue(const char* kind, const std::string& name, const char* text,
                            const std::string& why);

// Reads `text` into *value with `parse`, or throws unreadableValue(kind, name,
// ...) leaving *value as it was; a null text is unreadable. What every
// setCurrentValue does.
template <class T>
void readValue(bool (*parse)(const char*, T*, std::string*), const char* text, T* value,
               const char* kind, const std::string& name) {
  std::string why;
  if (text == nullptr || !parse(text, value, &why)) {
    throw unreadableValue(kind, name, text, why);
  }
}

}  // namespace kernel

// How the conversions read the texts of the method-server client library:
// the type-word test on a type name, the case-insensitive "true", the
// imaginary-unit rewrite for the kernel (the server writes "i", the kernel
// reads "j"), and number readings with the rules of atoi/atof that are
// defined for every text (an out-of-range number saturates instead of being
// undefined). Pure functions; thread-safe.
#pragma once

#include <climits>
#include <cstdlib>
#include <string>

namespace ksinst {
namespace detail {

// True when `word` occurs anywhere in `typeName`, byte for byte.
inline bool ContainsWord(const std::string& typeName, const char* word) {
  return typeName.find(word) != std::string::npos;
}

// True when `text` equals `word` with ASCII letters compared without regard
// to case (the whole text: no trimming).
inline bool EqualsIgnoringCase(const std::string& text, const char* word) {
  size_t i = 0;
  for (; i < text.size() && word[i] != '\0'; ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]);
    unsigned char b = static_cast<unsigned char>(word[i]);
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return i == text.size() && word[i] == '\0';
}

// atoi's reading (leading white space, optional sign, decimal digits up to the
// first other character, 0 when there are none), saturated at the int range.
inline int ReadInt(const std::string& text) {
  const long v = std::strtol(text.c_str(), nullptr, 10);  // saturates at the long range
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// atof's reading; out of range gives +-HUGE_VAL or 0 as strtod does.
inline double ReadDouble(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// `text` with its last lower-case "i" replaced by "j"; unchanged when it holds
// none. Only that one character changes, whatever the text is.
inline std::string LastIToJ(std::string text) {
  const size_t at = text.rfind('i');
  if (at != std::string::npos) text[at] = 'j';
  return text;
}

}  // namespace detail
}  // namespace ksinst

// ComplexArgResult::ParseVal: the splitter of complex texts.

#include <cctype>
#include <cstdlib>

#include "ArgResultInterface.h"
#include "halvo/model.h"

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  // A text of blanks only leaves b equal to e and gives an empty string.
  return s.substr(b, e - b);
}

// A whole decimal number as strtod reads it.
bool IsNumber(const std::string& s) {
  // strtod skips leading blanks by itself, so they have to be refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  char* end = nullptr;
  std::strtod(s.c_str(), &end);
  // The number must use up the whole text: for "1x" strtod stops after one of two characters, so
  // it is refused.
  return end == s.c_str() + s.size();
}

bool IsUnit(char c) { return c == 'i' || c == 'j'; }

}  // namespace

bool ComplexArgResult::ParseVal(const std::string& text, std::string& real, std::string& imag) {
  halvo::Notify(halvo::StaticObserver(), nullptr, halvo::Op::kParseVal);
  // Both outputs are cleared before parsing, so a refused text leaves them empty. For the same
  // reason text must not be the same string as real or imag.
  real.clear();
  imag.clear();
  const std::string t = Trim(text);
  if (t.empty()) return false;

  if (t.front() == '(' && t.back() == ')') {  // "(a, b)"
    const size_t comma = t.find(',');
    if (comma == std::string::npos) return false;
    std::string re = Trim(t.substr(1, comma - 1));
    // In "(1, -2)" the comma is at 2 and the size is 7, so this takes three characters from
    // position 3, " -2", and trims them to "-2".
    std::string im = Trim(t.substr(comma + 1, t.size() - comma - 2));
    if (!IsNumber(re) || !IsNumber(im)) return false;
    real = re;
    imag = im;
    return true;
  }

  if (!IsUnit(t.back())) {  // "a": a real number
    if (!IsNumber(t)) return false;
    real = t;
    imag = "0";
    return true;
  }

  // "bi" or "a+bi" / "a-bi": split at the last sign that is not an exponent's.
  size_t split = std::string::npos;
  // The scan stops before position 0, so a leading sign never splits: "-i" stays whole. In
  // "-1.5e-3+2e+2j" the last plus follows an 'e' and is passed over, and the split falls at the
  // plus before the 2.
  for (size_t k = t.size() - 1; k > 0; --k) {
    if ((t[k] == '+' || t[k] == '-') && t[k - 1] != 'e' && t[k - 1] != 'E') {
      split = k;
      break;
    }
  }
  std::string re = split == std::string::npos ? std::string("0") : Trim(t.substr(0, split));
  // The sign and the unit stay in the imaginary text: "1-2.5i" gives "1" and "-2.5i".
  std::string im = split == std::string::npos ? t : t.substr(split);
  const std::string coefficient = im.substr(0, im.size() - 1);
  const bool coefficient_ok =
      coefficient.empty() || coefficient == "+" || coefficient == "-" || IsNumber(coefficient);
  if (!IsNumber(re) || !coefficient_ok) return false;
  real = re;
  imag = im;
  return true;
}

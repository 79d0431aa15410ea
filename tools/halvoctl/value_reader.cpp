/*
 * Converts command-line text into typed values and puts them into an argument. ReadValues strips
 * "[]" from the type name, splits array text with SplitList and gives each piece to ReadOne, which
 * picks the reader for the element type. A piece that does not read ends the whole call with a
 * thrown std::string, so no partial list is returned. StoreValues is the second step and goes by
 * each value's tag, not by the type name.
 */
#include "tools/halvoctl/value_reader.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "ArgResultInterface.h"

namespace halvoctl {

namespace {

std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Only `a` is lowered, so `b` must be given in lower case.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t k = 0;
  for (; k < a.size() && b[k] != '\0'; ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
  }
  return k == a.size() && b[k] == '\0';
}

// `why` completes the phrase "is not ...", as in "a number"; `type` is the name as given, brackets
// included.
[[noreturn]] void Refuse(const std::string& type, const std::string& text, const char* why) {
  throw "\"" + text + "\" is not " + why + " (" + type + ")";
}

bool ReadDouble(const std::string& text, double* out) {
  // For an empty text strtod stops where it began, which is also the end, so the check below would
  // accept it.
  if (text.empty()) return false;
  char* end = nullptr;
  *out = std::strtod(text.c_str(), &end);
  return end == text.c_str() + text.size();
}

long long ReadWhole(const std::string& type, const std::string& text, long long lo, long long hi) {
  // strtoll sets errno on overflow but never clears it; an old error left there would refuse a
  // good number.
  errno = 0;
  char* end = nullptr;
  const long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || end != text.c_str() + text.size() || errno != 0) {
    Refuse(type, text, "a whole number");
  }
  // The caller's range is checked in long long, before any narrowing: 256 for a Byte arrives here
  // as 256 and is refused, not wrapped to 0.
  if (n < lo || n > hi) {
    throw "\"" + text + "\" is outside " + std::to_string(lo) + ".." + std::to_string(hi) + " (" +
        type + ")";
  }
  return n;
}

// The imaginary text ComplexArgResult::ParseVal answers: "2.5" in the pair
// form, or signed with its unit letter ("+2.5i", "-i").
double ImaginaryPart(const std::string& text) {
  std::string t = text;
  // A bare unit letter stands for one: "-i" leaves "-" and gives -1, while "+2.5i" leaves "+2.5"
  // and is read as a number below.
  if (!t.empty() && (t.back() == 'i' || t.back() == 'j')) {
    t.pop_back();
    if (t.empty() || t == "+") return 1.0;
    if (t == "-") return -1.0;
  }
  // ReadDouble leaves d alone for an empty text, so an absent imaginary part counts as 0.
  double d = 0;
  ReadDouble(t, &d);
  return d;
}

// `base` selects the reader, while `type` is used only in messages, so a bad element of "Double[]"
// is reported under that name.
halvo::Value ReadOne(const std::string& base, const std::string& type, const std::string& raw) {
  if (base == "Double") {
    const std::string text = Trim(raw);
    double d = 0;
    if (!ReadDouble(text, &d)) Refuse(type, raw, "a number");
    return halvo::Value::Double(d);
  }
  if (base == "Int32") {
    return halvo::Value::Int(ReadWhole(type, Trim(raw), INT32_MIN, INT32_MAX));
  }
  if (base == "Byte") {
    return halvo::Value::Byte(static_cast<uint8_t>(ReadWhole(type, Trim(raw), 0, 255)));
  }
  if (base == "Bool") {
    const std::string text = Trim(raw);
    if (EqualsNoCase(text, "true") || text == "1") return halvo::Value::Bool(true);
    if (EqualsNoCase(text, "false") || text == "0") return halvo::Value::Bool(false);
    Refuse(type, raw, "true, false, 1 or 0");
  }
  if (base == "Complex") {
    std::string re, im;
    if (!ComplexArgResult::ParseVal(raw, re, im)) Refuse(type, raw, "a complex number");
    double r = 0;
    ReadDouble(re, &r);
    return halvo::Value::Complex(r, ImaginaryPart(im));
  }
  // Any other type keeps the text untrimmed, since spaces may be part of a string.
  return halvo::Value::Text(raw);
}

// Splits a comma list; commas inside parentheses ("(1, 2)") stay in their element.
std::vector<std::string> SplitList(const std::string& text) {
  std::vector<std::string> parts;
  if (text.empty()) return parts;
  std::string current;
  // Only a comma at depth 0 splits: "1+i,(2, 3),-4j" gives "1+i", "(2, 3)" and "-4j". A stray ")"
  // cannot take the depth below 0, where later commas would no longer split.
  int depth = 0;
  for (char c : text) {
    if (c == '(') ++depth;
    if (c == ')' && depth > 0) --depth;
    if (c == ',' && depth == 0) {
      parts.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  // The last piece has no comma after it and is added here, even when empty: "1," gives "1" and
  // "".
  parts.push_back(current);
  return parts;
}

}  // namespace

std::vector<halvo::Value> ReadValues(const std::string& type_name, bool is_array,
                                     const std::string& text) {
  std::string base = type_name;
  const bool bracketed = base.size() >= 2 && base.compare(base.size() - 2, 2, "[]") == 0;
  if (bracketed) base.resize(base.size() - 2);
  // Either sign makes an array, the flag or the brackets; a scalar is never split, so the String
  // "a, b " stays one value.
  if (!is_array && !bracketed) return {ReadOne(base, type_name, text)};
  std::vector<halvo::Value> values;
  for (const std::string& part : SplitList(text)) values.push_back(ReadOne(base, type_name, part));
  return values;
}

void StoreValues(ArgResultInterface& arg, const std::vector<halvo::Value>& values) {
  arg.Clear();
  const bool array = arg.IsArray();
  for (const halvo::Value& v : values) {
    switch (v.tag) {
      case halvo::ValueTag::kDouble:
        arg.SetValue(v.re);
        break;
      case halvo::ValueTag::kInt:
        // The casts choose the SetValue overload that matches the tag; ReadWhole has already held
        // the number to that type's range.
        arg.SetValue(static_cast<int>(v.i));
        break;
      case halvo::ValueTag::kByte:
        arg.SetValue(static_cast<unsigned char>(v.i));
        break;
      case halvo::ValueTag::kBool:
        arg.SetValue(v.i != 0);
        break;
      case halvo::ValueTag::kComplex:
        // A complex value has two parts, and an array takes them through AddComplex instead of
        // SetValue.
        if (array) {
          arg.AddComplex(v.re, v.im);
        } else {
          arg.SetValue(v.re, v.im);
        }
        break;
      case halvo::ValueTag::kText:
        arg.SetValue(v.text.c_str());
        break;
    }
  }
}

}  // namespace halvoctl

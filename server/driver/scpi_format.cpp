// Command templates: split at import, filled per call.
#include "server/driver/scpi_format.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "server/native/native_coerce.h"

namespace halvod {
namespace driver {

namespace {

// Tests the element type, so an Int32[] or Byte[] argument follows the same format rule as its
// scalar.
bool IsIntegral(ValueType t) {
  ValueType e = ElementType(t);
  return e == ValueType::kInt32 || e == ValueType::kByte;
}

bool IsReal(ValueType t) {
  ValueType e = ElementType(t);
  return e == ValueType::kDouble || e == ValueType::kComplex;
}

// "%[flags][width][.precision]conv" with `convs` the allowed conversions;
// width and precision at most two digits, so a formatted number stays short.
bool ValidNumberFormat(const std::string& f, const char* convs) {
  // `k` walks the format once from left to right. "%08.2f" passes: flag 0, width 8, precision 2,
  // conversion f at the last position.
  size_t k = 0;
  if (f.size() < 2 || f[k++] != '%') return false;
  while (k < f.size() && std::string("-+ 0#").find(f[k]) != std::string::npos) ++k;
  size_t digits = 0;
  // Stops after two digits, so a third one is taken for the conversion letter and fails the last
  // check, as in "%.123f".
  while (k < f.size() && std::isdigit(static_cast<unsigned char>(f[k])) && digits < 2)
    ++k, ++digits;
  if (k < f.size() && f[k] == '.') {
    ++k;
    digits = 0;
    while (k < f.size() && std::isdigit(static_cast<unsigned char>(f[k])) && digits < 2) {
      ++k, ++digits;
    }
  }
  // Exactly one character may be left. This turns away length modifiers, "*" and any second
  // conversion, so the later snprintf call reads the one argument it is given and no more.
  return k + 1 == f.size() && std::string(convs).find(f[k]) != std::string::npos;
}

// Runs while the template is parsed, so a format that does not suit the type is refused before any
// call. An empty format means the default and always passes.
void CheckFormat(const std::string& name, ValueType type, const std::string& f) {
  if (f.empty()) return;
  auto refuse = [&](const char* wanted) {
    throw "placeholder {" + name + "} has format \"" + f + "\", which does not suit a " +
        TypeName(type) + " (" + wanted + ")";
  };
  if (IsReal(type)) {
    if (!ValidNumberFormat(f, "feEgG")) refuse("expected a conversion such as %.6g");
  } else if (IsIntegral(type)) {
    if (!ValidNumberFormat(f, "dxXo")) refuse("expected a conversion such as %d");
  } else if (type == ValueType::kBool) {
    // Wants exactly one bar with a word on each side: "ON", "|OFF", "ON|" and "A|B|C" are all
    // refused. FormatElement later splits at that bar without looking again.
    const size_t bar = f.find('|');
    if (bar == std::string::npos || bar == 0 || bar + 1 == f.size() ||
        f.find('|', bar + 1) != std::string::npos) {
      refuse("expected TRUEWORD|FALSEWORD such as ON|OFF");
    }
  } else if (type == ValueType::kString) {
    if (f != "q") refuse("expected q, for a quoted text");
  }
}

// `f` is handed to snprintf as its format, so it must have passed CheckFormat; a conversion that
// takes something other than a double would be undefined behaviour.
std::string FormatReal(double d, const std::string& f) {
  if (f.empty()) return ShortestReal(d);
  char buf[128];
  std::snprintf(buf, sizeof buf, f.c_str(), d);
  return buf;
}

std::string FormatWhole(long long n, const std::string& f) {
  if (f.empty()) return std::to_string(n);
  // The conversion letter is kept; the length modifier makes it take a long long.
  std::string format = f.substr(0, f.size() - 1) + "ll" + f.back();
  char buf[128];
  std::snprintf(buf, sizeof buf, format.c_str(), n);
  return buf;
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    // The cast matters: toupper has undefined behaviour for a negative char, which bytes above
    // 0x7f can be.
    if (std::toupper(static_cast<unsigned char>(a[k])) !=
        std::toupper(static_cast<unsigned char>(b[k]))) {
      return false;
    }
  }
  return true;
}

// Lists the map for a refusal, for example "AC (0), DC (1)".
std::string WordList(const std::vector<MapEntry>& map) {
  std::string list;
  for (const MapEntry& e : map) list += (list.empty() ? "" : ", ") + e.word + " (" + e.value + ")";
  return list;
}

// `d` after the argument's valid set and range: the value to send, or a
// refusal naming the value and what it should have been.
double CheckLimits(const ArgDef& a, double d) {
  const NumericLimits& l = a.limits;
  const std::string unit = a.unit.empty() ? "" : " " + a.unit;
  // A valid set takes precedence: when there is one, min, max and clamp are not looked at. The
  // comparison is exact, so NaN matches nothing and is refused.
  if (!l.valid.empty()) {
    for (double v : l.valid) {
      if (v == d) return d;
    }
    std::string list;
    for (double v : l.valid) list += (list.empty() ? "" : ", ") + ShortestReal(v);
    throw ShortestReal(d) + unit + " is not one of " + list;
  }
  if (!l.min && !l.max) return d;
  // NaN compares false against both limits and would slip through, so it is marked as low and high
  // at once.
  const bool low = std::isnan(d) || (l.min && d < *l.min);
  const bool high = std::isnan(d) || (l.max && d > *l.max);
  if (!low && !high) return d;
  // Only a real number can be clamped: with limits 0 .. 30, 99 becomes 30 and -5 becomes 0. NaN
  // has no nearest limit and goes on to the refusal even when clamping is on.
  if (l.clamp && !std::isnan(d)) return low ? *l.min : *l.max;
  std::string range;
  if (l.min && l.max) {
    range = "outside the range " + ShortestReal(*l.min) + " .. " + ShortestReal(*l.max) + unit;
  } else if (l.min) {
    range = "below the minimum " + ShortestReal(*l.min) + unit;
  } else {
    range = "above the maximum " + ShortestReal(*l.max) + unit;
  }
  throw ShortestReal(d) + unit + " is " + range;
}

// The word a number or truth value is mapped to.
std::string MappedWord(const ArgDef& a, double d) {
  // The first entry with an equal number wins, and entries without a number are passed over. A
  // truth value arrives as 1.0 or 0.0.
  for (const MapEntry& e : a.map) {
    if (e.number && *e.number == d) return e.word;
  }
  throw ShortestReal(d) + " is not one of the mapped values " + WordList(a.map);
}

// Free text goes out only when it cannot end the command or open a quoted
// string: one of these would let a component send commands of its own.
void CheckControl(const std::string& text) {
  for (char c : text) {
    // Compared as unsigned, so bytes from 0x80 up, such as those of UTF-8 text, are not taken for
    // control characters where char is signed.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      throw std::string("holds a control character, which would end or split the command");
    }
  }
}

void CheckFreeText(const std::string& text) {
  // Comes first so that a text with both faults is refused for its control character.
  CheckControl(text);
  for (char c : text) {
    if (c == ';' || c == '"' || c == '\'') {
      throw std::string("holds \"") + c +
          "\", which could end the command and start another (the driver may quote the text "
          "with :q or list its values)";
    }
  }
}

// Turns one value into the text that is sent. The value is first coerced to the argument's element
// type; then a map, if there is one, decides the text alone, and otherwise limits or word lists
// apply before the format. A refusal is thrown as the bare reason, and FormatCommand puts the
// argument's name and element in front.
std::string FormatElement(const ArgDef& a, const halvo::Value& v, const std::string& f) {
  const bool mapped = !a.map.empty();
  switch (ElementType(a.type)) {
    case ValueType::kDouble: {
      if (mapped) return MappedWord(a, native::ToDouble(v));
      return FormatReal(CheckLimits(a, native::ToDouble(v)), f);
    }
    case ValueType::kInt32: {
      if (mapped) return MappedWord(a, native::ToInt32(v));
      return FormatWhole(static_cast<long long>(CheckLimits(a, native::ToInt32(v))), f);
    }
    case ValueType::kByte: {
      if (mapped) return MappedWord(a, native::ToByte(v));
      return FormatWhole(static_cast<long long>(CheckLimits(a, native::ToByte(v))), f);
    }
    case ValueType::kComplex: {
      halvo_complex c = native::ToComplex(v);
      return FormatReal(c.re, f) + "," + FormatReal(c.im, f);
    }
    case ValueType::kBool: {
      const bool b = native::ToBool(v);
      if (mapped) return MappedWord(a, b ? 1.0 : 0.0);
      // The default uses the same split as a given format: in "1|0" the bar is at 1, so true takes
      // "1" and false "0".
      const std::string words = f.empty() ? "1|0" : f;
      const size_t bar = words.find('|');
      return b ? words.substr(0, bar) : words.substr(bar + 1);
    }
    case ValueType::kString: {
      std::string text = native::ToText(v);
      if (mapped) {
        // For a string the map works the other way round from numbers: the caller gives the word
        // and the value is sent. With FAST mapped to 1, "fast" sends 1.
        for (const MapEntry& e : a.map) {
          if (EqualNoCase(e.word, text)) return e.value;
        }
        std::string list;
        for (const MapEntry& e : a.map) list += (list.empty() ? "" : ", ") + e.word;
        throw "\"" + text + "\" is not one of " + list;
      }
      if (!a.values.empty()) {
        const std::string* word = nullptr;
        for (const std::string& w : a.values) {
          // Without a break the last matching word is kept, which matters only when two listed
          // words differ by case alone.
          if (EqualNoCase(w, text)) word = &w;
        }
        if (word == nullptr) {
          CheckControl(text);  // a control character is named as such
          std::string list;
          for (const std::string& w : a.values) list += (list.empty() ? "" : ", ") + w;
          throw "\"" + text + "\" is not one of " + list;
        }
        // Sends the word as the driver spells it, not as the caller did: "bus" goes out as BUS.
        text = *word;
      } else if (f != "q") {
        CheckFreeText(text);
      } else {
        CheckControl(text);  // inside quotes, ';' and doubled quotes stay text
      }
      if (f != "q") return text;
      std::string quoted = "\"";
      for (char c : text) {
        quoted += c;
        // A quote inside is doubled, so it stays part of the string: say "hi" is sent as "say
        // ""hi""".
        if (c == '"') quoted += '"';
      }
      return quoted + "\"";
    }
    default:
      break;
  }
  return std::string();
}

// Appends the raw bytes of `v` in the wanted byte order, whatever the order of the machine.
template <typename T>
void Put(std::string& out, T v, bool big_endian) {
  unsigned char bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  // The first byte in memory of the number 1 is 1 on a little-endian machine and 0 on a big-endian
  // one.
  const uint16_t one = 1;
  unsigned char first = 0;
  std::memcpy(&first, &one, 1);
  // True when the machine's order differs from the wanted one: little-endian with big wanted (1,
  // true) or big-endian with little wanted (0, false). One-byte types have nothing to swap.
  if ((first == 1) == big_endian) {
    for (size_t k = 0; k < sizeof(T) / 2; ++k) std::swap(bytes[k], bytes[sizeof(T) - 1 - k]);
  }
  out.append(reinterpret_cast<const char*>(bytes), sizeof(T));
}

// One element into the block's element type; whole-number elements take
// whole numbers in their range only.
void PutElement(std::string& out, double d, const BlockFormat& b) {
  auto whole = [&](double lo, double hi) {
    // NaN is unequal to itself and is refused here. Infinity equals its own floor and is caught by
    // the range check instead. Both checks must come before the casts, since converting a double
    // that does not fit an integer type is undefined.
    if (d != std::floor(d)) {
      throw ShortestReal(d) + " is not a whole number (" + BlockElementName(b.element) + " block)";
    }
    if (d < lo || d > hi) {
      throw ShortestReal(d) + " does not fit a " + BlockElementName(b.element) + " element";
    }
  };
  switch (b.element) {
    case BlockElement::kInt8:
      whole(-128, 127);
      Put<int8_t>(out, static_cast<int8_t>(d), b.big_endian);
      break;
    case BlockElement::kUInt8:
      whole(0, 255);
      Put<uint8_t>(out, static_cast<uint8_t>(d), b.big_endian);
      break;
    case BlockElement::kInt16:
      whole(-32768, 32767);
      Put<int16_t>(out, static_cast<int16_t>(d), b.big_endian);
      break;
    case BlockElement::kInt32:
      whole(-2147483648.0, 2147483647.0);
      Put<int32_t>(out, static_cast<int32_t>(d), b.big_endian);
      break;
    case BlockElement::kFloat32:
      Put<float>(out, static_cast<float>(d), b.big_endian);
      break;
    case BlockElement::kFloat64:
      Put<double>(out, d, b.big_endian);
      break;
  }
}

// An array argument as a definite-length block "#<n><length><bytes>".
std::string FormatBlock(const ArgDef& a, const std::vector<halvo::Value>& in) {
  std::string payload;
  payload.reserve(in.size() * ElementSize(a.block.element));
  // Declared outside the try so the handler can name the element that was refused.
  size_t j = 0;
  try {
    for (; j < in.size(); ++j) {
      // Coerced by the argument's own type first, so an Int32[] refuses what an Int32 would, even
      // when the block elements are floating point.
      const double d = ElementType(a.type) == ValueType::kDouble ? native::ToDouble(in[j])
                       : ElementType(a.type) == ValueType::kInt32
                           ? static_cast<double>(native::ToInt32(in[j]))
                           : static_cast<double>(native::ToByte(in[j]));
      // Limits come before packing, so a clamped value is clamped first and then checked against
      // the element's range.
      PutElement(payload, CheckLimits(a, d), a.block);
    }
  } catch (const std::string& why) {
    throw "argument " + a.name + " element " + std::to_string(j) + ": " + why;
  }
  std::string length = std::to_string(payload.size());
  // With fixed header digits the length is padded with zeros: 2 bytes at 9 digits give
  // "#9000000002". With 0 the length takes as many digits as it needs, so 4 bytes give "#14" and
  // no elements give "#10".
  if (a.block.header_digits > 0) {
    const size_t digits = static_cast<size_t>(a.block.header_digits);
    if (length.size() > digits) {
      throw "argument " + a.name + ": " + length + " bytes do not fit a block header of " +
          std::to_string(digits) + " length digits";
    }
    length.insert(0, digits - length.size(), '0');
  }
  return "#" + std::to_string(length.size()) + length + payload;
}

}  // namespace

std::string ShortestReal(double d) {
  char buf[64];
  // to_chars ignores the locale, so the decimal separator is always a point, and it takes the
  // shorter of plain and exponent form: 1000 stays "1000", 20000000 becomes "2e+07". It writes no
  // terminating zero, hence the end pointer.
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

// Walks the text once, gathering plain characters in `literal` and cutting a piece at each
// placeholder. "FREQ {freq:%.3e}" becomes the literal "FREQ " and a piece with the argument's
// index and the format "%.3e".
CommandTemplate ParseCommandTemplate(const std::string& text, const std::vector<ArgDef>& args) {
  CommandTemplate t;
  t.text = text;
  std::string literal;
  // Called before each placeholder and at the end, so pieces keep the order of the text. Empty
  // literals are dropped, so adjacent placeholders leave no empty piece between them.
  auto flush = [&] {
    if (literal.empty()) return;
    CommandPiece p;
    p.literal = literal;
    t.pieces.push_back(std::move(p));
    literal.clear();
  };
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    // A closing brace of a placeholder is never seen here, because the loop jumps past it; one
    // that turns up must be doubled or is refused.
    if (c == '}') {
      if (k + 1 < text.size() && text[k + 1] == '}') {
        literal += '}';
        ++k;
        continue;
      }
      throw std::string("a \"}\" without its \"{\" (write \"}}\" for a brace)");
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    if (k + 1 < text.size() && text[k + 1] == '{') {
      literal += '{';
      ++k;
      continue;
    }
    // The first "}" ends the placeholder, so neither a name nor a format can contain one.
    const size_t close = text.find('}', k);
    if (close == std::string::npos) {
      throw std::string("a \"{\" without its \"}\" (write \"{{\" for a brace)");
    }
    const std::string inner = text.substr(k + 1, close - k - 1);
    // Only the first colon separates, so a format may hold further colons. Without a colon, substr
    // up to npos takes the whole text as the name.
    const size_t colon = inner.find(':');
    const std::string name = inner.substr(0, colon);
    const std::string format = colon == std::string::npos ? "" : inner.substr(colon + 1);
    if (name.empty()) throw std::string("a placeholder without an argument name");
    int index = -1;
    for (size_t a = 0; a < args.size(); ++a) {
      if (args[a].name == name) index = static_cast<int>(a);
    }
    if (index < 0) throw "placeholder {" + name + "} names no argument of the method";
    // Checked here because FormatCommand uses the stored format without checking it again.
    CheckFormat(name, args[static_cast<size_t>(index)].type, format);
    flush();
    CommandPiece p;
    p.arg = index;
    p.format = format;
    t.pieces.push_back(std::move(p));
    // The loop's own ++k then moves on to the character after the brace.
    k = close;
  }
  flush();
  return t;
}

// `args` must be the list the template was parsed with, since pieces hold indexes into it. The
// text is returned only when every piece succeeded; a refusal throws, and the caller never gets a
// partly filled command.
std::string FormatCommand(const CommandTemplate& t, const std::vector<ArgDef>& args,
                          const std::vector<const std::vector<halvo::Value>*>& values) {
  std::string out;
  out.reserve(t.text.size() + 16);
  for (const CommandPiece& p : t.pieces) {
    if (p.arg < 0) {
      out += p.literal;
      continue;
    }
    const ArgDef& a = args[static_cast<size_t>(p.arg)];
    // A values list shorter than the arguments counts as a missing value and is not read past its
    // end.
    const std::vector<halvo::Value>* in =
        static_cast<size_t>(p.arg) < values.size() ? values[static_cast<size_t>(p.arg)] : nullptr;
    // Only arguments that the template names are checked, as the loop goes over pieces. Arrays may
    // hold any number of values, scalars exactly one.
    if (in == nullptr || (!IsArray(a.type) && in->size() != 1)) {
      throw "argument " + a.name +
          (in == nullptr || in->empty() ? std::string(": has no value")
                                        : ": expects one value, got " + std::to_string(in->size()));
    }
    // Handled ahead of the element loop because a block is one binary item without commas, and
    // FormatBlock names the argument in its own refusals.
    if (a.form == ArrayForm::kBlock) {
      out += FormatBlock(a, *in);
      continue;
    }
    size_t j = 0;
    try {
      for (; j < in->size(); ++j) {
        if (j > 0) out += ',';
        out += FormatElement(a, (*in)[j], p.format);
      }
    } catch (const std::string& why) {
      // The element number, counted from 0, is given for arrays only; a scalar's refusal reads
      // just "argument NAME: why".
      const std::string where = IsArray(a.type) ? " element " + std::to_string(j) : "";
      throw "argument " + a.name + where + ": " + why;
    }
  }
  return out;
}

}  // namespace driver
}  // namespace halvod

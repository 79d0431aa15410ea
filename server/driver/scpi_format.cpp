// Command templates: split at import, filled per call.
#include "server/driver/scpi_format.h"

#include <cctype>
#include <charconv>
#include <cstdio>

#include "server/native/native_coerce.h"

namespace halvod {
namespace driver {

namespace {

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
  size_t k = 0;
  if (f.size() < 2 || f[k++] != '%') return false;
  while (k < f.size() && std::string("-+ 0#").find(f[k]) != std::string::npos) ++k;
  size_t digits = 0;
  while (k < f.size() && std::isdigit(static_cast<unsigned char>(f[k])) && digits < 2)
    ++k, ++digits;
  if (k < f.size() && f[k] == '.') {
    ++k;
    digits = 0;
    while (k < f.size() && std::isdigit(static_cast<unsigned char>(f[k])) && digits < 2) {
      ++k, ++digits;
    }
  }
  return k + 1 == f.size() && std::string(convs).find(f[k]) != std::string::npos;
}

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
    const size_t bar = f.find('|');
    if (bar == std::string::npos || bar == 0 || bar + 1 == f.size() ||
        f.find('|', bar + 1) != std::string::npos) {
      refuse("expected TRUEWORD|FALSEWORD such as ON|OFF");
    }
  } else if (type == ValueType::kString) {
    if (f != "q") refuse("expected q, for a quoted text");
  }
}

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
    if (std::toupper(static_cast<unsigned char>(a[k])) !=
        std::toupper(static_cast<unsigned char>(b[k]))) {
      return false;
    }
  }
  return true;
}

std::string FormatElement(const ArgDef& a, const halvo::Value& v, const std::string& f) {
  switch (ElementType(a.type)) {
    case ValueType::kDouble:
      return FormatReal(native::ToDouble(v), f);
    case ValueType::kInt32:
      return FormatWhole(native::ToInt32(v), f);
    case ValueType::kByte:
      return FormatWhole(native::ToByte(v), f);
    case ValueType::kComplex: {
      halvo_complex c = native::ToComplex(v);
      return FormatReal(c.re, f) + "," + FormatReal(c.im, f);
    }
    case ValueType::kBool: {
      const bool b = native::ToBool(v);
      const std::string words = f.empty() ? "1|0" : f;
      const size_t bar = words.find('|');
      return b ? words.substr(0, bar) : words.substr(bar + 1);
    }
    case ValueType::kString: {
      std::string text = native::ToText(v);
      for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          throw std::string("holds a control character, which would end or split the command");
        }
      }
      if (!a.values.empty()) {
        const std::string* word = nullptr;
        for (const std::string& w : a.values) {
          if (EqualNoCase(w, text)) word = &w;
        }
        if (word == nullptr) {
          std::string list;
          for (const std::string& w : a.values) list += (list.empty() ? "" : ", ") + w;
          throw "\"" + text + "\" is not one of " + list;
        }
        text = *word;
      }
      if (f != "q") return text;
      std::string quoted = "\"";
      for (char c : text) {
        quoted += c;
        if (c == '"') quoted += '"';
      }
      return quoted + "\"";
    }
    default:
      break;
  }
  return std::string();
}

}  // namespace

std::string ShortestReal(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr);
}

CommandTemplate ParseCommandTemplate(const std::string& text, const std::vector<ArgDef>& args) {
  CommandTemplate t;
  t.text = text;
  std::string literal;
  auto flush = [&] {
    if (literal.empty()) return;
    CommandPiece p;
    p.literal = literal;
    t.pieces.push_back(std::move(p));
    literal.clear();
  };
  for (size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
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
    const size_t close = text.find('}', k);
    if (close == std::string::npos) {
      throw std::string("a \"{\" without its \"}\" (write \"{{\" for a brace)");
    }
    const std::string inner = text.substr(k + 1, close - k - 1);
    const size_t colon = inner.find(':');
    const std::string name = inner.substr(0, colon);
    const std::string format = colon == std::string::npos ? "" : inner.substr(colon + 1);
    if (name.empty()) throw std::string("a placeholder without an argument name");
    int index = -1;
    for (size_t a = 0; a < args.size(); ++a) {
      if (args[a].name == name) index = static_cast<int>(a);
    }
    if (index < 0) throw "placeholder {" + name + "} names no argument of the method";
    CheckFormat(name, args[static_cast<size_t>(index)].type, format);
    flush();
    CommandPiece p;
    p.arg = index;
    p.format = format;
    t.pieces.push_back(std::move(p));
    k = close;
  }
  flush();
  return t;
}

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
    const std::vector<halvo::Value>* in =
        static_cast<size_t>(p.arg) < values.size() ? values[static_cast<size_t>(p.arg)] : nullptr;
    if (in == nullptr || (!IsArray(a.type) && in->size() != 1)) {
      throw "argument " + a.name +
          (in == nullptr || in->empty() ? std::string(": has no value")
                                        : ": expects one value, got " + std::to_string(in->size()));
    }
    size_t j = 0;
    try {
      for (; j < in->size(); ++j) {
        if (j > 0) out += ',';
        out += FormatElement(a, (*in)[j], p.format);
      }
    } catch (const std::string& why) {
      const std::string where = IsArray(a.type) ? " element " + std::to_string(j) : "";
      throw "argument " + a.name + where + ": " + why;
    }
  }
  return out;
}

}  // namespace driver
}  // namespace halvod

/*
 * Compiles Python format strings into literal texts and fields, then uses them in both directions:
 * FormatPy writes a value into the text, and MatchPy picks the value's text out of a message.
 * CompilePyFormat comes first. It splits the text, has ParseLayout take each layout apart and
 * Translate rebuild it for {fmt}, so unsupported syntax is refused before any value is seen. A
 * compiled format has one more literal than fields, and both directions depend on that. PyFloat
 * and PyInt read numbers from text, here for the RANDOM directive.
 */
#include "instsim/py_format.h"

#include <fmt/format.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace instsim {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Strip(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// These two sets decide which kinds of value a type letter accepts. 's' is in neither and is
// tested by itself.
constexpr std::string_view kFloatTypes = "eEfFgG%";
constexpr std::string_view kIntTypes = "bcdoxX";

// Python's format layout (what follows a field's ':'), taken apart.
struct PyLayout {
  std::string fill_align;  // "", ">", "*^"
  // In this and the other char members, 0 means the layout did not give one.
  char align = 0;
  char sign = 0;
  bool alternate = false;
  bool zero = false;
  std::string width;
  std::string precision;  // without the '.'
  char type = 0;
};

// Reads the parts in the one order Python allows, each step moving i past what it took. A part out
// of place is thus left over at the end and refused.
PyLayout ParseLayout(std::string_view layout) {
  PyLayout out;
  size_t i = 0;
  auto is_align = [](char c) { return c == '<' || c == '>' || c == '^' || c == '='; };
  // The second character is looked at first, because a fill may itself be an alignment sign: "><5"
  // fills with '>' and aligns left. In "<5" the second character is '5', so the next branch takes
  // '<' alone.
  if (layout.size() >= 2 && is_align(layout[1])) {
    out.fill_align = std::string(layout.substr(0, 2));
    out.align = layout[1];
    i = 2;
  } else if (!layout.empty() && is_align(layout[0])) {
    out.fill_align = std::string(1, layout[0]);
    out.align = layout[0];
    i = 1;
  }
  if (out.align == '=') throw std::string("'=' alignment is not supported");
  if (i < layout.size() && (layout[i] == '+' || layout[i] == '-' || layout[i] == ' '))
    out.sign = layout[i++];
  if (i < layout.size() && layout[i] == 'z') throw std::string("'z' is not supported");
  if (i < layout.size() && layout[i] == '#') {
    out.alternate = true;
    ++i;
  }
  // Must come before the width: "08" means zero padding to width 8, while in "10" the zero belongs
  // to the width.
  if (i < layout.size() && layout[i] == '0') {
    out.zero = true;
    ++i;
  }
  while (i < layout.size() && std::isdigit(static_cast<unsigned char>(layout[i])))
    out.width += layout[i++];
  if (i < layout.size() && (layout[i] == ',' || layout[i] == '_')) {
    throw std::string("digit grouping '") + layout[i] + "' is not supported";
  }
  if (i < layout.size() && layout[i] == '.') {
    ++i;
    while (i < layout.size() && std::isdigit(static_cast<unsigned char>(layout[i])))
      out.precision += layout[i++];
    if (out.precision.empty()) throw std::string("'.' without a precision");
  }
  if (i < layout.size()) {
    out.type = layout[i++];
    if (kFloatTypes.find(out.type) == std::string_view::npos &&
        kIntTypes.find(out.type) == std::string_view::npos && out.type != 's') {
      throw std::string("format type '") + out.type + "' is not supported";
    }
  }
  // Anything after the type letter ends up here: "5dd" reads width 5 and type 'd', and the second
  // 'd' is left over.
  if (i != layout.size()) throw std::string("malformed format '" + std::string(layout) + "'");
  // Counts digits, not values: widths up to 9999 and precisions up to 999 pass, which bounds how
  // much text one field can ask for.
  if (out.width.size() > 4 || out.precision.size() > 3) {
    throw std::string("width or precision too large in '" + std::string(layout) + "'");
  }
  return out;
}

// Python's numbers align right by default, {fmt}'s too, strings left in both.
PyField Translate(const PyLayout& layout) {
  PyField field;
  field.type = layout.type;
  // The parts are joined in the order {fmt} expects: fill and alignment, sign, '#', '0', width,
  // precision. The type letter is added last.
  std::string common = layout.fill_align;
  if (layout.sign != 0) common += layout.sign;
  if (layout.alternate) common += '#';
  if (layout.zero) common += '0';
  common += layout.width;
  if (!layout.precision.empty()) common += "." + layout.precision;
  // {fmt} has no '%' type, so the number is laid out as 'f' and FormatFloat multiplies by 100 and
  // adds the sign. Six decimals are Python's default and are written out here.
  if (layout.type == '%') {
    field.percent = true;
    field.fmt_layout = common + "f";
    if (layout.precision.empty()) field.fmt_layout = common + ".6f";
  } else {
    field.fmt_layout = common;
    if (layout.type != 0) field.fmt_layout += layout.type;
  }
  if (layout.type == 0) {
    // A float without a type: the shortest text, as Python's repr, then padded.
    std::string pad = layout.fill_align;
    // The padding is applied to finished text, which {fmt} would align left, so '>' has to be
    // explicit: width "8" becomes ">8" and "08" becomes "0>8".
    if (pad.empty() && !layout.width.empty()) pad = layout.zero ? "0>" : ">";
    field.pad_layout = pad + layout.width;
  }
  return field;
}

template <typename T>
std::string RunFmt(const std::string& layout, const T& value) {
  // fmt::runtime is needed because the layout is not known at compile time. A layout that does not
  // suit the value therefore shows up as fmt::format_error when this runs.
  return fmt::format(fmt::runtime("{:" + layout + "}"), value);
}

std::string FormatFloat(const PyField& field, double value) {
  // With ".1%", 0.256 is printed as 25.6 and then gets its '%'.
  if (field.percent) return RunFmt(field.fmt_layout, value * 100) + "%";
  if (field.type != 0) return RunFmt(field.fmt_layout, value);
  // Python's str(float): shortest round trip, ".0" on whole numbers, the
  // precision (if any) as significant digits.
  std::string core;
  if (field.fmt_layout.find('.') != std::string::npos) {
    // Takes the precision out of the layout without sign or width, which are applied further down.
    // With ".3", 2.0 is printed through ".3g" as "2" and becomes "2.0" below.
    const std::string precision = field.fmt_layout.substr(field.fmt_layout.find('.'));
    core = RunFmt(precision + "g", value);
  } else {
    core = fmt::format("{}", value);
  }
  // A point or an exponent already marks the text as a float, and 'n' and 'i' catch "nan" and
  // "inf", which must not get a ".0".
  if (core.find_first_of(".eEni") == std::string::npos) core += ".0";
  const char sign = field.fmt_layout.find('+') != std::string::npos   ? '+'
                    : field.fmt_layout.find(' ') != std::string::npos ? ' '
                                                                      : 0;
  // The number was printed without its sign option, so the plus or space is put in front here,
  // before padding so that it counts towards the width. A negative number has its minus already.
  if (sign != 0 && !core.empty() && core[0] != '-') core.insert(core.begin(), sign);
  if (field.pad_layout.empty()) return core;
  return RunFmt(field.pad_layout, core);
}

std::string FormatField(const PyField& field, const PyValue& value) {
  switch (value.kind) {
    case PyValue::Kind::kFloat:
      // As in Python, a float is not silently cut to an integer for types such as 'd' or 'x'. 's'
      // is refused here as well.
      if (field.type != 0 && kFloatTypes.find(field.type) == std::string_view::npos) {
        throw std::string("format '") + field.type + "' does not take a float";
      }
      return FormatFloat(field, value.number);
    case PyValue::Kind::kInt:
      // Python formats an int with a float type as the float it equals.
      if (field.type != 0 && kFloatTypes.find(field.type) != std::string_view::npos) {
        // A double holds integers exactly up to 2^53, so larger ones may be rounded here.
        return FormatFloat(field, static_cast<double>(value.integer));
      }
      if (field.type == 's') throw std::string("format 's' does not take an int");
      return RunFmt(field.fmt_layout, value.integer);
    case PyValue::Kind::kStr:
      if (field.type != 0 && field.type != 's') {
        throw std::string("format '") + field.type + "' does not take a text";
      }
      // {fmt} reads a precision on text as a maximum length, as Python does: ".3" turns "hello"
      // into "hel".
      return RunFmt(field.fmt_layout, value.text);
  }
  return std::string();
}

// "RANDOM(min, max, count)" into the field; false when `body` is not one.
bool ParseRandom(std::string_view body, PyField& field) {
  constexpr std::string_view kWord = "RANDOM(";
  // Once both tests pass the body has at least eight characters, so the subtraction below can't
  // wrap. From here on a mistake throws instead of returning false, or a mistyped directive would
  // pass for a field name.
  if (body.substr(0, kWord.size()) != kWord || body.back() != ')') return false;
  std::string_view inside = body.substr(kWord.size(), body.size() - kWord.size() - 1);
  std::vector<std::string_view> parts;
  // Splits at commas. For the last part comma is npos, and substr then takes all that remains. A
  // trailing comma leaves an empty part, which fails to parse as a number.
  while (true) {
    const size_t comma = inside.find(',');
    parts.push_back(Strip(inside.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    inside.remove_prefix(comma + 1);
  }
  if (parts.size() != 3) throw std::string("wrong RANDOM directive: RANDOM(min, max, count)");
  std::optional<double> low = PyFloat(parts[0]), high = PyFloat(parts[1]);
  std::optional<int64_t> count = PyInt(parts[2]);
  // min <= max is required by the uniform distribution that FormatPy builds from these. The upper
  // count keeps one field from producing an endless reply.
  if (!low || !high || !count || *count < 1 || *count > 100000 || *low > *high) {
    throw std::string(
        "wrong RANDOM directive: RANDOM(min, max, count) with min <= max, count 1..100000");
  }
  field.random = true;
  field.random_min = *low;
  field.random_max = *high;
  field.random_count = static_cast<int>(*count);
  return true;
}

// The longest run from `at` that a number of `type` could be, or 0.
size_t NumberRun(std::string_view text, size_t at, char type) {
  size_t i = at;
  // Moves i over the characters accepted and returns how many there were. A result of 0 tells the
  // callers below that a required digit is missing.
  auto digits = [&](auto accept) {
    size_t start = i;
    while (i < text.size() && accept(static_cast<unsigned char>(text[i]))) ++i;
    return i - start;
  };
  while (i < text.size() && text[i] == ' ') ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // The length returned counts from at, so leading spaces and the sign are included: " -12" gives
  // 4.
  if (type == 'd') return digits([](unsigned char c) { return std::isdigit(c); }) ? i - at : 0;
  if (type == 'x' || type == 'X')
    return digits([](unsigned char c) { return std::isxdigit(c); }) ? i - at : 0;
  if (type == 'o') return digits([](unsigned char c) { return c >= '0' && c <= '7'; }) ? i - at : 0;
  if (type == 'b') return digits([](unsigned char c) { return c == '0' || c == '1'; }) ? i - at : 0;
  // A decimal number: digits, an optional fraction, an optional exponent.
  size_t whole = digits([](unsigned char c) { return std::isdigit(c); });
  size_t fraction = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction = digits([](unsigned char c) { return std::isdigit(c); });
    // "5." and ".5" both count as numbers, a lone "." does not.
    if (whole == 0 && fraction == 0) return 0;
  } else if (whole == 0) {
    return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // Remembers where the 'e' stood. Without digits after it, i goes back there, so "5e" is a run
    // of 1 and the 'e' counts as following text.
    size_t mark = i++;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits([](unsigned char c) { return std::isdigit(c); }) == 0) i = mark;
  }
  if (type == '%' && i < text.size() && text[i] == '%') ++i;
  return i - at;
}

}  // namespace

// Replaces each BYTES(...) by the bytes its hex digits spell: "BYTES(41 42)" becomes "AB". One
// that can't be read, with an odd digit count, other characters or nothing inside, is copied as it
// stands.
std::string ExpandBytes(std::string_view text) {
  constexpr std::string_view kWord = "BYTES(";
  std::string out;
  size_t at = 0;
  while (true) {
    const size_t start = text.find(kWord, at);
    if (start == std::string_view::npos) break;
    const size_t close = text.find(')', start + kWord.size());
    // Without a closing parenthesis the rest of the text is literal, and the append after the loop
    // copies it.
    if (close == std::string_view::npos) break;
    std::string hex;
    bool ok = true;
    for (char c : text.substr(start + kWord.size(), close - start - kWord.size())) {
      if (IsSpace(c)) continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) ok = false;
      hex += c;
    }
    out.append(text.substr(at, start - at));
    if (!ok || hex.empty() || hex.size() % 2 != 0) {
      out.append(text.substr(start, close + 1 - start));
    } else {
      for (size_t i = 0; i < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      }
    }
    // Continues behind the parenthesis in the source text, so bytes just produced are not searched
    // for another directive.
    at = close + 1;
  }
  out.append(text.substr(at));
  return out;
}

PyFormat CompilePyFormat(std::string_view text, bool raw_bytes) {
  PyFormat format;
  format.text = std::string(text);
  std::string literal;
  auto close_literal = [&] {
    // Pushed even when empty, which keeps one literal before each field and one after the last.
    // "{}{}" gives three empty literals. BYTES is expanded per literal, so a directive can't
    // stretch across a field.
    format.literals.push_back(raw_bytes ? ExpandBytes(literal) : literal);
    literal.clear();
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '}') {
      // A doubled brace stands for one brace, and the extra ++i skips its second half.
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal += '}';
        ++i;
        continue;
      }
      throw std::string("a single '}' in '" + format.text + "' (write '}}')");
    }
    if (c != '{') {
      literal += c;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '{') {
      literal += '{';
      ++i;
      continue;
    }
    // A field: up to the matching '}' (RANDOM's parentheses hold none).
    const size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) throw std::string("unclosed '{' in '" + format.text + "'");
    std::string_view body = text.substr(i + 1, close - i - 1);
    std::string_view layout;
    std::string_view name = body;
    const size_t paren = body.find(')');
    // The search starts at the closing parenthesis if there is one, so the layout's colon is
    // looked for after RANDOM's arguments: "RANDOM(1, 2, 3):.2f" splits into the directive and
    // ".2f".
    const size_t colon = body.find(':', paren == std::string_view::npos ? 0 : paren);
    if (colon != std::string_view::npos) {
      name = body.substr(0, colon);
      layout = body.substr(colon + 1);
    }
    if (name.find('!') != std::string_view::npos) {
      throw std::string("conversions such as '!r' are not supported in '" + format.text + "'");
    }
    // The field was cut at the first '}', so a nested "{:{w}}" arrives as the layout "{w", and its
    // brace gives it away.
    if (layout.find('{') != std::string_view::npos) {
      throw std::string("nested fields are not supported in '" + format.text + "'");
    }
    PyField field;
    try {
      // Must run before ParseRandom, which adds to this field. The assignment replaces the whole
      // object and would wipe the random settings if it came later.
      field = Translate(ParseLayout(layout));
    } catch (const std::string& why) {
      // ParseLayout knows just the layout, so the complete format text is put in front of its
      // message.
      throw "'" + format.text + "': " + why;
    }
    if (!name.empty() && !ParseRandom(name, field)) {
      // "{0}" means the same as "{}", the one value passed in, and is stored without a name. Other
      // names are kept, and FormatPy throws when it meets one.
      if (name != "0") field.name = std::string(name);
    }
    close_literal();
    format.fields.push_back(std::move(field));
    i = close;
  }
  // The text behind the last field, or the whole text if there were no fields.
  close_literal();
  return format;
}

size_t ValueFieldCount(const PyFormat& format) {
  size_t count = 0;
  // Adds 1 for each field that takes the caller's value. Random fields make their own and named
  // ones have none.
  for (const PyField& field : format.fields) count += !field.random && field.name.empty();
  return count;
}

// Expects a format from CompilePyFormat, since literals[0] and literals[i + 1] are read unchecked.
// Without a generator each random number is its minimum, so the output is repeatable: "{RANDOM(1,
// 2, 3)}" gives "1.0,1.0,1.0".
std::string FormatPy(const PyFormat& format, const PyValue& value, std::mt19937_64* random) {
  std::string out = format.literals[0];
  for (size_t i = 0; i < format.fields.size(); ++i) {
    const PyField& field = format.fields[i];
    if (field.random) {
      std::uniform_real_distribution<double> uniform(field.random_min, field.random_max);
      PyValue number;
      // Random numbers are floats, so an integer type such as 'd' on a RANDOM field throws in
      // FormatField.
      number.kind = PyValue::Kind::kFloat;
      for (int n = 0; n < field.random_count; ++n) {
        if (n > 0) out += ',';
        number.number = random != nullptr ? uniform(*random) : field.random_min;
        out += FormatField(field, number);
      }
    } else if (!field.name.empty()) {
      throw "no value for field '{" + field.name + "}'";
    } else {
      try {
        out += FormatField(field, value);
      } catch (const fmt::format_error& e) {
        // Turned into a std::string, the type the other errors here are thrown as.
        throw std::string(e.what());
      }
    }
    out += format.literals[i + 1];
  }
  return out;
}

// The reverse of FormatPy for a format with a single field: with "VOLT {:f}" the message "VOLT
// 1.5" yields "1.5". The value comes back as text, not converted. Width, precision and sign of the
// layout are not compared.
std::optional<std::string> MatchPy(const PyFormat& format, std::string_view message) {
  if (format.fields.size() != 1 || format.literals.size() != 2) return std::nullopt;
  const std::string& before = format.literals[0];
  const std::string& after = format.literals[1];
  // The extra 1 demands a value of at least one character. The test also keeps the two literals
  // from overlapping in a short message and the lengths below from wrapping.
  if (message.size() < before.size() + after.size() + 1) return std::nullopt;
  if (message.substr(0, before.size()) != before) return std::nullopt;
  if (message.substr(message.size() - after.size()) != after) return std::nullopt;
  std::string_view value =
      message.substr(before.size(), message.size() - before.size() - after.size());
  const char type = format.fields[0].type;
  if (type == 0 || type == 's' || type == 'c') return std::string(value);
  // The number has to fill the whole gap: for type 'f', "1.5x" has a run of 3 in 4 characters and
  // is no match.
  if (NumberRun(value, 0, type) != value.size()) return std::nullopt;
  return std::string(value);
}

// Reads a whole text as a float. Surrounding blanks are allowed, anything else left over gives
// nullopt. A value too large for a double is not refused: "1e999" comes back as infinity.
std::optional<double> PyFloat(std::string_view text) {
  text = Strip(text);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string copy(text);
  for (char& c : copy) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // strtod accepts more than Python does, for example hexadecimal "0x10", so other characters are
  // refused beforehand unless the text is one of the three special words. The sign is taken off
  // for that comparison, and "-inf" passes.
  if (copy.find_first_not_of("0123456789+-.e_") != std::string::npos) {
    const std::string bare = copy[0] == '+' || copy[0] == '-' ? copy.substr(1) : copy;
    if (bare != "inf" && bare != "infinity" && bare != "nan") return std::nullopt;
  }
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(copy.c_str(), &end);
  // strtod stops at the first character it can't use. For "1e" that is the 'e', short of the end,
  // so the text is refused.
  if (end != copy.c_str() + copy.size()) return std::nullopt;
  return value;
}

std::optional<int64_t> PyInt(std::string_view text) {
  text = Strip(text);
  // Twenty characters are enough for the smallest 64-bit integer, a minus and nineteen digits.
  if (text.empty() || text.size() > 20) return std::nullopt;
  size_t i = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (i == text.size()) return std::nullopt;
  // Checking each character first means strtoll can't stop early, so its end pointer isn't needed.
  for (size_t j = i; j < text.size(); ++j) {
    if (!std::isdigit(static_cast<unsigned char>(text[j]))) return std::nullopt;
  }
  std::string copy(text);
  errno = 0;
  const long long value = std::strtoll(copy.c_str(), nullptr, 10);
  // Nineteen digits can still be too many: 9223372036854775808 is one above the maximum and is
  // refused here instead of being clamped.
  if (errno == ERANGE) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace instsim

// Python's format strings as pyvisa-sim's device files use them, in both
// directions: a reply template ("{:+.8E}", "{RANDOM(0, 10, 1):.2f}") made
// into text through the {fmt} library, and a setter template
// ("!FREQ {:.2f}") matched against a received message to take the value
// back out. Python's format layouts (what follows a field's ':') are translated to
// {fmt}'s once,
// when the template is compiled; what {fmt} cannot carry is refused then.
//
// A PyFormat is a plain immutable value; Format and Match are thread-safe
// (Format's random numbers come from the generator the caller passes).
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace instsim {

// A property's value in pyvisa-sim's types.
struct PyValue {
  enum class Kind { kFloat, kInt, kStr } kind = Kind::kStr;
  double number = 0;    // kFloat
  int64_t integer = 0;  // kInt
  std::string text;     // kStr
};

// One replacement field "{...}" of a template.
struct PyField {
  std::string name;        // "" for the value ("{}", "{0}", "{:.2f}"); else as written ("ch_id")
  std::string fmt_layout;  // the {fmt} layout the Python one became
  char type = 0;           // the Python presentation type letter, 0 when none
  bool percent = false;    // Python's '%': the value times 100, fixed point, then '%'
  // Python's float without a type prints at least one decimal ("100.0"):
  // `pad_layout` is then applied to that text.
  std::string pad_layout;
  bool random = false;  // RANDOM(min, max, count): `count` random floats joined by ','
  double random_min = 0, random_max = 0;
  int random_count = 0;
};

struct PyFormat {
  std::string text;                   // as written
  std::vector<std::string> literals;  // literals.size() == fields.size() + 1, "{{" undone
  std::vector<PyField> fields;
};

// Compiles `text`. Throws std::string (one line, no position) for a
// malformed template or a layout that cannot be carried (grouping
// ',' '_', '=' alignment, 'n', conversions "!r"). `raw_bytes`: BYTES(..)
// in the literal parts become their bytes.
PyFormat CompilePyFormat(std::string_view text, bool raw_bytes = true);

// `format` with every value field given `value` and every RANDOM field its
// numbers. Throws std::string when the value's type does not take the
// field's layout (Python's "{:d}" of a float).
std::string FormatPy(const PyFormat& format, const PyValue& value, std::mt19937_64* random);

// Matches a whole message against a setter template of exactly one value
// field, answering the text the field took: a field of type d takes an
// integer, e f g E F G % a decimal number, x X o b digits of their base,
// s and none any text of at least one character.
std::optional<std::string> MatchPy(const PyFormat& format, std::string_view message);

// The number of value fields (those without a name and not RANDOM).
size_t ValueFieldCount(const PyFormat& format);

// Text as Python reads it: float("1e3") and int("+5") (blanks around
// allowed; int takes no decimals).
std::optional<double> PyFloat(std::string_view text);
std::optional<int64_t> PyInt(std::string_view text);

// BYTES(hex) replaced by its bytes ("abBYTES(cd)ef" -> "ab\xcd" "ef");
// "BYTES()" and a malformed one stay as text.
std::string ExpandBytes(std::string_view text);

}  // namespace instsim

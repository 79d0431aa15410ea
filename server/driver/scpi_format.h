// Command templates: the text of a write or query with placeholders such as
// "FREQ {freq}" or "VOLT {vpp:%.3f}", split once at import and filled for
// each call.
//
// Placeholder grammar: "{" name [":" format] "}"; "{{" and "}}" stand for
// literal braces. Formats by argument type:
//   Double, Complex, Double[]: a printf conversion of f, e, E, g or G with
//     optional flags (-+ 0#), width and precision, e.g. "%.6e"; default: the
//     shortest text that reads back as the same number.
//   Int32, Byte, Int32[], Byte[]: d, x, X or o likewise; default decimal.
//   Bool: "TRUEWORD|FALSEWORD", e.g. "ON|OFF"; default "1|0".
//   String: "q" sends the text in double quotes (inner quotes doubled);
//     default: as it is, refused when it holds ";", a quote or a control
//     character (free text must not add commands of its own).
// Complex values are sent as "re,im"; arrays as their elements joined by ","
// or, in block form, as one IEEE 488.2 definite-length block.
// An argument's map, valid set and range (driver_model.h) apply here, so a
// refused value never reaches the instrument.
#pragma once

#include <string>
#include <vector>

#include "HalvoValue.h"
#include "server/driver/driver_model.h"

namespace halvod {
namespace driver {

// Splits `text` against the method's arguments. Throws std::string (the
// reason alone): unbalanced braces, a placeholder naming no argument, a
// format that does not suit the argument's type.
CommandTemplate ParseCommandTemplate(const std::string& text, const std::vector<ArgDef>& args);

// The command for one call. `values[i]` holds argument i's values (a scalar
// argument exactly one). Throws std::string "argument NAME: why" when a
// value cannot stand for its type, is not one of its enumerated words or
// mapped values, is outside its range or valid set (unless clamped), or a
// free text holds ";", a quote or a control character.
std::string FormatCommand(const CommandTemplate& t, const std::vector<ArgDef>& args,
                          const std::vector<const std::vector<halvo::Value>*>& values);

// The shortest decimal text that reads back as `d` ("1000", "0.125",
// "-3.5e-06").
std::string ShortestReal(double d);

}  // namespace driver
}  // namespace halvod

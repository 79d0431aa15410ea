// Conversions of the values a client sends into the C fields of a native
// method's parameter, and the type words the catalog shows for them. Inputs
// are coerced between numeric tags when no information is lost; anything
// else is refused with a one-line std::string saying why (the caller adds
// which method and argument).
#pragma once

#include <cstdint>
#include <string>

#include "HalvoValue.h"
#include "server/native/native_abi.h"

namespace halvod {
namespace native {

// "Double", "Int32", "Complex", "Bool", "Byte", "String"; "" for anything else.
const char* TypeWord(int type);
// TypeWord plus "[]" for arrays, e.g. "Double[]".
std::string TypeName(int type, bool is_array);

// Each throws std::string when `v` cannot stand for the target type.
// Double: numeric tags, bools (0/1) and numeric texts; not complex values.
double ToDouble(const halvo::Value& v);
// Int32: whole numbers in range, from any numeric tag or text.
int32_t ToInt32(const halvo::Value& v);
// Byte: whole numbers 0..255.
uint8_t ToByte(const halvo::Value& v);
// Bool: bools, numbers (nonzero is true), texts "true"/"false" (any case), "1"/"0".
bool ToBool(const halvo::Value& v);
// Complex: complex values, real numbers (imaginary part 0), numeric texts.
halvo_complex ToComplex(const halvo::Value& v);
// String: texts as they are; other values in their usual text form
// (shortest round-trip number, "True"/"False", "(re, im)").
std::string ToText(const halvo::Value& v);
// ToText for a library's input text, which it gets as a C string: a text
// holding a zero byte is refused, so that `text_len` always equals strlen.
std::string ToCText(const halvo::Value& v);

}  // namespace native
}  // namespace halvod

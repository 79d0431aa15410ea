// The element type ("row") an array argument or result takes, read from its
// type name, and the native element type a native library's array result of
// that row delivers. Pure functions; thread-safe.
#pragma once

#include <string>

#include "HalvoValue.h"
#include "ksinst/detail/text_reading.h"

namespace ksinst {
namespace detail {

enum class ArrayRow { kNone, kDouble, kInt32, kComplex, kBool, kByte };

// The first type word found decides, in this order.
inline ArrayRow ArrayRowOf(const std::string& typeName) {
  if (ContainsWord(typeName, "Double")) return ArrayRow::kDouble;
  if (ContainsWord(typeName, "Int32")) return ArrayRow::kInt32;
  if (ContainsWord(typeName, "Complex")) return ArrayRow::kComplex;
  if (ContainsWord(typeName, "Bool")) return ArrayRow::kBool;
  if (ContainsWord(typeName, "Byte")) return ArrayRow::kByte;
  return ArrayRow::kNone;
}

// The fault of a native array result whose element type is not its row's,
// the same for every conversion that meets it.
constexpr char kWrongNativeType[] =
    "CM Error: Native element type of the result does not match its array type";

// Truth values travel as the texts "True"/"False".
inline halvo::NativeType NativeTypeOf(ArrayRow row) {
  switch (row) {
    case ArrayRow::kDouble:
      return halvo::NativeType::kDouble;
    case ArrayRow::kInt32:
      return halvo::NativeType::kInt32;
    case ArrayRow::kComplex:
      return halvo::NativeType::kComplex;
    case ArrayRow::kBool:
      return halvo::NativeType::kText;
    case ArrayRow::kByte:
      return halvo::NativeType::kByte;
    case ArrayRow::kNone:
      break;
  }
  return halvo::NativeType::kNone;
}

}  // namespace detail
}  // namespace ksinst

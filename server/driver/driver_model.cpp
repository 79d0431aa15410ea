// Names of the model's value and block element types.
#include "server/driver/driver_model.h"

namespace halvod {
namespace driver {

namespace {

struct TypeWord {
  ValueType type;
  const char* name;
};

// Read in both directions, by TypeName and ParseTypeName, so one row keeps the two in step. A new
// ValueType needs a row here, or TypeName gives "" and no text parses to it.
constexpr TypeWord kTypes[] = {
    {ValueType::kDouble, "Double"},
    {ValueType::kInt32, "Int32"},
    {ValueType::kBool, "Bool"},
    {ValueType::kByte, "Byte"},
    {ValueType::kComplex, "Complex"},
    {ValueType::kString, "String"},
    {ValueType::kDoubleArray, "Double[]"},
    {ValueType::kInt32Array, "Int32[]"},
    {ValueType::kByteArray, "Byte[]"},
};

struct ElementWord {
  BlockElement element;
  const char* name;
  // Bytes one element takes in a block, so three int16 values fill 6.
  size_t size;
};

constexpr ElementWord kElements[] = {
    {BlockElement::kInt8, "int8", 1},       {BlockElement::kUInt8, "uint8", 1},
    {BlockElement::kInt16, "int16", 2},     {BlockElement::kInt32, "int32", 4},
    {BlockElement::kFloat32, "float32", 4}, {BlockElement::kFloat64, "float64", 8},
};

}  // namespace

const char* TypeName(ValueType t) {
  for (const TypeWord& w : kTypes) {
    if (w.type == t) return w.name;
  }
  return "";
}

bool ParseTypeName(const std::string& name, ValueType* out) {
  for (const TypeWord& w : kTypes) {
    if (name == w.name) {
      *out = w.type;
      return true;
    }
  }
  // `*out` is written only on a match, so after false it still holds what the caller put there.
  return false;
}

// A new array type must be added both here and in ElementType, whose default would otherwise
// return the array type itself as its own element.
bool IsArray(ValueType t) {
  return t == ValueType::kDoubleArray || t == ValueType::kInt32Array || t == ValueType::kByteArray;
}

ValueType ElementType(ValueType t) {
  switch (t) {
    case ValueType::kDoubleArray:
      return ValueType::kDouble;
    case ValueType::kInt32Array:
      return ValueType::kInt32;
    case ValueType::kByteArray:
      return ValueType::kByte;
    default:
      return t;
  }
}

size_t ElementSize(BlockElement e) {
  for (const ElementWord& w : kElements) {
    if (w.element == e) return w.size;
  }
  // Reached only by a value with no row in kElements; check for 0 before dividing a byte count by
  // the size.
  return 0;
}

const char* BlockElementName(BlockElement e) {
  for (const ElementWord& w : kElements) {
    if (w.element == e) return w.name;
  }
  return "";
}

bool ParseBlockElement(const std::string& name, BlockElement* out) {
  for (const ElementWord& w : kElements) {
    // The comparison is exact, so "int16" matches but "Int16" does not.
    if (name == w.name) {
      *out = w.element;
      return true;
    }
  }
  return false;
}

}  // namespace driver
}  // namespace halvod

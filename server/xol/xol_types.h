// The two type vocabularies a ".xol" binding joins: the C types of a
// function's parameters ("double", "const int32*", "handle", ...) and the
// value types of the method the client sees ("Double", "Int32[]", ...).
// Pure functions over plain values; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <ffi.h>

namespace halvod {
namespace xol {

// A C scalar, or what a pointer points at.
enum class CBase : uint8_t {
  kVoid,
  kDouble,
  kFloat,
  kInt8,
  kInt16,
  kInt32,
  kInt64,
  kUInt8,
  kUInt16,
  kUInt32,
  kUInt64,
  kBool,
  kChar,    // only behind a pointer: "const char*" (text in), "char*" (text buffer)
  kHandle,  // the opaque object pointer of an object type
};

struct CType {
  CBase base = CBase::kVoid;
  bool pointer = false;
  bool is_const = false;  // "const T*"

  bool IsNumber() const {
    return !pointer && base != CBase::kVoid && base != CBase::kChar && base != CBase::kHandle;
  }
};

// Parses a C type word: "double", "float", "int8".."int64", "uint8".."uint64",
// "bool", "size_t", "void", "handle", optionally "const" before and one "*"
// after ("const double *" too). False for anything else.
bool ParseCType(const std::string& text, CType* out);
// The C type as the file would spell it, for messages.
std::string CTypeText(const CType& t);
// Bytes of one C scalar of `base` (0 for void).
size_t CSize(CBase base);
bool IsInteger(CBase base);
bool IsFloating(CBase base);
// The libffi type of a parameter or return value of type `t`.
ffi_type* FfiType(const CType& t);

// The value types of method arguments and results.
enum class VBase : uint8_t { kDouble, kInt32, kBool, kByte, kString };

struct VType {
  VBase base = VBase::kDouble;
  bool is_array = false;
};

// Parses "Double", "Int32", "Bool", "Byte", "String", "Double[]",
// "Int32[]", "Byte[]". False for anything else.
bool ParseVType(const std::string& text, VType* out);
// The catalog's type name, e.g. "Double[]".
std::string VTypeName(const VType& t);
// Whether a C scalar (or pointee) of `c` can carry a value of `v` both ways.
bool Compatible(CBase c, VBase v);

}  // namespace xol
}  // namespace halvod

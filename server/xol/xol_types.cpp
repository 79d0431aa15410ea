/*
 * Turns the type words of a binding into small value structs and back, and answers what later
 * steps ask of them: size, number class, libffi type and whether two types can be joined.
 * ParseCType and BaseText share one word table, so a C base is added there once; CSize, IsInteger
 * and FfiType have their own switches and need the new base too. The value types are spelled
 * twice, in ParseVType's table and in VTypeName's switch, and the two must agree. Both parsers
 * write *out on success alone, so a caller's value survives a refused text.
 */
#include "server/xol/xol_types.h"

#include <cctype>

namespace halvod {
namespace xol {

namespace {

struct BaseWord {
  const char* word;
  CBase base;
};

// size_t has no base of its own: it takes the unsigned base of the host's width, so sizes and
// libffi types need no extra case.
constexpr CBase kSizeT = sizeof(size_t) == 8 ? CBase::kUInt64 : CBase::kUInt32;

// Order matters for BaseText, which takes the first word with a matching base. "size_t" shares its
// base with "uint64" (or "uint32") and stands after it, so a parsed "size_t" is printed as
// "uint64" on a 64-bit host.
const BaseWord kBaseWords[] = {
    {"void", CBase::kVoid},     {"double", CBase::kDouble}, {"float", CBase::kFloat},
    {"int8", CBase::kInt8},     {"int16", CBase::kInt16},   {"int32", CBase::kInt32},
    {"int64", CBase::kInt64},   {"uint8", CBase::kUInt8},   {"uint16", CBase::kUInt16},
    {"uint32", CBase::kUInt32}, {"uint64", CBase::kUInt64}, {"bool", CBase::kBool},
    {"char", CBase::kChar},     {"handle", CBase::kHandle}, {"size_t", kSizeT},
};

const char* BaseText(CBase base) {
  for (const BaseWord& w : kBaseWords) {
    if (w.base == base) return w.word;
  }
  return "?";
}

}  // namespace

bool ParseCType(const std::string& text, CType* out) {
  // Words and stars, blanks anywhere between them.
  std::string words;
  int stars = 0;
  for (char c : text) {
    if (c == '*') {
      ++stars;
      // The star leaves a blank behind and is trimmed off with the others, so "double*", "double
      // *" and " double * " end as the same core "double".
      words += ' ';
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      words += ' ';
    } else if (stars > 0) {
      return false;  // something after the star
    } else {
      words += c;
    }
  }
  // A second star passes the loop, since stars and blanks may follow a star; "double**" and
  // "double* *" are refused here.
  if (stars > 1) return false;
  size_t b = words.find_first_not_of(' ');
  // Nothing but blanks and stars: "", "  " and "*" end here, before substr would get npos as its
  // start.
  if (b == std::string::npos) return false;
  size_t e = words.find_last_not_of(' ');
  std::string core = words.substr(b, e - b + 1);
  CType t;
  t.pointer = stars == 1;
  // The blank belongs to the match, so "constdouble" stays one unknown word. As the core is
  // trimmed, a match means that a word follows, and the search from position 6 finds it even after
  // several blanks.
  if (core.compare(0, 6, "const ") == 0) {
    t.is_const = true;
    core = core.substr(core.find_first_not_of(' ', 6));
  }
  if (t.is_const && !t.pointer) return false;  // "const double" says nothing more
  bool known = false;
  for (const BaseWord& w : kBaseWords) {
    if (core == w.word) {
      t.base = w.base;
      known = true;
      break;
    }
  }
  if (!known) return false;
  // A handle is itself a pointer, so "handle*" would be a pointer to a pointer; "void*" gives no
  // element size. Both are refused, with or without const.
  if (t.pointer && (t.base == CBase::kVoid || t.base == CBase::kHandle)) return false;
  // A char is accepted behind a pointer only, as text; one-byte numbers are written "int8" or
  // "uint8".
  if (!t.pointer && t.base == CBase::kChar) return false;
  *out = t;
  return true;
}

std::string CTypeText(const CType& t) {
  std::string s = t.is_const ? "const " : "";
  s += BaseText(t.base);
  if (t.pointer) s += "*";
  return s;
}

size_t CSize(CBase base) {
  switch (base) {
    case CBase::kDouble:
    case CBase::kInt64:
    case CBase::kUInt64:
      return 8;
    case CBase::kFloat:
    case CBase::kInt32:
    case CBase::kUInt32:
      return 4;
    case CBase::kInt16:
    case CBase::kUInt16:
      return 2;
    case CBase::kInt8:
    case CBase::kUInt8:
    case CBase::kChar:
      return 1;
    case CBase::kBool:
      return sizeof(bool);
    case CBase::kHandle:
      return sizeof(void*);
    case CBase::kVoid:
      break;
  }
  return 0;
}

// Bool and char do not count as integers although they have a size, so Compatible has to name them
// itself.
bool IsInteger(CBase base) {
  switch (base) {
    case CBase::kInt8:
    case CBase::kInt16:
    case CBase::kInt32:
    case CBase::kInt64:
    case CBase::kUInt8:
    case CBase::kUInt16:
    case CBase::kUInt32:
    case CBase::kUInt64:
      return true;
    default:
      return false;
  }
}

bool IsFloating(CBase base) { return base == CBase::kDouble || base == CBase::kFloat; }

ffi_type* FfiType(const CType& t) {
  // The pointer test comes first because base then describes the pointee: "const int32*" must
  // travel as a pointer, not as a 32-bit integer.
  if (t.pointer) return &ffi_type_pointer;
  switch (t.base) {
    case CBase::kVoid:
      return &ffi_type_void;
    case CBase::kDouble:
      return &ffi_type_double;
    case CBase::kFloat:
      return &ffi_type_float;
    case CBase::kInt8:
      return &ffi_type_sint8;
    case CBase::kInt16:
      return &ffi_type_sint16;
    case CBase::kInt32:
      return &ffi_type_sint32;
    case CBase::kInt64:
      return &ffi_type_sint64;
    case CBase::kUInt8:
      return &ffi_type_uint8;
    case CBase::kUInt16:
      return &ffi_type_uint16;
    case CBase::kUInt32:
      return &ffi_type_uint32;
    case CBase::kUInt64:
      return &ffi_type_uint64;
    case CBase::kBool:
      static_assert(sizeof(bool) == 1, "C bool travels as one unsigned byte");
      return &ffi_type_uint8;
    case CBase::kChar:
    case CBase::kHandle:
      return &ffi_type_pointer;
  }
  return &ffi_type_void;
}

bool ParseVType(const std::string& text, VType* out) {
  static const struct {
    const char* name;
    VBase base;
    bool array;
  } kNames[] = {
      {"Double", VBase::kDouble, false}, {"Int32", VBase::kInt32, false},
      {"Bool", VBase::kBool, false},     {"Byte", VBase::kByte, false},
      {"String", VBase::kString, false}, {"Double[]", VBase::kDouble, true},
      {"Int32[]", VBase::kInt32, true},  {"Byte[]", VBase::kByte, true},
  };
  // Names match exactly, case and blanks included: "double" and "Double []" are both refused.
  for (const auto& n : kNames) {
    if (text == n.name) {
      *out = VType{n.base, n.array};
      return true;
    }
  }
  return false;
}

std::string VTypeName(const VType& t) {
  const char* word = "";
  switch (t.base) {
    case VBase::kDouble:
      word = "Double";
      break;
    case VBase::kInt32:
      word = "Int32";
      break;
    case VBase::kBool:
      word = "Bool";
      break;
    case VBase::kByte:
      word = "Byte";
      break;
    case VBase::kString:
      word = "String";
      break;
  }
  return std::string(word) + (t.is_array ? "[]" : "");
}

// Looks at the element types alone, so the caller has to match pointers with arrays. A C bool
// joins Bool but not Int32 or Byte, a C integer joins any value type but String, and a floating C
// type joins Double and Int32.
bool Compatible(CBase c, VBase v) {
  switch (v) {
    case VBase::kString:
      return c == CBase::kChar;
    case VBase::kDouble:
    case VBase::kInt32:
      return IsInteger(c) || IsFloating(c);
    case VBase::kByte:
      return IsInteger(c);
    case VBase::kBool:
      return IsInteger(c) || c == CBase::kBool;
  }
  return false;
}

}  // namespace xol
}  // namespace halvod

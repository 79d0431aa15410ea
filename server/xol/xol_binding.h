// The checked content of one ".xol" file: which C library, and for every
// method how its arguments feed the C function's parameters and how its
// results are filled. Produced by ReadXolFile (xol_reader.h), which has
// refused anything inconsistent; consumed by the host (xol_library.cpp),
// which only has to look up symbols. Plain values.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/xol/xol_expr.h"
#include "server/xol/xol_types.h"

namespace halvod {
namespace xol {

// Most parameters of one C function; the call keeps its scratch on the stack.
constexpr size_t kMaxParams = 32;

// What the call does with one C parameter.
enum class ParamRole : uint8_t {
  kScalarIn,     // T, from a scalar argument
  kScalarRef,    // const T* / T* to a copy of a scalar argument (writes ignored)
  kScalarOut,    // T*, filled into a scalar result
  kScalarInOut,  // T*, from a scalar argument, then into a result
  kArrayIn,      // const T* to the elements of an array argument
  kArrayOut,     // T* to `length` zeroed elements, then into an array result
  kArrayInOut,   // T* to a copy of an array argument, then into an array result
  kTextIn,       // const char*, from a String argument
  kTextOut,      // char* to a zeroed buffer of `length` bytes, then into a String result
  kComputed,     // T, the value of `value`
  kHandle,       // the instance's object pointer
};

struct Param {
  ParamRole role = ParamRole::kScalarIn;
  CType c;
  int line = 0;
  long argument = -1;  // index among the method's arguments, or -1
  long result = -1;    // index among the method's results, or -1
  bool has_length = false;
  Expr length;  // kArrayIn (elements required), kArrayOut, kTextOut (its size)
  // kArrayOut, kTextOut with `length: out(NAME)`: the result NAME, filled by
  // an in-out integer parameter whose argument gives the buffer's size
  // (`length` reads it) and whose value after the call says how much of the
  // buffer the function filled. -1: the whole buffer is the result.
  long used_result = -1;
  Expr value;             // kComputed, whole-number
  bool floating = false;  // kComputed: a floating constant in `number`
  double number = 0;
};

struct Slot {
  std::string name;
  VType type;
  std::string unit;  // what the value is measured in ("V"); empty: not given
  int line = 0;
};

struct Return {
  CType c;  // base kVoid: none
  long result = -1;
  bool has_success = false;  // a status return: anything but `success` is a failure
  int64_t success = 0;
  int line = 0;
};

struct Method {
  std::string name;
  std::string symbol;
  // Where the first method of the same name and argument count in the type
  // is (0: this is the first): callers select between them by occurrence.
  int same_as_line = 0;
  int line = 0;
  int symbol_line = 0;
  std::vector<Slot> arguments;
  std::vector<Slot> results;
  std::vector<Param> params;
  Return ret;
};

struct Type {
  std::string name;
  int line = 0;
  // Object types only: `constructor` returns the handle, `destructor` takes it.
  std::string constructor;
  int constructor_line = 0;
  std::vector<Param> constructor_params;  // kComputed only
  std::string destructor;
  int destructor_line = 0;
  std::vector<Method> methods;

  bool IsObject() const { return !constructor.empty(); }
};

struct Binding {
  std::string file;  // as given to the reader, for messages
  // What is allowed but likely a mistake, each "file:line: note"; the file
  // imports all the same.
  std::vector<std::string> notes;
  // What to open: a canonical file inside the roots, or an allowed soname.
  std::string library;
  bool system_library = false;
  int library_line = 0;
  std::vector<Type> types;
};

}  // namespace xol
}  // namespace halvod

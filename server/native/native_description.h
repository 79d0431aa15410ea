// What a native library says about itself (include/halvo_native.h): its
// types, their methods and each method's parameters, read once at load and
// checked for consistency, with the catalog entry the server lists for each
// method. Immutable once read; the pointers into the library's description
// stay valid while the library is loaded.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "halvo/wire/catalog.h"
#include "server/native/native_abi.h"

namespace halvod {
namespace native {

struct ParamInfo {
  std::string name;
  int type = HALVO_NONE;
  bool is_array = false;
  int direction = HALVO_IN;
  const halvo_param* decl = nullptr;

  bool IsInput() const { return direction == HALVO_IN || direction == HALVO_INOUT; }
  bool IsOutput() const { return direction == HALVO_OUT || direction == HALVO_INOUT; }
};

struct MethodInfo {
  std::string name;
  halvo_method_fn fn = nullptr;
  std::vector<ParamInfo> params;
  bool has_ret = false;
  ParamInfo ret;                  // direction HALVO_OUT when has_ret
  std::vector<size_t> arg_param;  // argument position -> parameter index
  halvo::MethodSpec entry;
};

struct TypeInfo {
  std::string name;
  int (*create)(halvo_call*) = nullptr;
  void (*destroy)(void*) = nullptr;
  std::vector<MethodInfo> methods;
};

// Reads and checks `lib`'s description. Throws std::string saying what is
// inconsistent (e.g. "type Dsp method 2 (Fir): two parameters named x").
std::vector<TypeInfo> ReadDescription(const halvo_library* lib);

}  // namespace native
}  // namespace halvod

/*
 * Turns the C description a library hands over into TypeInfo records and checks it on the way.
 * ReadDescription compares the interface version, then works down through ReadMethod to ReadParam,
 * and each level extends the place text that starts an error. Counts and array pointers are tested
 * before the arrays are walked. The first inconsistency throws, so a caller gets either the whole
 * description or nothing. ReadMethod also derives the catalog entry from the parameters it has
 * just checked.
 */
#include "server/native/native_description.h"

#include <cstring>
#include <set>

#include "server/native/native_coerce.h"

namespace halvod {
namespace native {

namespace {

// Bounds on what a description may declare; far above any real library.
constexpr size_t kMaxTypes = 1024;
constexpr size_t kMaxMethods = 4096;
constexpr size_t kMaxParams = 256;
constexpr size_t kMaxNameLength = 256;

// Reads a text the library promised; refuses null, empty and overlong names.
std::string Name(const char* text, const std::string& where) {
  if (text == nullptr || text[0] == '\0') throw where + ": missing name";
  // Reads at most 257 bytes, just enough to tell a name of 256, which is accepted, from a longer
  // one. A text without a terminating zero is therefore not followed further.
  size_t len = strnlen(text, kMaxNameLength + 1);
  if (len > kMaxNameLength) throw where + ": name longer than " + std::to_string(kMaxNameLength);
  return std::string(text, len);
}

ParamInfo ReadParam(const halvo_param& p, const std::string& where, bool is_ret) {
  ParamInfo info;
  info.decl = &p;
  info.type = p.type;
  info.is_array = p.is_array != 0;
  if (p.is_array != 0 && p.is_array != 1) throw where + ": is_array must be 0 or 1";
  // The name and direction of a return value are set here and not read from the library.
  // HALVO_NONE is accepted and means that the method returns nothing, whereas a parameter's type
  // must start at HALVO_DOUBLE.
  if (is_ret) {
    info.name = "return";
    info.direction = HALVO_OUT;
    if (p.type < HALVO_NONE || p.type > HALVO_STRING) throw where + ": unknown type";
    if (p.type == HALVO_NONE && info.is_array) throw where + ": an array of nothing";
    return info;
  }
  info.name = Name(p.name, where);
  info.direction = p.direction;
  if (p.type < HALVO_DOUBLE || p.type > HALVO_STRING) {
    throw where + ": unknown type " + std::to_string(p.type);
  }
  if (p.direction < HALVO_IN || p.direction > HALVO_INOUT) {
    throw where + ": unknown direction " + std::to_string(p.direction);
  }
  return info;
}

halvo::ArgSpec SpecOf(const ParamInfo& p, bool input_only) {
  halvo::ArgSpec a;
  a.name = p.name;
  a.type_name = TypeName(p.type, p.is_array);
  a.is_array = p.is_array;
  a.kind = halvo::kNativeArgKind;
  a.variant = 0;
  a.input_only = input_only;
  return a;
}

MethodInfo ReadMethod(const halvo_method& md, const std::string& where) {
  MethodInfo m;
  m.name = Name(md.name, where);
  const std::string here = where + " (" + m.name + ")";
  if (md.fn == nullptr) throw here + ": no function";
  if (md.param_count > kMaxParams) throw here + ": too many parameters";
  if (md.param_count > 0 && md.params == nullptr) throw here + ": parameters missing";
  std::set<std::string> seen;
  for (size_t k = 0; k < md.param_count; ++k) {
    m.params.push_back(ReadParam(md.params[k], here + " parameter " + std::to_string(k), false));
    // insert reports false when the name is already in the set, which makes parameter names unique
    // within a method.
    if (!seen.insert(m.params.back().name).second) {
      throw here + ": two parameters named " + m.params.back().name;
    }
  }
  m.ret = ReadParam(md.ret, here + " return value", true);
  m.has_ret = m.ret.type != HALVO_NONE;
  m.fn = md.fn;
  m.entry.name = m.name;
  // Parameters a (in), b (out) and c (in-out) give the arguments a and c with arg_param {0, 2},
  // and the results a, b and c. An input thus also has a result entry, marked input_only. The
  // return value, if there is one, comes after them all.
  for (size_t k = 0; k < m.params.size(); ++k) {
    const ParamInfo& p = m.params[k];
    if (p.IsInput()) {
      m.arg_param.push_back(k);
      m.entry.arguments.push_back(SpecOf(p, false));
    }
    m.entry.results.push_back(SpecOf(p, !p.IsOutput()));
  }
  if (m.has_ret) m.entry.results.push_back(SpecOf(m.ret, false));
  return m;
}

}  // namespace

std::vector<TypeInfo> ReadDescription(const halvo_library* lib) {
  // Compared before the types are touched, so a description of another version is refused without
  // being walked. `lib` must not be null; LoadNativeLibrary tests that first.
  if (lib->abi_version != HALVO_NATIVE_ABI_VERSION) {
    throw "interface version " + std::to_string(lib->abi_version) + ", expected " +
        std::to_string(HALVO_NATIVE_ABI_VERSION);
  }
  if (lib->type_count > kMaxTypes) throw std::string("too many types");
  if (lib->type_count > 0 && lib->types == nullptr) throw std::string("types missing");
  std::vector<TypeInfo> types;
  std::set<std::string> seen;
  for (size_t t = 0; t < lib->type_count; ++t) {
    const halvo_type_desc& td = lib->types[t];
    TypeInfo info;
    const std::string where = "type " + std::to_string(t);
    info.name = Name(td.name, where);
    const std::string here = "type " + info.name;
    if (!seen.insert(info.name).second) throw "two types named " + info.name;
    // Both or neither: with create alone, instances could never be destroyed. A type with neither
    // has no state, and its methods run with a null instance.
    if ((td.create == nullptr) != (td.destroy == nullptr)) {
      throw here + ": create and destroy must be given together";
    }
    info.create = td.create;
    info.destroy = td.destroy;
    if (td.method_count > kMaxMethods) throw here + ": too many methods";
    if (td.method_count > 0 && td.methods == nullptr) throw here + ": methods missing";
    for (size_t k = 0; k < td.method_count; ++k) {
      info.methods.push_back(ReadMethod(td.methods[k], here + " method " + std::to_string(k)));
    }
    types.push_back(std::move(info));
  }
  return types;
}

}  // namespace native
}  // namespace halvod

#include "halvo/method_select.h"

#include <cstring>

#include "halvo/model.h"

namespace halvo {

bool FindMethodQuietly(const TypeInterface& type, const char* name, int arg_count, int occurrence,
                       MethodInterface** found) {
  ElementData& d = ModelBuilder::Data(type);
  if (d.observer != nullptr) return false;
  *found = nullptr;
  if (occurrence < 0 || arg_count < -1) return true;
  const size_t count = type.NumChildren();  // fetches on first need
  const size_t length = std::strlen(name);
  const bool by_specs = d.make_child != nullptr && d.method_specs.size() == count;
  int countdown = occurrence;
  for (size_t k = 0; k < count; ++k) {
    size_t args = 0;
    if (by_specs) {
      const MethodSpec& m = d.method_specs[k];
      if (m.name.size() != length || std::memcmp(m.name.data(), name, length) != 0) continue;
      args = m.arguments.size();
    } else {
      const MethodInterface* m = static_cast<const MethodInterface*>(type.ChildAt(k));
      const std::string& n = m->Name();
      if (n.size() != length || std::memcmp(n.data(), name, length) != 0) continue;
      args = m->NumArguments();
    }
    if (arg_count != -1) {
      if (args != static_cast<size_t>(arg_count)) continue;
      if (countdown-- != 0) continue;
    }
    *found = static_cast<MethodInterface*>(type.ChildAt(k));
    return true;
  }
  return true;
}

}  // namespace halvo

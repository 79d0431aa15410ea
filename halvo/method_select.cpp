#include "halvo/method_select.h"

#include <cstring>

#include "halvo/contract_edge.h"
#include "halvo/model.h"

namespace halvo {

namespace {

bool SameName(const std::string& n, const char* name, size_t length) {
  return n.size() == length && std::memcmp(n.data(), name, length) == 0;
}

// The index among `count` methods of the one selected, or count when none
// is. `method(k)` answers method k's name and number of arguments.
template <typename MethodAt>
size_t Select(size_t count, const char* name, int arg_count, int occurrence, MethodAt method) {
  const size_t length = std::strlen(name);
  int countdown = occurrence;
  for (size_t k = 0; k < count; ++k) {
    size_t args = 0;
    if (!method(k, name, length, &args)) continue;
    if (arg_count != -1) {
      if (args != static_cast<size_t>(arg_count)) continue;
      if (countdown-- != 0) continue;
    }
    return k;
  }
  return count;
}

// The lookup before the whole type is fetched: over the methods called
// `name` alone, fetched for it the first time it is asked for, so that
// every lookup costs at most one small round trip. Answers false when the
// server answered the whole type instead (then installed).
bool FindByName(ElementData& d, const char* name, int arg_count, int occurrence,
                MethodInterface** found) {
  auto it = d.named.find(name);
  if (it == d.named.end()) {
    NamedMethods answer = AtContractEdge([&] { return d.fetch_named(name); });
    if (!answer.narrowed) {
      ModelBuilder::InstallMethods(d, std::move(answer));
      d.loader = nullptr;
      return false;
    }
    ElementData::Named& named = d.named[name];
    named.places = std::move(answer.places);
    named.methods = std::move(answer.methods);
    it = d.named.find(name);
  }
  const ElementData::Named& named = it->second;
  const size_t k = Select(named.methods.size(), name, arg_count, occurrence,
                          [&](size_t i, const char*, size_t, size_t* args) {
                            *args = named.methods[i].arguments.size();
                            return true;  // every one has the name
                          });
  if (k == named.methods.size()) return true;
  const size_t index = named.places[k];
  std::unique_ptr<ElementInterface>& method = d.early[index];
  if (method == nullptr) method = d.make_method(named.methods[k], index);
  *found = static_cast<MethodInterface*>(method.get());
  return true;
}

}  // namespace

bool FindMethodQuietly(const TypeInterface& type, const char* name, int arg_count, int occurrence,
                       MethodInterface** found) {
  ElementData& d = ModelBuilder::Data(type);
  if (d.observer != nullptr) return false;
  *found = nullptr;
  if (occurrence < 0 || arg_count < -1) return true;
  if (d.loader != nullptr && d.fetch_named != nullptr &&
      FindByName(d, name, arg_count, occurrence, found)) {
    return true;
  }
  const size_t count = type.NumChildren();  // fetches on first need
  const bool by_specs = d.make_child != nullptr && d.method_specs.size() == count;
  const size_t k = Select(count, name, arg_count, occurrence,
                          [&](size_t i, const char* n, size_t length, size_t* args) {
                            if (by_specs) {
                              const MethodSpec& m = d.method_specs[i];
                              if (!SameName(m.name, n, length)) return false;
                              *args = m.arguments.size();
                            } else {
                              const MethodInterface* m =
                                  static_cast<const MethodInterface*>(type.ChildAt(i));
                              if (!SameName(m->Name(), n, length)) return false;
                              *args = m->NumArguments();
                            }
                            return true;
                          });
  if (k != count) *found = static_cast<MethodInterface*>(type.ChildAt(k));
  return true;
}

}  // namespace halvo

/*
 * Makes the client model's objects by wrapping newly allocated data records in their contract
 * classes, passing the observer down to a method's arguments and results. A method gets its
 * arguments and results at once, but a type starts with only a loader. InstallMethods later gives
 * it empty child slots and a make_child that fills a slot from the stored specs, reusing methods
 * that lookups by name already made.
 */
#include "halvo/model.h"

namespace halvo {

namespace {

std::unique_ptr<ElementData> Element(std::string name, Observer* observer) {
  auto d = std::make_unique<ElementData>();
  d->name = std::move(name);
  d->observer = observer;
  return d;
}

}  // namespace

std::unique_ptr<ConfigParser> ModelBuilder::MakeConfig(std::string name, Observer* observer) {
  return std::unique_ptr<ConfigParser>(new ConfigParser(Element(std::move(name), observer)));
}

std::unique_ptr<LibraryInterface> ModelBuilder::MakeLibrary(std::string name, Observer* observer) {
  return std::unique_ptr<LibraryInterface>(
      new LibraryInterface(Element(std::move(name), observer)));
}

std::unique_ptr<TypeInterface> ModelBuilder::MakeType(std::string name, Observer* observer,
                                                      std::function<void(ElementData&)> loader) {
  auto d = Element(std::move(name), observer);
  d->loader = std::move(loader);
  return std::unique_ptr<TypeInterface>(new TypeInterface(std::move(d)));
}

std::unique_ptr<MethodInterface> ModelBuilder::MakeMethod(const MethodSpec& entry, MethodRef ref,
                                                          Transport* transport,
                                                          Observer* observer) {
  auto m = std::make_unique<MethodData>();
  m->transport = transport;
  m->ref = std::move(ref);
  m->observer = observer;
  for (const ArgSpec& a : entry.arguments) m->arguments.push_back(MakeArg(a, false, observer));
  for (const ArgSpec& r : entry.results) m->results.push_back(MakeArg(r, true, observer));
  return std::unique_ptr<MethodInterface>(
      new MethodInterface(Element(entry.name, observer), std::move(m)));
}

void ModelBuilder::InstallMethods(ElementData& type, NamedMethods whole) {
  ElementData* type_ptr = &type;  // outlives its own make_child
  type.make_child = [type_ptr](size_t i) {
    // Looked up when a child is made, because method_indices is filled only after this lambda is
    // set.
    const std::vector<uint32_t>& indices = type_ptr->method_indices;
    return type_ptr->make_method(type_ptr->method_specs[i], indices.empty() ? i : indices[i]);
  };
  // Clearing first makes every slot null; resize alone would keep old children.
  type.children.clear();
  type.children.resize(whole.methods.size());
  type.method_specs = std::move(whole.methods);
  type.method_indices = std::move(whole.places);
  // Without exactly one place per method the list is dropped, and position i serves as the index.
  if (type.method_indices.size() != type.method_specs.size()) type.method_indices.clear();
  const std::vector<uint32_t>& indices = type.method_indices;
  for (size_t i = 0; i < indices.size() && !type.early.empty(); ++i) {
    auto early = type.early.find(indices[i]);
    // Index and name must both match. With places {5, 2}, an early method at index 2 becomes
    // children[1] if specs[1] has its name.
    if (early != type.early.end() && Data(*early->second).name == type.method_specs[i].name) {
      type.children[i] = std::move(early->second);
      // Erased so that the next loop does not dereference the pointer just moved out.
      type.early.erase(early);
    }
  }
  for (auto& [index, method] : type.early) {
    if (indices.empty() && index < type.method_specs.size() &&
        Data(*method).name == type.method_specs[index].name) {
      type.children[index] = std::move(method);
    } else {
      // Kept rather than destroyed, since a caller may still hold the raw pointer a lookup
      // returned.
      type.superseded.push_back(std::move(method));
    }
  }
  type.early.clear();
  type.named.clear();
  // With this null, FindMethodQuietly skips the lookup by name and searches the installed specs.
  type.fetch_named = nullptr;
}

std::unique_ptr<ArgResultInterface> ModelBuilder::MakeArg(const ArgSpec& entry, bool is_result,
                                                          Observer* observer) {
  auto d = std::make_unique<ArgData>();
  d->entry = entry;
  d->observer = observer;
  d->is_result = is_result;
  // Tested before the type name, so an array of complex values becomes an ArrayArgResult.
  if (entry.is_array) return std::unique_ptr<ArgResultInterface>(new ArrayArgResult(std::move(d)));
  if (entry.type_name.find("Complex") != std::string::npos) {
    return std::unique_ptr<ArgResultInterface>(new ComplexArgResult(std::move(d)));
  }
  return std::unique_ptr<ArgResultInterface>(new ArgResultInterface(std::move(d)));
}

}  // namespace halvo

// HostedLibrary over a native library (include/halvo_native.h), loaded
// through the DynamicLibrary seam: the library, its description
// (native_description.h) and the instances clients create of its types.
// Each call is marshalled by native_call.h.
#include <mutex>
#include <unordered_map>

#include "halvo/wire/detail_lines.h"
#include "server/instance_table.h"
#include "server/library_host.h"
#include "server/native/dynlib.h"
#include "server/native/native_call.h"
#include "server/native/native_description.h"
#include "server/native/native_library.h"

namespace halvod {

namespace {

using native::MethodInfo;
using native::TypeInfo;

// Owns one object made by the library. `destroy` stays null until construction has succeeded, so
// an Instance whose constructor failed, or whose type has no state, destroys nothing.
struct Instance {
  size_t type = 0;
  void* ptr = nullptr;
  void (*destroy)(void*) = nullptr;

  ~Instance() {
    if (destroy != nullptr) destroy(ptr);
  }
};

// Serves one loaded library by type name. The types and their index do not change after
// construction, so lookups take no lock; what changes between calls is the instance table. A call
// finds its type and method, holds its instance if the type has state, and leaves the marshalling
// to native::Call.
class NativeLibrary : public HostedLibrary {
 public:
  NativeLibrary(std::unique_ptr<DynamicLibrary> lib, std::string path, std::vector<TypeInfo> types)
      : lib_(std::move(lib)), path_(std::move(path)), types_(std::move(types)) {
    // Reads types_ because the parameter has been moved from by now. ReadDescription refuses
    // duplicate names, so no entry overwrites another.
    for (size_t t = 0; t < types_.size(); ++t) type_index_[types_[t].name] = t;
  }

  ~NativeLibrary() override {
    // Instances go before the code that destroys them is unloaded.
    instances_.Clear();
  }

  std::vector<std::string> TypeNames() const override {
    std::vector<std::string> names;
    for (const auto& t : types_) names.push_back(t.name);
    return names;
  }

  // An unknown type gives an empty list, not an error as in FindType. The order is that of the
  // description, so a position here is the method_index InvokeNative expects.
  std::vector<halvo::MethodSpec> Methods(const std::string& type) const override {
    std::vector<halvo::MethodSpec> entries;
    auto it = type_index_.find(type);
    if (it == type_index_.end()) return entries;
    for (const auto& m : types_[it->second].methods) entries.push_back(m.entry);
    return entries;
  }

  std::string CreateInstance(const std::string& type) override {
    const size_t t = FindType(type);
    const TypeInfo& info = types_[t];
    auto inst = std::make_shared<Instance>();
    inst->type = t;
    if (info.create != nullptr) {
      // If this throws, `inst` is dropped with `destroy` still null and nothing is added to the
      // table. A type without create still gets a handle, with a null pointer behind it.
      inst->ptr = native::Construct(info);
      inst->destroy = info.destroy;
    }
    return instances_.Add(type, std::move(inst));
  }

  void ReleaseInstance(const std::string& type, const std::string& handle) override {
    auto t = type_index_.find(type);
    // Releasing under an unknown type name does nothing and raises no error.
    if (t == type_index_.end()) return;
    // Dropped here, outside the table's lock; a call still running on it
    // keeps it alive, and the last owner destroys it.
    instances_.Take(handle, [&](const Instance& i) { return i.type == t->second; });
  }

  void Invoke(const std::string& type, uint32_t method_index, const std::string& handle,
              const std::vector<const std::vector<halvo::Value>*>& args,
              std::vector<halvo::ResultValue>& results) override {
    // The empty list of natives means that every argument comes as values.
    InvokeNative(type, method_index, handle, args, {}, results);
  }

  // Native arrays reach the library in place (see native::Call).
  void InvokeNative(const std::string& type, uint32_t method_index, const std::string& handle,
                    const std::vector<const std::vector<halvo::Value>*>& args,
                    const std::vector<halvo::NativeRange>& natives,
                    std::vector<halvo::ResultValue>& results) override {
    const size_t t = FindType(type);
    const TypeInfo& tinfo = types_[t];
    // The index counts from 0 within this type's methods and must be checked before it is used
    // below.
    if (method_index >= tinfo.methods.size()) {
      throw std::string("Type " + type + " has no method number " + std::to_string(method_index));
    }
    const MethodInfo& m = tinfo.methods[method_index];
    // Built only when something fails: calls are the hot path.
    auto head = [&] { return "Method " + m.name + " of type " + type; };

    InstanceTable<Instance>::Lease inst;  // held for the call: calls on one instance never overlap
    // For a type without create the handle is not looked at, and the method gets a null instance.
    if (tinfo.create != nullptr) {
      if (handle.empty()) {
        throw halvo::wire::JoinDetail(head() + " needs an instance",
                                      "construct one before calling it");
      }
      // The type is compared as well, so that a handle of one type cannot pass its pointer to
      // another type's method.
      inst = instances_.Lock(handle, [&](const Instance& i) { return i.type == t; });
      if (!inst) {
        throw halvo::wire::JoinDetail(head() + ": no instance " + handle,
                                      "it was released or never created");
      }
    }

    // `inst` stays in scope until the function leaves, also by an exception, so the pointer
    // remains valid for the whole call.
    native::Call(m, inst ? inst->ptr : nullptr, args, results, head, natives);
  }

 private:
  size_t FindType(const std::string& type) const {
    auto it = type_index_.find(type);
    if (it == type_index_.end()) {
      throw std::string("Type " + type + " not found in native library " + path_);
    }
    return it->second;
  }

  // Declared first: unloaded last, after every instance is gone.
  std::unique_ptr<DynamicLibrary> lib_;
  const std::string path_;
  // Holds function pointers and declarations that lie inside the library, so it is usable only
  // while lib_ is loaded.
  const std::vector<TypeInfo> types_;
  std::unordered_map<std::string, size_t> type_index_;

  InstanceTable<Instance> instances_;
};

}  // namespace

// Opens the library, finds its entry point, asks for the description and checks it before any
// NativeLibrary exists. When a step throws, the local `lib` is released on the way out.
std::unique_ptr<HostedLibrary> LoadNativeLibrary(const std::string& resolved_path) {
  std::unique_ptr<DynamicLibrary> lib = DynamicLibrary::Open(resolved_path);
  void* symbol = lib->Symbol(HALVO_LIBRARY_DESCRIBE_SYMBOL);
  if (symbol == nullptr) {
    throw std::string("Native library " + resolved_path + " has no entry point " +
                      HALVO_LIBRARY_DESCRIBE_SYMBOL);
  }
  auto describe = reinterpret_cast<halvo_library_describe_fn>(symbol);
  // The library is told the host's version and may decline with null. A description it does return
  // still has its own abi_version compared in ReadDescription.
  const halvo_library* desc = describe(HALVO_NATIVE_ABI_VERSION);
  if (desc == nullptr) {
    throw std::string("Native library " + resolved_path +
                      " does not serve host interface version " +
                      std::to_string(HALVO_NATIVE_ABI_VERSION));
  }
  std::vector<TypeInfo> types;
  try {
    types = native::ReadDescription(desc);
  } catch (const std::string& why) {
    // ReadDescription knows only places inside the description, so the file is named here and its
    // text becomes the detail.
    throw halvo::wire::JoinDetail(
        "Native library " + resolved_path + " describes itself inconsistently", why);
  }
  // Moving `lib` passes on ownership without unloading, so the pointers that `types` holds into
  // the library stay valid.
  return std::make_unique<NativeLibrary>(std::move(lib), resolved_path, std::move(types));
}

}  // namespace halvod

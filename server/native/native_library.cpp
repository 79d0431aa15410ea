// HostedLibrary over a native library (include/halvo_native.h), loaded
// through the DynamicLibrary seam: the library, its description
// (native_description.h) and the instances clients create of its types.
// Each call is marshalled by native_call.h.
#include <mutex>
#include <random>
#include <unordered_map>

#include "server/library_host.h"
#include "server/native/dynlib.h"
#include "server/native/native_call.h"
#include "server/native/native_description.h"

namespace halvod {

namespace {

using native::MethodInfo;
using native::TypeInfo;

struct Instance {
  size_t type = 0;
  void* ptr = nullptr;
  void (*destroy)(void*) = nullptr;
  std::mutex mu;  // serialises calls on this instance

  ~Instance() {
    if (destroy != nullptr) destroy(ptr);
  }
};

class NativeLibrary : public HostedLibrary {
 public:
  NativeLibrary(std::unique_ptr<DynamicLibrary> lib, std::string path, std::vector<TypeInfo> types)
      : lib_(std::move(lib)),
        path_(std::move(path)),
        types_(std::move(types)),
        rng_(std::random_device{}()) {
    for (size_t t = 0; t < types_.size(); ++t) type_index_[types_[t].name] = t;
  }

  ~NativeLibrary() override {
    // Instances go before the code that destroys them is unloaded.
    instances_.clear();
  }

  std::vector<std::string> TypeNames() const override {
    std::vector<std::string> names;
    for (const auto& t : types_) names.push_back(t.name);
    return names;
  }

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
      inst->ptr = native::Construct(info);
      inst->destroy = info.destroy;
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::string handle = type + "-" + std::to_string(++next_) + "-" + RandomTag();
    instances_.emplace(handle, std::move(inst));
    return handle;
  }

  void ReleaseInstance(const std::string& type, const std::string& handle) override {
    std::shared_ptr<Instance> doomed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = instances_.find(handle);
      if (it == instances_.end()) return;
      auto t = type_index_.find(type);
      if (t == type_index_.end() || t->second != it->second->type) return;
      doomed = std::move(it->second);
      instances_.erase(it);
    }
    // A call still running on it keeps it alive; the last owner destroys it.
  }

  void Invoke(const std::string& type, uint32_t method_index, const std::string& handle,
              const std::vector<const std::vector<halvo::Value>*>& args,
              std::vector<halvo::ResultValue>& results) override {
    InvokeNative(type, method_index, handle, args, {}, results);
  }

  // Native arrays reach the library in place (see native::Call).
  void InvokeNative(const std::string& type, uint32_t method_index, const std::string& handle,
                    const std::vector<const std::vector<halvo::Value>*>& args,
                    const std::vector<halvo::NativeRange>& natives,
                    std::vector<halvo::ResultValue>& results) override {
    const size_t t = FindType(type);
    const TypeInfo& tinfo = types_[t];
    if (method_index >= tinfo.methods.size()) {
      throw std::string("Type " + type + " has no method number " + std::to_string(method_index));
    }
    const MethodInfo& m = tinfo.methods[method_index];
    // Built only when something fails: calls are the hot path.
    auto head = [&] { return "Method " + m.name + " of type " + type; };

    std::shared_ptr<Instance> inst;
    std::unique_lock<std::mutex> inst_lock;
    if (tinfo.create != nullptr) {
      if (handle.empty()) {
        throw head() + " needs an instance****construct one before calling it";
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = instances_.find(handle);
        if (it != instances_.end() && it->second->type == t) inst = it->second;
      }
      if (!inst) throw head() + ": no instance " + handle + "****it was released or never created";
      inst_lock = std::unique_lock<std::mutex>(inst->mu);
    }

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

  // REQUIRES: mu_ held.
  std::string RandomTag() {
    static const char kHex[] = "0123456789abcdef";
    uint64_t r = rng_();
    std::string tag(16, '0');
    for (size_t k = 0; k < 16; ++k, r >>= 4) tag[k] = kHex[r & 15];
    return tag;
  }

  // Declared first: unloaded last, after every instance is gone.
  std::unique_ptr<DynamicLibrary> lib_;
  const std::string path_;
  const std::vector<TypeInfo> types_;
  std::unordered_map<std::string, size_t> type_index_;

  std::mutex mu_;  // guards the members below
  std::unordered_map<std::string, std::shared_ptr<Instance>> instances_;
  uint64_t next_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace

std::unique_ptr<HostedLibrary> LoadNativeLibrary(const std::string& resolved_path) {
  std::unique_ptr<DynamicLibrary> lib = DynamicLibrary::Open(resolved_path);
  void* symbol = lib->Symbol(HALVO_LIBRARY_DESCRIBE_SYMBOL);
  if (symbol == nullptr) {
    throw std::string("Native library " + resolved_path + " has no entry point " +
                      HALVO_LIBRARY_DESCRIBE_SYMBOL);
  }
  auto describe = reinterpret_cast<halvo_library_describe_fn>(symbol);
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
    throw "Native library " + resolved_path + " describes itself inconsistently****" + why;
  }
  return std::make_unique<NativeLibrary>(std::move(lib), resolved_path, std::move(types));
}

}  // namespace halvod

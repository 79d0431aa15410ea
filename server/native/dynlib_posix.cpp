// DynamicLibrary over dlopen.
#include <dlfcn.h>
#include <link.h>

#include "halvo/wire/detail_lines.h"
#include "server/native/dynlib.h"

namespace halvod {

namespace {

class PosixLibrary : public DynamicLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  ~PosixLibrary() override { dlclose(handle_); }

  void* Symbol(const char* name) const override { return dlsym(handle_, name); }

  // The link map entries are the dynamic linker's own records of loaded
  // objects, so comparing them asks it, not a guess from file names.
  SymbolOrigin OriginOf(const void* address) const override {
    SymbolOrigin origin;
    Dl_info info{};
    struct link_map* holder = nullptr;
    if (dladdr1(address, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 ||
        holder == nullptr) {
      return origin;
    }
    origin.known = true;
    origin.object = holder;
    origin.file = info.dli_fname != nullptr ? info.dli_fname : "";
    struct link_map* self = nullptr;
    origin.in_this_library = dlinfo(handle_, RTLD_DI_LINKMAP, &self) == 0 && self == holder;
    return origin;
  }

 private:
  void* handle_;
};

}  // namespace

DynamicLibrary::~DynamicLibrary() = default;

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path) {
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    throw halvo::wire::JoinDetail("Cannot open native library " + path,
                                  why != nullptr ? why : "unknown reason");
  }
  return std::make_unique<PosixLibrary>(handle);
}

const void* DynamicLibrary::LoadedObject(const std::string& name) {
  void* handle = dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) map = nullptr;
  // RTLD_NOLOAD took a reference; the object stays loaded by whoever loaded it.
  dlclose(handle);
  return map;
}

SharedLibraryNaming PlatformLibraryNaming() { return {true, "lib", ".so"}; }

}  // namespace halvod

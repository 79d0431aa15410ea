// DynamicLibrary over dlopen.
#include <dlfcn.h>

#include "halvo/wire/detail_lines.h"
#include "server/native/dynlib.h"

namespace halvod {

namespace {

class PosixLibrary : public DynamicLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  ~PosixLibrary() override { dlclose(handle_); }

  void* Symbol(const char* name) const override { return dlsym(handle_, name); }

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

SharedLibraryNaming PlatformLibraryNaming() { return {true, "lib", ".so"}; }

}  // namespace halvod

// DynamicLibrary over LoadLibraryExW. Paths are UTF-8.
#include <windows.h>

#include "halvo/wire/detail_lines.h"
#include "server/native/dynlib.h"

namespace halvod {

namespace {

std::wstring Widen(const std::string& s) {
  // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
  if (s.empty()) return std::wstring();
  // The first call only measures. With an explicit length the count has no terminator, which the
  // wstring supplies itself.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string LastErrorText() {
  // Read before anything else, since later system calls may overwrite it.
  DWORD code = GetLastError();
  char* buffer = nullptr;
  DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? std::string(buffer, n) : "error " + std::to_string(code);
  if (buffer != nullptr) LocalFree(buffer);
  // System messages end in a line break, which would otherwise end up inside the joined error
  // text.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

class WinLibrary : public DynamicLibrary {
 public:
  explicit WinLibrary(HMODULE module) : module_(module) {}
  // Gives back the reference LoadLibraryExW took; addresses from Symbol must not be used after
  // this, as the module may be unloaded.
  ~WinLibrary() override { FreeLibrary(module_); }

  void* Symbol(const char* name) const override {
    return reinterpret_cast<void*>(GetProcAddress(module_, name));
  }

  // A forwarded export answers an address in another module: the loader
  // says which one holds it.
  SymbolOrigin OriginOf(const void* address) const override {
    SymbolOrigin origin;
    HMODULE holder = nullptr;
    // With these flags the name parameter is an address, and the holder's reference count is
    // unchanged, so there is nothing to release.
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<LPCWSTR>(address), &holder) ||
        holder == nullptr) {
      return origin;
    }
    origin.known = true;
    origin.object = holder;
    origin.in_this_library = holder == module_;
    char name[MAX_PATH] = {0};
    // On failure n is 0: file stays empty while known remains true.
    DWORD n = GetModuleFileNameA(holder, name, MAX_PATH);
    origin.file = std::string(name, n);
    return origin;
  }

 private:
  HMODULE module_;
};

// The fully qualified form of `path`, which the beside-the-library search
// below requires; the path as given when it cannot be qualified.
std::wstring FullPath(const std::wstring& path) {
  // Asked with no buffer, it answers the size including the terminator; the second call answers
  // the length without it. For C:\a.dll that is 9, then 8, and the resize drops the spare
  // character. A second answer of 9 or more means the path no longer fits, and the given path is
  // used.
  DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return path;
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return path;
  full.resize(n);
  return full;
}

}  // namespace

DynamicLibrary::~DynamicLibrary() = default;

std::unique_ptr<DynamicLibrary> DynamicLibrary::Open(const std::string& path) {
  // Dependencies are looked for beside the library first.
  HMODULE module =
      LoadLibraryExW(FullPath(Widen(path)).c_str(), nullptr,
                     LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (module == nullptr) {
    throw halvo::wire::JoinDetail("Cannot open native library " + path, LastErrorText());
  }
  return std::make_unique<WinLibrary>(module);
}

const void* DynamicLibrary::LoadedObject(const std::string& name) {
  // Takes no reference, so nothing is freed; the handle is comparable with the holder OriginOf
  // reports.
  return GetModuleHandleW(Widen(name).c_str());
}

SharedLibraryNaming PlatformLibraryNaming() { return {false, "", ".dll"}; }

}  // namespace halvod

// DynamicLibrary: the one platform seam of the native host. Opens a shared
// library file, looks up symbols, and closes it on destruction. Also says how
// this platform names shared library files. dynlib_posix.cpp and
// dynlib_win.cpp implement it; CMake picks one.
//
// Thread-safety: every operation may be called concurrently; the object is
// immutable.
#pragma once

#include <memory>
#include <string>

namespace halvod {

// Where the dynamic linker says an address lies.
struct SymbolOrigin {
  bool known = false;            // some loaded library holds the address
  bool in_this_library = false;  // that library is the one opened
  std::string file;              // its file name as the dynamic linker has it
  const void* object = nullptr;  // its identity, compared with LoadedObject
};

class DynamicLibrary {
 public:
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  virtual ~DynamicLibrary();

  // Opens the file at `path` (symbols bound now, kept local to the library).
  // Throws std::string with the platform's reason on failure.
  static std::unique_ptr<DynamicLibrary> Open(const std::string& path);

  // The address of the exported symbol `name`, or null when absent. The
  // platform may find it in one of the library's dependencies: OriginOf says
  // which library really defines it.
  virtual void* Symbol(const char* name) const = 0;

  // Which loaded library holds `address` (an answer of Symbol), as the
  // dynamic linker itself says.
  virtual SymbolOrigin OriginOf(const void* address) const = 0;

  // The identity (as in SymbolOrigin::object) of the library `name` when the
  // process has it loaded already, without loading it; null otherwise.
  static const void* LoadedObject(const std::string& name);

 protected:
  DynamicLibrary() = default;
};

// How a library called "name.dll" is named on this platform. `maps_dll`
// false: names are used as given (Windows). Otherwise "dir/name.dll" is
// looked for as "dir/" + prefix + "name" + suffix, then "dir/name" + suffix.
struct SharedLibraryNaming {
  bool maps_dll;
  const char* prefix;
  const char* suffix;
};
SharedLibraryNaming PlatformLibraryNaming();

}  // namespace halvod

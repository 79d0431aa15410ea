// The platform file-name rule of native libraries, over the naming of dynlib.h.
#include <cctype>

#include "server/native/dynlib.h"
#include "server/native/native_library.h"

namespace halvod {

namespace {

// True for the ending in any letter case. sizeof counts the terminating zero, so `n` is 4, and a
// shorter path is turned away before the subtraction below could wrap around.
bool EndsWithDll(const std::string& path) {
  static const char kDll[] = ".dll";
  const size_t n = sizeof(kDll) - 1;
  if (path.size() < n) return false;
  for (size_t k = 0; k < n; ++k) {
    if (std::tolower(static_cast<unsigned char>(path[path.size() - n + k])) != kDll[k]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::vector<std::string> NativeFileCandidates(const std::string& requested_path) {
  const SharedLibraryNaming naming = PlatformLibraryNaming();
  if (!naming.maps_dll || !EndsWithDll(requested_path)) return {requested_path};
  const size_t slash = requested_path.find_last_of('/');
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  const std::string dir = requested_path.substr(0, name_begin);
  const std::string stem =
      requested_path.substr(name_begin, requested_path.size() - 4 - name_begin);
  if (stem.empty()) return {requested_path};  // ".dll" alone names no library
  // The prefix belongs to the file name, which is why the directory was split off. With "lib" and
  // ".so", "dir/dsp.dll" gives "dir/libdsp.so", then "dir/dsp.so". The order matters, as
  // NativeFileNameFor takes the first.
  return {dir + naming.prefix + stem + naming.suffix, dir + stem + naming.suffix};
}

std::string NativeFileNameFor(const std::string& requested_path) {
  // front() needs a non-empty list, and each return of NativeFileCandidates gives at least one
  // name.
  return NativeFileCandidates(requested_path).front();
}

}  // namespace halvod

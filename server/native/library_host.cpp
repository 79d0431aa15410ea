// The platform file-name rule of HostedLibrary, over the naming of dynlib.h.
#include "server/library_host.h"

#include <cctype>

#include "halvo/wire/messages.h"
#include "server/native/dynlib.h"

namespace halvod {

HostedLibrary::~HostedLibrary() = default;

// Expands native ranges into plain values and hands everything to Invoke. Where natives[k] has a
// type, it replaces args[k]; other arguments pass through by pointer, uncopied.
void HostedLibrary::InvokeNative(const std::string& type, uint32_t method_index,
                                 const std::string& handle,
                                 const std::vector<const std::vector<halvo::Value>*>& args,
                                 const std::vector<halvo::NativeRange>& natives,
                                 std::vector<halvo::ResultValue>& results) {
  // Sized once and kept until Invoke returns, because all points at its elements.
  std::vector<std::vector<halvo::Value>> expanded(args.size());
  std::vector<const std::vector<halvo::Value>*> all(args);
  for (size_t k = 0; k < args.size() && k < natives.size(); ++k) {
    if (natives[k].type == halvo::NativeType::kNone) continue;
    halvo::wire::NativeToValues(natives[k], &expanded[k]);
    all[k] = &expanded[k];
  }
  Invoke(type, method_index, handle, all, results);
}

namespace {

bool EndsWithDll(const std::string& path) {
  static const char kDll[] = ".dll";
  // Leaves out the terminator: 5 - 1 = 4.
  const size_t n = sizeof(kDll) - 1;
  if (path.size() < n) return false;
  for (size_t k = 0; k < n; ++k) {
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(path[path.size() - n + k])) != kDll[k]) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Answers the file names to try, in order of preference. With prefix "lib" and suffix ".so",
// "a/Foo.dll" gives "a/libFoo.so", then "a/Foo.so".
std::vector<std::string> NativeFileCandidates(const std::string& requested_path) {
  const SharedLibraryNaming naming = PlatformLibraryNaming();
  if (!naming.maps_dll || !EndsWithDll(requested_path)) return {requested_path};
  const size_t slash = requested_path.find_last_of('/');
  const size_t name_begin = slash == std::string::npos ? 0 : slash + 1;
  const std::string dir = requested_path.substr(0, name_begin);
  // Cannot underflow, as the last slash lies before the four-character ending. For "a/Foo.dll" the
  // length is 9 - 4 - 2 = 3.
  const std::string stem =
      requested_path.substr(name_begin, requested_path.size() - 4 - name_begin);
  if (stem.empty()) return {requested_path};  // ".dll" alone names no library
  return {dir + naming.prefix + stem + naming.suffix, dir + stem + naming.suffix};
}

std::string NativeFileNameFor(const std::string& requested_path) {
  // front() is valid because each return of NativeFileCandidates holds at least one name.
  return NativeFileCandidates(requested_path).front();
}

}  // namespace halvod

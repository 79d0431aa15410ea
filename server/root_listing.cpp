/*
 * Walks the library roots in order and turns file names into the names an import would use,
 * judging by suffix without opening the files. Shared libraries go through DllNameFor, which asks
 * the caller's mapping which ".dll" request reaches them. Duplicates and the count limit are
 * handled during the walk; native entries that share a binding's name are dropped afterwards,
 * before the sort.
 */
#include "server/root_listing.h"

#include <algorithm>
#include <set>
#include <system_error>

namespace halvod {

namespace fs = std::filesystem;

namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
  // Strictly longer, so a file named just ".xol" does not become a binding with an empty name.
  return s.size() > suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsSharedLibrary(const std::string& name) {
  return EndsWith(name, ".so") || EndsWith(name, ".dll") || EndsWith(name, ".dylib");
}

// The name an import gives to reach `relative` (a shared library), or ""
// when no ".dll" name maps to it.
std::string DllNameFor(
    const std::string& relative,
    const std::function<std::vector<std::string>(const std::string&)>& native_candidates) {
  if (EndsWith(relative, ".dll") || !native_candidates) return relative;
  const size_t slash = relative.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : relative.substr(0, slash + 1);
  std::string stem = relative.substr(dir.size());
  stem = stem.substr(0, stem.find_last_of('.'));
  std::vector<std::string> tries;
  // The name without "lib" is tried first, so the shorter request wins: "sub/libdsp.so" tries
  // "sub/dsp.dll", then "sub/libdsp.dll".
  if (stem.size() > 3 && stem.compare(0, 3, "lib") == 0) tries.push_back(stem.substr(3));
  tries.push_back(stem);
  for (const std::string& t : tries) {
    const std::string requested = dir + t + ".dll";
    const std::vector<std::string> files = native_candidates(requested);
    if (std::find(files.begin(), files.end(), relative) != files.end()) return requested;
  }
  return "";
}

}  // namespace

halvo::RootsListing ListRootFiles(
    const std::vector<fs::path>& roots,
    const std::function<std::vector<std::string>(const std::string&)>& native_candidates,
    size_t max_files, int max_depth) {
  halvo::RootsListing out;
  std::set<std::string> seen;
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    // A root that cannot be opened, or an error while advancing, ends only this root's walk; the
    // next root is still read.
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Entries directly in a root have depth 0, so with max_depth 1 "sub/x.drv" is listed but
      // "sub/deep" is not entered.
      if (it.depth() >= max_depth) it.disable_recursion_pending();
      std::error_code type_ec;
      if (!it->is_regular_file(type_ec)) continue;
      const std::string relative = it->path().lexically_relative(root).generic_string();
      const std::string name = it->path().filename().string();
      halvo::RootFile file;
      if (EndsWith(name, ".xol")) {
        file = {relative, halvo::ImportKind::kXol};
      } else if (EndsWith(name, ".drv")) {
        file = {relative, halvo::ImportKind::kDriver};
      } else if (IsSharedLibrary(name)) {
        file = {DllNameFor(relative, native_candidates), halvo::ImportKind::kNative};
        if (file.path.empty()) continue;
      } else {
        continue;  // sources, device files, notes: nothing an import takes
      }
      if (!seen.insert(file.path).second) continue;  // an earlier root's file wins
      // Tested only once a further new name turns up, so exactly max_files files do not count as
      // truncated.
      if (out.files.size() == max_files) {
        out.truncated = true;
        break;
      }
      out.files.push_back(std::move(file));
    }
    if (out.truncated) break;
  }
  // A shared library beside a ".xol" file of its name is that binding's C
  // library: importing it as well would only clash with the binding's name.
  std::set<std::string> bindings;
  for (const halvo::RootFile& f : out.files) {
    // Both ".xol" and ".dll" are four characters long, so "xolstats.xol" and "xolstats.dll" (found
    // as libxolstats.so) meet as "xolstats".
    if (f.kind == halvo::ImportKind::kXol) bindings.insert(f.path.substr(0, f.path.size() - 4));
  }
  out.files.erase(std::remove_if(out.files.begin(), out.files.end(),
                                 [&](const halvo::RootFile& f) {
                                   return f.kind == halvo::ImportKind::kNative &&
                                          bindings.count(f.path.substr(0, f.path.size() - 4)) > 0;
                                 }),
                  out.files.end());
  std::sort(out.files.begin(), out.files.end(),
            [](const halvo::RootFile& a, const halvo::RootFile& b) { return a.path < b.path; });
  return out;
}

}  // namespace halvod

// LibraryRegistry: the libraries this server has imported, by name, and the
// library roots they may come from. A library's name is the stem of the path
// it was requested by ("dsp" for "dsp.dll"); once imported it stays loaded
// until the registry is destroyed, and its catalog (types and their methods)
// is read once, at import.
//
// Thread-safety: every operation may be called from any thread; imports are
// serialised, lookups run concurrently. Entries never move or disappear, so
// a pointer from Find stays valid for the registry's life.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "halvo/wire/catalog.h"
#include "server/library_host.h"

namespace halvod {

// One imported library and its catalog. Immutable once registered.
struct LibraryEntry {
  std::string name;
  std::filesystem::path file;  // canonical path of the loaded file
  halvo::ImportKind kind = halvo::ImportKind::kNative;
  std::unique_ptr<HostedLibrary> library;
  std::vector<std::string> types;
  std::map<std::string, std::vector<halvo::MethodSpec>> methods;  // by type name

  // The methods of `type`, or null when the library has no such type.
  const std::vector<halvo::MethodSpec>* MethodsOf(const std::string& type) const;
};

// How each kind of library is found and loaded. A null loader refuses that
// kind as not supported.
struct LibraryLoaders {
  using Load = std::function<std::unique_ptr<HostedLibrary>(const std::string& resolved_path)>;
  // The files to try, in order, for a requested path (e.g. "dsp.dll" ->
  // "libdsp.so", "dsp.so"). Null: the requested path only.
  std::function<std::vector<std::string>(const std::string& requested)> native_candidates;
  Load native;
  Load xol;
  Load driver;
};

class LibraryRegistry {
 public:
  // `roots` need not be canonical; those that do not exist are an error of
  // the caller (checked by the option parser).
  LibraryRegistry(const std::vector<std::filesystem::path>& roots, LibraryLoaders loaders);
  LibraryRegistry(const LibraryRegistry&) = delete;
  LibraryRegistry& operator=(const LibraryRegistry&) = delete;
  ~LibraryRegistry();

  // Imports the library at `path` (relative: to each root in turn;
  // absolute: as it is), or finds it already imported; answers its name.
  // Throws std::string: unsupported kind, not found, outside every root,
  // load failure, or another file already imported under the same name.
  std::string Import(halvo::ImportKind kind, const std::string& path);

  // The library named `name`, or null.
  const LibraryEntry* Find(const std::string& name) const;

  // Every imported library, in import order, with its type names.
  std::vector<halvo::LibrarySpec> Catalog() const;

  // The canonical file `requested` names inside the roots. Throws
  // std::string when it names nothing there or resolves outside every root
  // (through "..", a link, or an absolute path).
  std::filesystem::path Resolve(const std::string& requested) const;

  // The name a library requested by `path` gets: its file stem.
  static std::string NameFor(const std::string& path);

 private:
  enum class Found { kInside, kMissing, kNotFile, kOutside };
  // Where `requested` leads; `*out` is set only for kInside.
  Found Locate(const std::string& requested, std::filesystem::path* out) const;
  // Throws for requests no root could satisfy (empty, NUL byte, no roots).
  void CheckRequest(const std::string& requested) const;
  static std::string Refusal(Found found, const std::string& requested);

  std::vector<std::filesystem::path> roots_;  // canonical
  LibraryLoaders loaders_;
  std::mutex import_mu_;  // one import at a time
  mutable std::shared_mutex mu_;
  std::vector<std::unique_ptr<LibraryEntry>> entries_;  // import order
  std::map<std::string, const LibraryEntry*> by_name_;
};

}  // namespace halvod

// LibraryRegistry: the libraries this server has imported, by name, and the
// library roots they may come from. A library's name is the stem of the path
// it was requested by ("dsp" for "dsp.dll"); its catalog (types and their
// methods) is read once, when that version is loaded.
//
// Versions: an import of a library whose file changed since it was loaded
// (modification time, size or inode), or, for drivers and ".xol" files, one
// after SetLoaders (new aliases, allow list), loads it again; the new entry
// replaces the old one under the name, so new sessions see it. Whoever holds
// the old entry (a session that imported it, an instance created in it, a
// call under way) keeps it, and its library, alive until it lets go.
//
// Thread-safety: every operation may be called from any thread; imports are
// serialised, lookups run concurrently. Entries are immutable once
// registered and shared: a pointer from Find stays valid while it is held.
#pragma once

#include <atomic>
#include <cstdint>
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
#include "server/root_listing.h"

namespace halvod {

// What tells one version of a file from the next.
struct FileStamp {
  int64_t mtime_ns = 0;
  uint64_t size = 0;
  uint64_t inode = 0;  // 0 where the platform has none
  bool operator==(const FileStamp& o) const {
    return mtime_ns == o.mtime_ns && size == o.size && inode == o.inode;
  }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};
// The stamp of `file` now; all zero when it cannot be read.
FileStamp StampOf(const std::filesystem::path& file);

// One imported library (one version of it) and its catalog. Immutable once registered.
struct LibraryEntry {
  std::string name;
  std::filesystem::path file;  // canonical path of the loaded file
  halvo::ImportKind kind = halvo::ImportKind::kNative;
  FileStamp stamp;          // of `file` when it was loaded
  uint64_t generation = 0;  // of the loaders it was loaded with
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

// Every kind of library, and the loader of each in `loaders` (empty where
// the build has no such host): the one mapping from kind to loader, used by
// the registry, the host process of an isolated library and isolation.
inline constexpr halvo::ImportKind kImportKinds[] = {
    halvo::ImportKind::kNative, halvo::ImportKind::kXol, halvo::ImportKind::kDriver};
LibraryLoaders::Load& LoaderOf(LibraryLoaders& loaders, halvo::ImportKind kind);
const LibraryLoaders::Load& LoaderOf(const LibraryLoaders& loaders, halvo::ImportKind kind);

class LibraryRegistry {
 public:
  // `roots` need not be canonical; those that do not exist are an error of
  // the caller (checked by the option parser).
  LibraryRegistry(const std::vector<std::filesystem::path>& roots, LibraryLoaders loaders);
  LibraryRegistry(const LibraryRegistry&) = delete;
  LibraryRegistry& operator=(const LibraryRegistry&) = delete;
  ~LibraryRegistry();

  // Imports the library at `path` (relative: to each root in turn;
  // absolute: as it is), or finds it already imported and unchanged;
  // answers its entry. Throws halvo::wire::Failure: unsupported kind, not
  // found (also for what lies outside every root, so that a client learns
  // nothing of what exists there), load failure (the loader's text), or
  // another file already imported under the same name. Refusals are logged
  // with their whole reason.
  std::shared_ptr<const LibraryEntry> ImportEntry(halvo::ImportKind kind, const std::string& path);
  // The same, answering the library's name, for callers outside the server
  // core: throws the failure's text as a std::string.
  std::string Import(halvo::ImportKind kind, const std::string& path);

  // The current version of the library named `name`, or null.
  std::shared_ptr<const LibraryEntry> Find(const std::string& name) const;
  // Counts the times a name came to mean another library (an import or a
  // reload): while it stays the same, Find answers as it did. Read without
  // the lock, so that a caller that kept Find's answer checks it cheaply.
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

  // Every imported library, in import order, with its type names.
  std::vector<halvo::LibrarySpec> Catalog() const;

  // The importable files under the roots, at most `max_files` of them.
  halvo::RootsListing ListRoots(size_t max_files) const;

  // The canonical file `requested` names inside the roots. Throws
  // halvo::wire::Failure when it names nothing there or resolves outside every root
  // (through "..", a link, or an absolute path).
  std::filesystem::path Resolve(const std::string& requested) const;

  // Replaces the roots (reload); libraries already imported stay.
  void SetRoots(const std::vector<std::filesystem::path>& roots);
  // Replaces the loaders (reload): drivers and ".xol" files imported from
  // now on are loaded again with them.
  void SetLoaders(LibraryLoaders loaders);

  // `text` with every root's path (and the folder of reloaded copies) taken
  // out, so that what a client reads names files relative to their root.
  std::string Relativise(std::string text) const;

  // The name a library requested by `path` gets: its file stem.
  static std::string NameFor(const std::string& path);

 private:
  enum class Found { kInside, kMissing, kNotFile, kOutside };
  std::shared_ptr<const LibraryEntry> ImportLocked(halvo::ImportKind kind, const std::string& path);
  // Where `requested` leads; `*out` is set only for kInside.
  Found Locate(const std::string& requested, std::filesystem::path* out) const;
  // Throws for requests no root could satisfy (empty, NUL byte, no roots).
  void CheckRequest(const std::string& requested) const;
  static std::string Refusal(Found found, const std::string& requested);
  // The path to load `file` by: itself the first time; a link of a new name
  // to it for a later version, since a platform loader may answer a library
  // already loaded under the same path instead of reading the file again.
  // Links stay (a library host may load again) until the registry goes.
  std::filesystem::path LoadPath(const std::filesystem::path& file, bool again);

  mutable std::shared_mutex mu_;              // guards everything below but import_mu_
  std::vector<std::filesystem::path> roots_;  // canonical
  std::vector<std::string> shown_roots_;      // each with a trailing separator, longest first
  LibraryLoaders loaders_;
  uint64_t generation_ = 1;
  std::mutex import_mu_;                                      // one import at a time
  std::vector<std::shared_ptr<const LibraryEntry>> entries_;  // current versions, import order
  std::map<std::string, std::shared_ptr<const LibraryEntry>> by_name_;
  std::atomic<uint64_t> changes_{0};  // of by_name_, bumped under the lock
  std::filesystem::path reload_dir_;  // made on the first reload of a file; empty before
  uint64_t reloads_ = 0;
};

}  // namespace halvod

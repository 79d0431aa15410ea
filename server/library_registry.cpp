/*
 * Turns an import request into a loaded library entry and keeps the entries for lookup by name.
 * The path is normalised, placed inside the roots by Locate, stamped and compared with the entries
 * held: an unchanged file is answered from them, a changed one is loaded again and takes the old
 * entry's place. Imports run one at a time under import_mu_; mu_ guards roots, loaders and entries
 * and is not held while a loader runs, so lookups go on during a slow load. Where both are needed,
 * import_mu_ comes first.
 */
#include "server/library_registry.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <system_error>

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "halvo/wire/detail_lines.h"
#include "server/fs/real_path.h"
#include "server/log.h"

namespace halvod {

namespace fs = std::filesystem;

namespace {

// Clients on Windows write "sub\dsp.dll"; a backslash is a separator here too.
std::string Normalise(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string FirstLine(const std::string& text) { return halvo::wire::FirstLine(text); }

// Answers a phrase with its article, ready to be set into a refusal. The return after the switch
// covers a value outside the enumerators.
const char* KindName(halvo::ImportKind kind) {
  switch (kind) {
    case halvo::ImportKind::kNative:
      return "a native library";
    case halvo::ImportKind::kXol:
      return "a \".xol\" file";
    case halvo::ImportKind::kDriver:
      return "an instrument driver";
  }
  return "a library";
}

// Drivers and ".xol" files are YAML text: a file with a zero byte in its
// first block is plainly neither (most often a native library asked for by
// its file name), and is refused saying so rather than with a YAML error.
void RefuseBinary(halvo::ImportKind kind, const fs::path& file, const std::string& path) {
  std::ifstream in(file, std::ios::binary);
  char block[4096];
  in.read(block, sizeof(block));
  // Only the bytes really read are searched. A file that cannot be opened yields none and passes,
  // which leaves the error to the loader.
  if (std::find(block, block + in.gcount(), '\0') == block + in.gcount()) return;
  std::string stem = fs::path(Normalise(path)).stem().string();
  // The advice names the file as a client would: "libdsp.so" has the stem "libdsp" and gives
  // "dsp.dll". A bare "lib" is kept, since cutting it would leave no name.
  if (stem.rfind("lib", 0) == 0 && stem.size() > 3) stem = stem.substr(3);
  throw halvo::wire::Failed(halvo::wire::JoinDetail(
      path + " is a binary file, not " + KindName(kind) + " (a YAML text)",
      "a native library is imported by its \".dll\" name, e.g. " + stem + ".dll"));
}

}  // namespace

// Collects what tells one version of a file from another. A file that cannot be examined leaves
// the fields at their defaults instead of failing.
FileStamp StampOf(const fs::path& file) {
  FileStamp s;
#if defined(_WIN32)
  std::error_code ec;
  auto time = fs::last_write_time(file, ec);
  if (!ec) s.mtime_ns = static_cast<int64_t>(time.time_since_epoch().count());
  uintmax_t size = fs::file_size(file, ec);
  if (!ec) s.size = size;
#else
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return s;
  // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Widening before the
  // product keeps it in 64 bits.
  s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  s.size = static_cast<uint64_t>(st.st_size);
  s.inode = static_cast<uint64_t>(st.st_ino);
#endif
  return s;
}

// Null means an unknown type, as distinct from a known type with an empty list. The pointer is
// into this entry, so the caller must keep the entry alive while using it.
const std::vector<halvo::MethodSpec>* LibraryEntry::MethodsOf(const std::string& type) const {
  auto it = methods.find(type);
  return it == methods.end() ? nullptr : &it->second;
}

// Picks the member for `kind` by reference, so a caller can also assign to it. A value outside the
// enumerators falls through to the native loader.
LibraryLoaders::Load& LoaderOf(LibraryLoaders& loaders, halvo::ImportKind kind) {
  switch (kind) {
    case halvo::ImportKind::kXol:
      return loaders.xol;
    case halvo::ImportKind::kDriver:
      return loaders.driver;
    case halvo::ImportKind::kNative:
      break;
  }
  return loaders.native;
}

const LibraryLoaders::Load& LoaderOf(const LibraryLoaders& loaders, halvo::ImportKind kind) {
  // The cast is harmless because the other overload only selects a member and writes nothing; the
  // result goes out as const again.
  return LoaderOf(const_cast<LibraryLoaders&>(loaders), kind);
}

LibraryRegistry::LibraryRegistry(const std::vector<fs::path>& roots, LibraryLoaders loaders)
    : loaders_(std::move(loaders)) {
  SetRoots(roots);
}

LibraryRegistry::~LibraryRegistry() {
  // Empty unless a reload made the folder. remove_all deletes the links themselves, not the
  // libraries they point to, and the error code keeps the destructor from throwing.
  if (!reload_dir_.empty()) {
    std::error_code ec;
    fs::remove_all(reload_dir_, ec);
  }
}

// Prepares two lists: the roots that Locate compares against, and the texts that Relativise cuts
// from messages. Both are built before mu_ is taken, so file system calls hold up no reader, and
// are swapped in together.
void LibraryRegistry::SetRoots(const std::vector<fs::path>& roots) {
  std::vector<fs::path> canonical;
  std::vector<std::string> shown;
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::path real = RealPath(root, ec);
    // A root that cannot be resolved, such as a folder that does not exist yet, stays in the list
    // in its plain normal form.
    canonical.push_back(ec ? root.lexically_normal() : real);
    // Both spellings: a loader may name the file by either.
    for (const fs::path& p : {canonical.back(), fs::absolute(root, ec).lexically_normal()}) {
      std::string text = p.string();
      if (text.empty()) continue;
      if (text.back() != '/' && text.back() != '\\') text += '/';
      if (text.size() > 1) shown.push_back(text);  // "/" itself would eat every path
    }
  }
  // Longest first, so a nested root is cut whole. With "/opt/lib/" and "/opt/lib/extra/", the text
  // "/opt/lib/extra/x.so" becomes "x.so"; the shorter prefix first would leave "extra/x.so".
  std::sort(shown.begin(), shown.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
  std::unique_lock<std::shared_mutex> lock(mu_);
  roots_ = std::move(canonical);
  shown_roots_ = std::move(shown);
}

// Taking import_mu_ waits for a running import to end, so no import mixes old and new loaders. The
// raised generation makes the next import of a driver or ".xol" file load it again even if the
// file is unchanged.
void LibraryRegistry::SetLoaders(LibraryLoaders loaders) {
  std::lock_guard<std::mutex> import_lock(import_mu_);
  std::unique_lock<std::shared_mutex> lock(mu_);
  loaders_ = std::move(loaders);
  ++generation_;
}

// Removes the root folders, and the reload folder with its number, wherever they occur in a
// message. It works on a copy of the prefixes, so mu_ is not held during the search.
std::string LibraryRegistry::Relativise(std::string text) const {
  std::vector<std::string> prefixes;
  bool reloads = false;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    prefixes = shown_roots_;
    if (!reload_dir_.empty()) {
      // "<reload dir>/<n>/libdsp.so": the number goes too.
      prefixes.insert(prefixes.begin(), reload_dir_.string() + "/");
      reloads = true;
    }
  }
  for (size_t k = 0; k < prefixes.size(); ++k) {
    const std::string& prefix = prefixes[k];
    // The reload folder, when there is one, was put at the front, so index 0 is the only prefix
    // followed by a number.
    const bool numbered = k == 0 && reloads;
    // The search resumes where the text was cut, as what followed has moved there. No prefix is
    // empty, so each round shortens the text and the loop ends.
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at)) {
      size_t end = at + prefix.size();
      if (numbered) {
        size_t slash = text.find('/', end);
        if (slash != std::string::npos) end = slash + 1;
      }
      text.erase(at, end - at);
    }
  }
  return text;
}

// Drops the folder and the last extension: "sub\dsp.dll" gives "dsp", and "libdsp.so" gives
// "libdsp".
std::string LibraryRegistry::NameFor(const std::string& path) {
  return fs::path(Normalise(path)).stem().string();
}

// Tries the path under each root in order and answers the first regular file inside. `out` is
// written only with kInside, which ImportLocked relies on. Otherwise the answer is the most
// telling reason met: kOutside over kNotFile over kMissing.
LibraryRegistry::Found LibraryRegistry::Locate(const std::string& requested, fs::path* out) const {
  std::vector<fs::path> roots;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    roots = roots_;
  }
  const fs::path path(Normalise(requested));
  std::vector<fs::path> candidates;
  if (path.is_absolute()) {
    // An absolute path is tried as it stands, but must still lie within a root.
    candidates.push_back(path);
  } else {
    for (const fs::path& root : roots) candidates.push_back(root / path);
  }
  Found worst = Found::kMissing;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    fs::path real = RealPath(candidate, ec);
    if (ec) continue;
    // The resolved path may lie in a different root from the one it was joined to, so all of them
    // are compared. The path compared is also the path answered.
    bool inside = std::any_of(roots.begin(), roots.end(),
                              [&](const fs::path& root) { return PathWithin(real, root); });
    if (!inside) {
      worst = Found::kOutside;
      continue;
    }
    // Comes after the inside test, so kNotFile speaks only of paths within the roots.
    if (!fs::is_regular_file(real, ec)) {
      if (worst == Found::kMissing) worst = Found::kNotFile;
      continue;
    }
    *out = real;
    return Found::kInside;
  }
  return worst;
}

void LibraryRegistry::CheckRequest(const std::string& requested) const {
  if (requested.empty()) throw halvo::wire::Failed("empty library path");
  // A std::string can carry a NUL, but system calls end the path there and would see a shorter one
  // than was checked.
  if (requested.find('\0') != std::string::npos) {
    throw halvo::wire::Failed("library path contains a NUL byte");
  }
  std::shared_lock<std::shared_mutex> lock(mu_);
  if (roots_.empty()) {
    throw halvo::wire::Failed("this server has no library roots, so it imports nothing: " +
                              requested);
  }
}

std::string LibraryRegistry::Refusal(Found found, const std::string& requested) {
  // What lies outside the roots is answered as if it were not there at all.
  if (found == Found::kNotFile) return "not a library file: " + requested;
  return "library not found in the library roots: " + requested;
}

// Locates the path exactly as asked, without loading anything; unlike an import, it does not try
// the native file names a loader may offer.
fs::path LibraryRegistry::Resolve(const std::string& requested) const {
  CheckRequest(requested);
  fs::path real;
  Found found = Locate(requested, &real);
  if (found != Found::kInside) throw halvo::wire::Failed(Refusal(found, requested));
  return real;
}

// Answers the path to hand to the loader. The first load uses the file itself; a reload uses a
// fresh link such as "<reload dir>/3/libdsp.so", since a dynamic loader may answer a name it
// already knows with the library it has in memory. Must run under import_mu_, which alone guards
// reloads_.
fs::path LibraryRegistry::LoadPath(const fs::path& file, bool again) {
#if defined(_WIN32)
  (void)again;
  return file;
#else
  if (!again) return file;
  std::error_code ec;
  if (reload_dir_.empty()) {
    std::string pattern = (fs::temp_directory_path(ec) / "halvod-reload-XXXXXX").string();
    // mkdtemp fills in the X letters in place, so `pattern` holds the real name afterwards.
    // Without a folder the reload falls back to the file's own path.
    if (::mkdtemp(pattern.data()) == nullptr) return file;
    // import_mu_ already keeps other writers out; mu_ is for Relativise, which reads reload_dir_
    // without it.
    std::unique_lock<std::shared_mutex> lock(mu_);
    reload_dir_ = pattern;
  }
  fs::path dir = reload_dir_ / std::to_string(++reloads_);
  fs::create_directories(dir, ec);
  fs::path link = dir / file.filename();
  fs::create_symlink(file, link, ec);
  // If the folder could not be made, creating the link fails too, so this one check covers both.
  return ec ? file : link;
#endif
}

// For callers that want just the name: a failure leaves here as its plain text, not as a
// wire::Failure.
std::string LibraryRegistry::Import(halvo::ImportKind kind, const std::string& path) {
  try {
    return ImportEntry(kind, path)->name;
  } catch (const halvo::wire::Failure& failure) {
    throw failure.text();
  }
}

// Logs each refusal once for both entry points, then rethrows the same object, so the caller sees
// the failure unchanged.
std::shared_ptr<const LibraryEntry> LibraryRegistry::ImportEntry(halvo::ImportKind kind,
                                                                 const std::string& path) {
  try {
    return ImportLocked(kind, path);
  } catch (const halvo::wire::Failure& failure) {
    const std::string& why = failure.text();
    LogLimited(LogLevel::kWarning, "import " + FirstLine(why),
               "refused import of " + path + ": " + why);
    throw;
  }
}

std::shared_ptr<const LibraryEntry> LibraryRegistry::ImportLocked(halvo::ImportKind kind,
                                                                  const std::string& path) {
  std::lock_guard<std::mutex> import_lock(import_mu_);
  LibraryLoaders::Load load;
  std::function<std::vector<std::string>(const std::string&)> native_candidates;
  uint64_t generation = 0;
  {
    // The loader and its generation are copied under one lock, so they belong together and the
    // loader can run after mu_ is released.
    std::shared_lock<std::shared_mutex> lock(mu_);
    load = LoaderOf(loaders_, kind);
    native_candidates = loaders_.native_candidates;
    generation = generation_;
  }
  // An empty function stands for a format this server does not handle.
  if (!load) throw halvo::wire::Failed("library format not supported by this server: " + path);
  const std::string name = NameFor(path);
  if (name.empty()) throw halvo::wire::Failed("library path names no file: " + path);

  CheckRequest(path);

  // The first candidate found inside the roots wins. When none is, the
  // refusal names the path as the client wrote it; a candidate outside the
  // roots is logged as such, and answered as not found.
  std::vector<std::string> candidates;
  if (kind == halvo::ImportKind::kNative && native_candidates) {
    candidates = native_candidates(Normalise(path));
  } else {
    candidates.push_back(Normalise(path));
  }
  fs::path file;
  Found reason = Found::kMissing;
  for (const std::string& candidate : candidates) {
    Found found = Locate(candidate, &file);
    if (found == Found::kInside) break;
    // kOutside replaces any earlier reason and is not replaced by a later one; kNotFile replaces
    // only kMissing. Candidates that are missing, outside and missing again thus end as kOutside.
    if (found == Found::kOutside || reason == Found::kMissing) reason = found;
  }
  if (file.empty()) {
    if (reason == Found::kOutside) {
      LogLimited(LogLevel::kWarning, "import outside",
                 "refused import of " + path + ": it resolves outside the library roots");
    }
    throw halvo::wire::Failed(Refusal(reason, path));
  }

  if (kind != halvo::ImportKind::kNative) RefuseBinary(kind, file, path);
  // Taken before the load: if the file changes while it is being read, the entry keeps the older
  // stamp and the next import loads it again.
  const FileStamp stamp = StampOf(file);
  std::shared_ptr<const LibraryEntry> previous;
  const LibraryEntry* other_kind = nullptr;  // the file, imported as another kind
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    // A file has at most one entry, because an import of a known file is answered from it, refused
    // or put in its place. The first match therefore settles the search.
    for (const auto& e : entries_) {
      if (e->file != file) continue;
      if (e->kind != kind) {
        other_kind = e.get();
        break;
      }
      // Native entries are left out: for them only a changed stamp causes a reload.
      const bool settings_changed =
          e->kind != halvo::ImportKind::kNative && e->generation != generation;
      if (e->stamp == stamp && !settings_changed) return e;  // maybe asked by another name
      previous = e;
      break;
    }
    if (other_kind != nullptr) {
      // Answered as if that import had never been: this kind's loader
      // reads the file, and only when it takes it too is the import refused.
      const halvo::ImportKind before = other_kind->kind;
      // The loader must not run under mu_, where it would hold up every writer. `before` was
      // copied first, and import_mu_ still keeps the entries from changing.
      lock.unlock();
      std::unique_ptr<HostedLibrary> probe = AtHostSeam([&] { return load(file.string()); });
      throw halvo::wire::Failed(
          halvo::wire::JoinDetail(path + " is imported as " + KindName(before) +
                                      " already; one file is served as one kind only",
                                  std::string("cannot import it as ") + KindName(kind)));
    }
    if (previous == nullptr) {
      // "a/dsp.dll" and "b/dsp.dll" both give "dsp", so the second is refused. A reload skips this
      // test, as it keeps the name it already holds.
      auto it = by_name_.find(name);
      if (it != by_name_.end()) {
        throw halvo::wire::Failed(halvo::wire::JoinDetail(
            "another library named \"" + name + "\" is already imported from a different file",
            "cannot import " + path));
      }
    }
  }
  auto entry = std::make_shared<LibraryEntry>();
  // A file reached by another spelling keeps its first name, so sessions and by_name_ go on using
  // one name for it.
  entry->name = previous != nullptr ? previous->name : name;
  entry->file = file;
  entry->kind = kind;
  entry->stamp = stamp;
  entry->generation = generation;
  // Only a native library is loaded through a link: a driver or ".xol" file
  // names its neighbours relative to its own folder.
  const fs::path load_path =
      LoadPath(file, previous != nullptr && kind == halvo::ImportKind::kNative);
  // Nothing has been stored yet, so a reload that fails here leaves the previous entry in service.
  try {
    entry->library = load(load_path.string());
  } catch (const std::exception& e) {
    throw halvo::wire::Failed(halvo::wire::JoinDetail("cannot load library " + path, e.what()));
  } catch (...) {
    throw CaughtFailure();  // the loader's own text
  }
  if (entry->library == nullptr) throw halvo::wire::Failed("cannot load library " + path);
  // The types and methods are copied once, so later lookups need no call into the library. No lock
  // is needed, as no other thread can see the entry yet.
  entry->types = entry->library->TypeNames();
  for (const std::string& type : entry->types) {
    entry->methods[type] = entry->library->Methods(type);
  }
  if (previous != nullptr) {
    LogLine("reloaded library \"" + entry->name + "\" from " + file.string() +
            (previous->stamp != stamp ? " (the file changed)" : " (the configuration changed)") +
            "; sessions that hold the old version keep it");
  } else {
    LogLine("imported library \"" + entry->name + "\" from " + file.string());
  }
  // Both containers change under one exclusive lock, so a reader sees either the old version in
  // both or the new one in both.
  std::unique_lock<std::shared_mutex> lock(mu_);
  by_name_[entry->name] = entry;
  changes_.fetch_add(1, std::memory_order_release);
  if (previous != nullptr) {
    // Replacing in place keeps the library's position, so Catalog lists libraries in the order of
    // their first import even after reloads.
    std::replace(entries_.begin(), entries_.end(), previous,
                 std::shared_ptr<const LibraryEntry>(entry));
  } else {
    entries_.push_back(entry);
  }
  return entry;
}

// The shared pointer keeps this version alive for the caller even when a reload replaces it a
// moment later. An unknown name gives null.
std::shared_ptr<const LibraryEntry> LibraryRegistry::Find(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

halvo::RootsListing LibraryRegistry::ListRoots(size_t max_files) const {
  std::vector<fs::path> roots;
  std::function<std::vector<std::string>(const std::string&)> candidates;
  {
    // Copies what the listing needs, so the walk through the folders runs without mu_.
    std::shared_lock<std::shared_mutex> lock(mu_);
    roots = roots_;
    candidates = loaders_.native_candidates;
  }
  return ListRootFiles(roots, candidates, max_files);
}

std::vector<halvo::LibrarySpec> LibraryRegistry::Catalog() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<halvo::LibrarySpec> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(halvo::LibrarySpec{e->name, e->types});
  return out;
}

}  // namespace halvod

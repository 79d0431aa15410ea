#include "server/library_registry.h"

#include <algorithm>
#include <exception>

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

bool Within(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

}  // namespace

const std::vector<halvo::MethodSpec>* LibraryEntry::MethodsOf(const std::string& type) const {
  auto it = methods.find(type);
  return it == methods.end() ? nullptr : &it->second;
}

LibraryRegistry::LibraryRegistry(const std::vector<fs::path>& roots, LibraryLoaders loaders)
    : loaders_(std::move(loaders)) {
  for (const fs::path& root : roots) {
    std::error_code ec;
    fs::path real = fs::canonical(root, ec);
    roots_.push_back(ec ? root.lexically_normal() : real);
  }
}

LibraryRegistry::~LibraryRegistry() = default;

std::string LibraryRegistry::NameFor(const std::string& path) {
  return fs::path(Normalise(path)).stem().string();
}

LibraryRegistry::Found LibraryRegistry::Locate(const std::string& requested, fs::path* out) const {
  const fs::path path(Normalise(requested));
  std::vector<fs::path> candidates;
  if (path.is_absolute()) {
    candidates.push_back(path);
  } else {
    for (const fs::path& root : roots_) candidates.push_back(root / path);
  }
  Found worst = Found::kMissing;
  for (const fs::path& candidate : candidates) {
    std::error_code ec;
    fs::path real = fs::canonical(candidate, ec);
    if (ec) continue;
    bool inside = std::any_of(roots_.begin(), roots_.end(),
                              [&](const fs::path& root) { return Within(real, root); });
    if (!inside) {
      worst = Found::kOutside;
      continue;
    }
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
  if (requested.empty()) throw std::string("empty library path");
  if (requested.find('\0') != std::string::npos) {
    throw std::string("library path contains a NUL byte");
  }
  if (roots_.empty()) {
    throw "this server has no library roots, so it imports nothing: " + requested;
  }
}

std::string LibraryRegistry::Refusal(Found found, const std::string& requested) {
  switch (found) {
    case Found::kOutside:
      return "library path resolves outside the library roots: " + requested;
    case Found::kNotFile:
      return "not a library file: " + requested;
    case Found::kMissing:
    case Found::kInside:
      break;
  }
  return "library not found in the library roots: " + requested;
}

fs::path LibraryRegistry::Resolve(const std::string& requested) const {
  CheckRequest(requested);
  fs::path real;
  Found found = Locate(requested, &real);
  if (found != Found::kInside) throw Refusal(found, requested);
  return real;
}

std::string LibraryRegistry::Import(halvo::ImportKind kind, const std::string& path) {
  const LibraryLoaders::Load* load = nullptr;
  switch (kind) {
    case halvo::ImportKind::kNative:
      load = &loaders_.native;
      break;
    case halvo::ImportKind::kXol:
      load = &loaders_.xol;
      break;
    case halvo::ImportKind::kDriver:
      load = &loaders_.driver;
      break;
  }
  if (load == nullptr || !*load) throw "library format not supported by this server: " + path;
  const std::string name = NameFor(path);
  if (name.empty()) throw "library path names no file: " + path;

  CheckRequest(path);

  // The first candidate found inside the roots wins. When none is, the
  // refusal names the path as the client wrote it, and a candidate outside
  // the roots is the reason given before any other.
  std::vector<std::string> candidates;
  if (kind == halvo::ImportKind::kNative && loaders_.native_candidates) {
    candidates = loaders_.native_candidates(Normalise(path));
  } else {
    candidates.push_back(Normalise(path));
  }
  fs::path file;
  Found reason = Found::kMissing;
  for (const std::string& candidate : candidates) {
    Found found = Locate(candidate, &file);
    if (found == Found::kInside) break;
    if (found == Found::kOutside || reason == Found::kMissing) reason = found;
  }
  if (file.empty()) throw Refusal(reason, path);

  std::lock_guard<std::mutex> import_lock(import_mu_);
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e->file == file) return e->name;  // already imported, maybe by another name
    }
    if (by_name_.count(name) != 0) {
      throw "another library named \"" + name + "\" is already imported from a different file" +
          "****cannot import " + path;
    }
  }
  auto entry = std::make_unique<LibraryEntry>();
  entry->name = name;
  entry->file = file;
  entry->kind = kind;
  try {
    entry->library = (*load)(file.string());
  } catch (const std::string&) {
    throw;
  } catch (const std::exception& e) {
    throw "cannot load library " + path + "****" + e.what();
  }
  if (entry->library == nullptr) throw "cannot load library " + path;
  entry->types = entry->library->TypeNames();
  for (const std::string& type : entry->types) {
    entry->methods[type] = entry->library->Methods(type);
  }
  LogLine("imported library \"" + name + "\" from " + file.string());
  std::unique_lock<std::shared_mutex> lock(mu_);
  by_name_[name] = entry.get();
  entries_.push_back(std::move(entry));
  return name;
}

const LibraryEntry* LibraryRegistry::Find(const std::string& name) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<halvo::LibrarySpec> LibraryRegistry::Catalog() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  std::vector<halvo::LibrarySpec> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(halvo::LibrarySpec{e->name, e->types});
  return out;
}

}  // namespace halvod

// Test support: a fresh folder under the system's temporary folder, removed
// with everything in it when the object goes, and symbolic links made the
// same way on POSIX and Windows. Paths are canonical, so tests compare them
// with what the code under test resolves.
//
// Thread-safety: a TempDir is used by one thread; distinct objects never share
// a folder (each name carries the process id, a counter and random bits).
#pragma once

#include <filesystem>
#include <string>

namespace halvod::testing {

class TempDir {
 public:
  // Makes <temp>/<prefix>-<unique>. Throws std::string when it cannot.
  explicit TempDir(const std::string& prefix);
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();  // removes the folder; errors are ignored

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes `link` a symbolic link to the file `target`. Answers false, with the
// reason in *why, when this system cannot make one: Windows without the
// privilege or developer mode, or a Wine prefix, which reports success and
// makes nothing (so the link is looked for afterwards).
bool MakeFileLink(const std::filesystem::path& target, const std::filesystem::path& link,
                  std::string* why);

}  // namespace halvod::testing

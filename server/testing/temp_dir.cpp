/*
 * Gives tests a fresh folder that is removed with its object, and makes symbolic links to files on
 * Windows and POSIX alike. The folder's name joins the prefix, process id, a counter and a random
 * number, and creating it is what proves the name was free.
 */
#include "server/testing/temp_dir.h"

#include <atomic>
#include <random>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace halvod::testing {

namespace fs = std::filesystem;

namespace {

unsigned long ProcessId() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

}  // namespace

TempDir::TempDir(const std::string& prefix) {
  // Shared by all TempDir objects of the process; being atomic, it gives threads different
  // numbers.
  static std::atomic<unsigned> counter{0};
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) throw "no temporary folder: " + ec.message();
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate =
        base / (prefix + "-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++) + "-" +
                std::to_string(random() % 1000000));
    // create_directory answers false, without an error, when the name is taken.
    if (fs::create_directory(candidate, ec)) {
      // Resolves links in the temporary path itself, so path_ compares equal to other canonical
      // paths; if that fails, the unresolved name still serves.
      path_ = fs::canonical(candidate, ec);
      if (ec) path_ = candidate;
      return;
    }
    if (ec) throw "cannot make " + candidate.string() + ": " + ec.message();
  }
  throw "cannot make a fresh folder under " + base.string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without a filesystem_error, which must not escape a
  // destructor.
  fs::remove_all(path_, ec);
}

bool MakeFileLink(const fs::path& target, const fs::path& link, std::string* why) {
#if defined(_WIN32)
  // Unprivileged creation works in developer mode; older systems need the
  // flag left out, so it is retried without.
  constexpr DWORD kUnprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  if (!CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), kUnprivileged) &&
      !CreateSymbolicLinkW(link.wstring().c_str(), target.wstring().c_str(), 0)) {
    *why = "CreateSymbolicLinkW failed with error " + std::to_string(GetLastError());
    return false;
  }
  // Reads the attributes of the link itself, not its target, so a link to a missing file passes
  // too.
  const DWORD attributes = GetFileAttributesW(link.wstring().c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    *why = "symbolic links are reported made but do not appear on this system";
    return false;
  }
  return true;
#else
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  if (ec) *why = "cannot link " + link.string() + ": " + ec.message();
  return !ec;
#endif
}

}  // namespace halvod::testing

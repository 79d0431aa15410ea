/*
 * Resolves a path to the place it really leads to, and tests by path elements alone whether one
 * path lies under another. The test reads no disk, so links are seen through only when both paths
 * went through the resolving step first.
 */
#include "server/fs/real_path.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#endif

namespace halvod {

#if defined(_WIN32)

std::filesystem::path RealPath(const std::filesystem::path& path, std::error_code& ec) {
  ec.clear();
  // Backup semantics: folders open too. Sharing everything: nobody else's
  // access is disturbed; no access rights are asked for.
  HANDLE h = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    ec.assign(static_cast<int>(GetLastError()), std::system_category());
    return {};
  }
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  // When the buffer is too small the call returns the size needed, terminator included, and on
  // success the length without it. Hence the comparison with >=.
  if (n >= buffer.size()) {
    buffer.assign(n + 1, L'\0');
    n = GetFinalPathNameByHandleW(h, buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  // Read before CloseHandle, which may overwrite it.
  const DWORD error = GetLastError();
  CloseHandle(h);
  if (n == 0 || n >= buffer.size()) {
    ec.assign(static_cast<int>(n == 0 ? error : ERROR_INSUFFICIENT_BUFFER), std::system_category());
    return {};
  }
  buffer.resize(n);
  // "\\?\C:\dir" -> "C:\dir"; "\\?\UNC\server\share" -> "\\server\share".
  if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    // Tested before the shorter prefix, which would match too and leave "UNC\server\share".
    buffer = L"\\\\" + buffer.substr(8);
  } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
    buffer = buffer.substr(4);
  }
  return std::filesystem::path(buffer);
}

#else

std::filesystem::path RealPath(const std::filesystem::path& path, std::error_code& ec) {
  return std::filesystem::canonical(path, ec);
}

#endif

// Whole elements are compared, so "/srv/library/a" is not within "/srv/lib", while the root itself
// is.
bool PathWithin(const std::filesystem::path& file, const std::filesystem::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (f == file.end() || *f != *r) return false;
  }
  return true;
}

}  // namespace halvod

// RealPath: the absolute path a file or folder really lives at, every link
// (and, on Windows, every junction) followed. The server checks library
// paths against its roots with it, so a link inside a root that leads out
// of it is seen as outside.
//
// std::filesystem::canonical does this on POSIX; the Windows C++ runtime we
// build with resolves "." and ".." but follows neither symbolic links nor
// junctions, so there the path comes from the opened file's handle instead.
// Thread-safe.
#pragma once

#include <filesystem>
#include <system_error>

namespace halvod {

// The real path of an existing `path`; on failure an empty path with `ec` set.
std::filesystem::path RealPath(const std::filesystem::path& path, std::error_code& ec);

// True when `file` lies in `root` or below, element by element (both real
// paths; a trailing separator of the root does not count).
bool PathWithin(const std::filesystem::path& file, const std::filesystem::path& root);

}  // namespace halvod

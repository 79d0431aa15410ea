// The native library host of halvod: a shared library written for halvod
// (include/halvo_native.h) that describes its own types and methods, loaded
// into halvod's process and called directly.
//
// Ownership: LoadNativeLibrary answers a HostedLibrary that owns the loaded
// library and every instance made through it.
//
// Thread-safety: as HostedLibrary (server/library_host.h); the file-name
// functions are pure.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "server/library_host.h"

namespace halvod {

// Maps a requested native library path to this platform's file for the same
// library. Windows: unchanged. Elsewhere, a name ending in ".dll" (any case)
// maps "dir/name.dll" to "dir/libname.so"; any other name is unchanged.
std::string NativeFileNameFor(const std::string& requested_path);
// Every file to try for `requested_path`, first existing one wins:
// NativeFileNameFor's answer, then (".dll" names, not on Windows)
// "dir/name.so".
std::vector<std::string> NativeFileCandidates(const std::string& requested_path);

// Loads the native library at `resolved_path` (an existing file, already
// checked against the library roots) and reads its description. Throws
// std::string when it cannot be opened, lacks the entry point, or describes
// itself inconsistently.
std::unique_ptr<HostedLibrary> LoadNativeLibrary(const std::string& resolved_path);

}  // namespace halvod

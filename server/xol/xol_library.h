// The ".xol" library host: a YAML file that binds functions of an ordinary C
// library (one never written for halvod) as the types and methods of a
// hosted library. The functions are called through libffi; docs/xol.md
// describes the format.
//
// Ownership: LoadXolLibrary answers a HostedLibrary that owns the opened C
// library and every instance made through it; the settings are shared with
// it and must not change afterwards.
//
// Thread-safety: as HostedLibrary. A stateless type's functions may run on
// several threads at once; calls on one instance never overlap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/library_host.h"

namespace halvod {

struct XolSettings {
  // Folders a ".xol" file may name its C library in (after "..", links and
  // relative paths are resolved). Normally the server's library roots.
  std::vector<std::filesystem::path> roots;
  // Libraries a ".xol" file may name by soname alone ("libm.so.6"), opened
  // through the system's own search; anything else must be a file inside
  // `roots`. Empty: no system library may be named.
  std::vector<std::string> allowed_sonames;

  // Elements of one array argument or result, checked before any buffer for
  // it is made (match the server's wire limit).
  uint64_t max_array_length = uint64_t{16} << 20;
  // Bytes of one text a C function answers, or of a text buffer it fills.
  uint64_t max_text_bytes = uint64_t{1} << 20;
  // Bytes of one ".xol" file.
  uint64_t max_file_bytes = uint64_t{1} << 20;
};

// Reads the ".xol" file at `resolved_path` (an existing file, already
// checked against the library roots), checks all of it, opens the C library
// it names and prepares every call. Throws std::string "file:line: reason"
// for the first problem found; nothing is kept from a refused file.
// REQUIRES: settings != nullptr.
std::unique_ptr<HostedLibrary> LoadXolLibrary(const std::string& resolved_path,
                                              std::shared_ptr<const XolSettings> settings);

}  // namespace halvod

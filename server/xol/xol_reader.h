// Reading a ".xol" file: its text (bounded), its YAML, and every rule of the
// format, into a Binding. Nothing here opens the C library; that and the
// symbol lookups are the host's (xol_library.cpp). Stateless; thread-safe.
#pragma once

#include <string>

#include "server/xol/xol_binding.h"
#include "server/xol/xol_library.h"

namespace halvod {
namespace xol {

// Reads and checks the file at `path`. Throws std::string
// "path:line: reason" (line 0 when the file as a whole is at fault); for
// faulty methods one such line per method (at most 20), joined with "****".
Binding ReadXolFile(const std::string& path, const XolSettings& settings);
// The same for text already read; `path` names the file in messages and is
// where a relative `library:` is resolved from. Opens nothing but the
// library path's folders (to resolve it); the length bound is the caller's.
Binding ReadXolText(const std::string& path, const std::string& text, const XolSettings& settings);

// Where the library a ".xol" file names is opened from. `named` is the
// file's `library:` text, `xol_file` the file's own path. An allowed soname
// (no separator) answers itself with *system = true; anything else is a path,
// relative to the ".xol" file's folder, that must resolve (through "..",
// links) to a regular file inside a root. Throws std::string with the reason.
std::string ResolveXolLibrary(const std::string& named, const std::string& xol_file,
                              const XolSettings& settings, bool* system);

}  // namespace xol
}  // namespace halvod

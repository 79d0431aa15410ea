// Reading a whole file that people write, with a bound on its size. The
// callers word their own failure reports from what this answers.
// Stateless; safe from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace yamlfile {

struct FileText {
  bool opened = false;      // false: the file could not be opened
  bool read_error = false;  // the read stopped on an error; `text` holds what came before
  bool too_large = false;   // more than the bound; `text` holds the first part
  std::string text;
};

// The bytes of `path`, at most `max_bytes` of them (a larger file answers
// too_large once more than that is read).
FileText ReadFileText(const std::string& path,
                      uint64_t max_bytes = std::numeric_limits<uint64_t>::max());

}  // namespace yamlfile

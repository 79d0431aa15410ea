/*
 * Reads a file in 8 KiB blocks and stops once the text passes the bound.
 */
#include "yamlfile/file_text.h"

#include <fstream>

namespace yamlfile {

FileText ReadFileText(const std::string& path, uint64_t max_bytes) {
  FileText out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  out.opened = true;
  char buffer[8192];
  while (in) {
    in.read(buffer, sizeof(buffer));
    out.text.append(buffer, static_cast<size_t>(in.gcount()));
    if (out.text.size() > max_bytes) {
      out.too_large = true;
      return out;
    }
  }
  // The short last read sets failbit too, so only badbit means an error.
  out.read_error = in.bad();
  return out;
}

}  // namespace yamlfile

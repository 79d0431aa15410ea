/*
 * Escapes control characters, and on request separator stars, so that quoted text fits a one-line
 * report.
 */
#include "yamlfile/problems.h"

namespace yamlfile {

std::string Printable(const std::string& text, Shown how) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Tests the output, not the input: an escaped star ends in "a", so the count of stars starts
    // again after it.
    const bool completes_separator = how == Shown::kOneDetail && c == '*' && out.size() >= 3 &&
                                     out.compare(out.size() - 3, 3, "***") == 0;
    if (u < 0x20 || u == 0x7f || completes_separator) {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string Problem(const std::string& file, int line, const std::string& why, Shown how) {
  return file + ":" + std::to_string(line) + ": " + Printable(why, how);
}

}  // namespace yamlfile

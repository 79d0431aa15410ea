/*
 * Builds the text of two YAML descriptions of one type by appending a block per method to a fixed
 * head, and reads or writes whole files. Both builders take their method names from the same
 * function, so index k means the same name in either file.
 */
#include "bench/wide_files.h"

#include <cstdio>
#include <fstream>
#include <iterator>

#include "bench/program.h"

namespace bench {

std::string WideMethodName(int k) {
  char name[16];
  // Four digits are a minimum: 7 gives "M0007", 12345 gives "M12345". Any int fits in the 16
  // bytes.
  std::snprintf(name, sizeof name, "M%04d", k);
  return name;
}

std::string WideXol(int methods) {
  std::string t = "library: libm.so.6\ntypes:\n  - name: Wide\n    methods:\n";
  for (int k = 0; k < methods; ++k) {
    // The leading spaces are YAML structure: each block must stay nested under "methods:".
    t += "      - name: " + WideMethodName(k) +
         "\n        symbol: hypot\n"
         "        arguments:\n"
         "          - {name: x, type: Double}\n"
         "          - {name: y, type: Double}\n"
         "        results:\n"
         "          - {name: r, type: Double}\n"
         "        params:\n"
         "          - {c: double, arg: x}\n"
         "          - {c: double, arg: y}\n"
         "        return: {c: double, result: r}\n";
  }
  return t;
}

std::string WideDriver(int methods) {
  std::string t =
      "description: wide\ntypes:\n  - name: Wide\n    methods:\n"
      "      - name: Open\n        open: true\n        arguments:\n"
      "          - {name: resource, type: String}\n";
  // Open is already in the list, so the type ends up with `methods` + 1 methods.
  for (int k = 0; k < methods; ++k) {
    t += "      - name: " + WideMethodName(k) +
         "\n        write: \"SET {x},{y}\"\n"
         "        arguments:\n"
         "          - {name: x, type: Double}\n"
         "          - {name: y, type: Double}\n";
  }
  return t;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open sets failbit without eofbit and ends here; an empty file yields an empty text.
  if (!in && !in.eof()) Die("cannot read " + path);
  return text;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Die("cannot write " + path);
}

}  // namespace bench

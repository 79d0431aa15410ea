// ServerRecord: what this process has had each method server (host, port)
// import, in order, and which run of the server took the imports. A
// transport that reconnects to a new run of that server (one whose greeting
// names another instance) has it import them again, so that objects handed
// out before a restart keep working after it. Process-wide; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "halvo/wire/catalog.h"

namespace halvo {

struct ImportedLibrary {
  ImportKind kind = ImportKind::kNative;
  std::string path;
};

// Notes an import the server run `instance` took (once per kind and path).
void RecordImport(const std::string& host, uint16_t port, const ImportedLibrary& library,
                  const std::string& instance);
// The imports to repeat on a connection to the server run `instance`: every
// one recorded when they were taken by another run; none when `instance` is
// empty (a server that does not say) or took them itself.
std::vector<ImportedLibrary> ImportsToRepeat(const std::string& host, uint16_t port,
                                             const std::string& instance);
// Notes that the server run `instance` now holds every recorded import.
void MarkImported(const std::string& host, uint16_t port, const std::string& instance);

}  // namespace halvo

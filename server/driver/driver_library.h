// The instrument-driver host of halvod: a driver file (YAML, see
// docs/drivers.md) hosted as a library. Each type of the file is an
// instrument type; an instance is one instrument session, opened by the
// type's open method with a resource string, closed by its close method or
// when the instance is released.
//
// Thread-safety: as HostedLibrary (server/library_host.h). Calls on one
// instance are serialised here; sessions of the same instrument never
// interleave their commands, whatever library or instance they belong to.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "server/driver/resource.h"
#include "server/library_host.h"

namespace halvod {

using driver::Alias;
using driver::ParseAlias;  // "RESOURCE=HOST:PORT" or "RESOURCE=gateway:HOST:PORT"

// What every driver library of one server shares. Immutable once given.
struct DriverSettings {
  // Where resources other than TCPIP::host::port::SOCKET lead (first match
  // wins; an exact resource before a board such as "GPIB0").
  std::vector<Alias> aliases;
  // A session's timeout when neither the driver file nor the open call sets one.
  std::chrono::milliseconds default_timeout{2000};
  // Largest reply a session reads: a text line or a binary block's payload.
  size_t max_reply_bytes = size_t{64} << 20;
  // Error entries read after one command before giving up on the queue.
  size_t max_error_entries = 32;
};

// Reads and checks the driver file at `resolved_path` (an existing file,
// already checked against the library roots). Throws std::string: every
// problem of the file, each "file:line: reason", joined with "****"; nothing
// is hosted then. `settings` must not be null.
std::unique_ptr<HostedLibrary> LoadDriverLibrary(const std::string& resolved_path,
                                                 std::shared_ptr<const DriverSettings> settings);
// The same for driver text already in memory; `label` names it in messages.
std::unique_ptr<HostedLibrary> LoadDriverText(const std::string& label, const std::string& text,
                                              std::shared_ptr<const DriverSettings> settings);

}  // namespace halvod

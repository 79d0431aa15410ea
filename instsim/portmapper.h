// Portmapper: instsim's own answers to portmapper version 2 calls, for
// where no rpcbind runs (a test's private network namespace). It knows its
// own program and what was set: NULL, GETPORT and DUMP answer anyone; SET and
// UNSET only callers on the loopback address, as a system portmapper does.
//
// Thread-safe: the table has its own lock (TCP and UDP calls come from any
// thread).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vxi11/portmap.h"

namespace instsim {

class Portmapper {
 public:
  // Knows itself on `own_port` (TCP and UDP).
  explicit Portmapper(uint16_t own_port);

  // Adds or replaces the mapping of its program, version and protocol.
  void Set(const vxi11::Mapping& mapping);
  // The reply record to a call record (empty: none, the record was no call).
  std::string Handle(std::string_view record, bool from_loopback);

 private:
  std::mutex mutex_;
  std::vector<vxi11::Mapping> mappings_;
};

}  // namespace instsim

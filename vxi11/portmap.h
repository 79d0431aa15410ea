// The portmapper, version 2 (program 100000 on port 111): which port serves
// an RPC program. GETPORT, SET and UNSET take one mapping; GETPORT answers a
// port (0: not registered), SET and UNSET a truth value; DUMP answers every
// mapping.
//
// Plain values, no shared state: thread-compatible.
#pragma once

#include <cstdint>
#include <vector>

#include "vxi11/xdr.h"

namespace vxi11 {

constexpr uint32_t kPortmapProgram = 100000;
constexpr uint32_t kPortmapVersion = 2;
constexpr uint16_t kPortmapPort = 111;

constexpr uint32_t kPmapNull = 0;
constexpr uint32_t kPmapSet = 1;
constexpr uint32_t kPmapUnset = 2;
constexpr uint32_t kPmapGetport = 3;
constexpr uint32_t kPmapDump = 4;

constexpr uint32_t kProtocolTcp = 6;
constexpr uint32_t kProtocolUdp = 17;

// A dump longer than this is refused when decoded.
constexpr size_t kMaxMappings = 4096;

struct Mapping {
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t protocol = kProtocolTcp;
  uint32_t port = 0;  // ignored by GETPORT and UNSET

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
  bool operator==(const Mapping& o) const {
    return program == o.program && version == o.version && protocol == o.protocol && port == o.port;
  }
};

// GETPORT's result.
struct PortResult {
  uint32_t port = 0;

  void Encode(XdrWriter& w) const { w.U32(port); }
  bool Decode(XdrReader& r) { return r.U32(&port); }
};

// SET's and UNSET's result.
struct BoolResult {
  bool value = false;

  void Encode(XdrWriter& w) const { w.Bool(value); }
  bool Decode(XdrReader& r) { return r.Bool(&value); }
};

// DUMP's result: a list written as "another follows" flags before each entry.
struct MappingList {
  std::vector<Mapping> entries;

  void Encode(XdrWriter& w) const;
  // Fails past kMaxMappings entries.
  bool Decode(XdrReader& r);
};

}  // namespace vxi11

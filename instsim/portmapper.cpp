/*
 * Answers portmapper calls from a table held in memory. The constructor puts in the portmapper's
 * own two entries, Set adds services from inside the program, and Handle decodes one call record,
 * reads or changes the table and returns the encoded reply. The table holds at most one entry per
 * program, version and protocol, which every path that adds one preserves.
 */
#include "instsim/portmapper.h"

#include <algorithm>

#include "instsim/rpc_stream.h"

namespace instsim {

using namespace vxi11;

namespace {

// The port is left out, as it is what a lookup by these three fields is meant to find.
bool SameService(const Mapping& a, const Mapping& b) {
  return a.program == b.program && a.version == b.version && a.protocol == b.protocol;
}

}  // namespace

Portmapper::Portmapper(uint16_t own_port) {
  mappings_.push_back({kPortmapProgram, kPortmapVersion, kProtocolTcp, own_port});
  mappings_.push_back({kPortmapProgram, kPortmapVersion, kProtocolUdp, own_port});
}

void Portmapper::Set(const Mapping& mapping) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(mappings_.begin(), mappings_.end(),
                         [&](const Mapping& m) { return SameService(m, mapping); });
  // Replaces where the remote SET in Handle would refuse, so the program itself can move a service
  // to a new port.
  if (it != mappings_.end()) {
    *it = mapping;
  } else {
    mappings_.push_back(mapping);
  }
}

std::string Portmapper::Handle(std::string_view record, bool from_loopback) {
  std::optional<RoutedCall> call = CheckCall(record, kPortmapProgram, kPortmapVersion);
  if (!call) return std::string();
  if (call->refusal) return *call->refusal;
  const uint32_t xid = call->header.xid;
  XdrReader args(call->args);
  // Taken once the record has been checked, and held until the reply is built, so a lookup and the
  // change that follows it are one step for other threads.
  std::lock_guard<std::mutex> lock(mutex_);
  switch (call->header.procedure) {
    case kPmapNull:
      return AcceptedReply(xid, Void{});
    case kPmapGetport: {
      Mapping wanted;
      if (!DecodeBody(args, &wanted)) return RefusedReply(xid, AcceptStat::kGarbageArgs);
      PortResult result;
      for (const Mapping& m : mappings_) {
        // Needs no break, because at most one entry can match. Without a match, result keeps its
        // initial value.
        if (SameService(m, wanted)) result.port = m.port;
      }
      return AcceptedReply(xid, result);
    }
    case kPmapSet:
    case kPmapUnset: {
      Mapping given;
      if (!DecodeBody(args, &given)) return RefusedReply(xid, AcceptStat::kGarbageArgs);
      BoolResult result;
      // Covers every version and protocol of the portmapper's own program, so no caller can remove
      // or add to the entries made by the constructor.
      const bool own = given.program == kPortmapProgram;
      // A caller that fails this test still gets an accepted reply, carrying the untouched result
      // instead of an RPC error.
      if (from_loopback && !own) {
        auto it = std::find_if(mappings_.begin(), mappings_.end(),
                               [&](const Mapping& m) { return SameService(m, given); });
        if (call->header.procedure == kPmapSet) {
          // As a system portmapper: a service already mapped is not taken over.
          result.value = it == mappings_.end() && given.port != 0;
          if (result.value) mappings_.push_back(given);
        } else {
          // UNSET removes every protocol of the program and version.
          const size_t before = mappings_.size();
          // Protocol is not compared here, unlike in SameService: one UNSET naming TCP also drops
          // the UDP entry of that program and version.
          mappings_.erase(std::remove_if(mappings_.begin(), mappings_.end(),
                                         [&](const Mapping& m) {
                                           return m.program == given.program &&
                                                  m.version == given.version;
                                         }),
                          mappings_.end());
          result.value = mappings_.size() != before;
        }
      }
      return AcceptedReply(xid, result);
    }
    case kPmapDump: {
      Void none;
      if (!DecodeBody(args, &none)) return RefusedReply(xid, AcceptStat::kGarbageArgs);
      MappingList list;
      // Copies the table while the lock is held.
      list.entries = mappings_;
      return AcceptedReply(xid, list);
    }
    default:
      return RefusedReply(xid, AcceptStat::kProcUnavail);
  }
}

}  // namespace instsim

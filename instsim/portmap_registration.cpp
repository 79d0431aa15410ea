/*
 * Makes the core channel known to a running portmapper, and withdraws it again, by remote calls.
 * Each function opens its own client for one host and port and sends its requests through Change.
 */
#include "instsim/portmap_registration.h"

#include "instsim/rpc_client.h"
#include "vxi11/messages.h"
#include "vxi11/portmap.h"

namespace instsim {

using namespace vxi11;

namespace {

// Set and unset share argument and result types, so the procedure number is all that differs.
bool Change(RpcClient& client, uint32_t procedure, const Mapping& mapping) {
  return client.Call<Mapping, BoolResult>(kPortmapProgram, kPortmapVersion, procedure, mapping)
      .value;
}

}  // namespace

void RegisterCoreChannel(const std::string& host, uint16_t portmapper_port, uint16_t core_port,
                         std::chrono::milliseconds timeout) {
  RpcClient client(host, portmapper_port, timeout);
  // The answer is ignored, since having nothing to remove is normal on a first run. It must come
  // before the set, which a portmapper refuses for a service already mapped.
  Change(client, kPmapUnset, {kCoreProgram, kVxi11Version, kProtocolTcp, 0});
  if (!Change(client, kPmapSet, {kCoreProgram, kVxi11Version, kProtocolTcp, core_port})) {
    throw "the portmapper on " + host + ":" + std::to_string(portmapper_port) +
        " refused the VXI-11 core channel";
  }
}

bool UnregisterCoreChannel(const std::string& host, uint16_t portmapper_port,
                           std::chrono::milliseconds timeout) {
  RpcClient client(host, portmapper_port, timeout);
  return Change(client, kPmapUnset, {kCoreProgram, kVxi11Version, kProtocolTcp, 0});
}

}  // namespace instsim

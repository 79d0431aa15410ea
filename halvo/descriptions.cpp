/*
 * Reads an entry's spec straight from its model data and puts a kind into words, while the two
 * listings ask the transport for a host and port inside AtContractEdge.
 */
#include "halvo/descriptions.h"

#include "halvo/contract_edge.h"
#include "halvo/model.h"
#include "halvo/transport.h"

namespace halvo {

const ArgSpec& SpecOf(const ArgResultInterface& entry) { return ModelBuilder::Data(entry).entry; }

std::string KindWords(int kind) {
  if (kind == kNativeArgKind) return "native";
  if (kind == 0) return "value";
  return "kind " + std::to_string(kind);
}

RootsListing ListRoots(const std::string& host, uint16_t port) {
  // Finding the transport happens inside the edge too, so a wire::Failure from that step is also
  // turned into contract text.
  return AtContractEdge([&] { return TransportFor(host, port)->ListRoots(); });
}

std::vector<ResourceEntry> ListResources(const std::string& host, uint16_t port,
                                         const std::vector<std::string>& hosts) {
  return AtContractEdge([&] { return TransportFor(host, port)->ListResources(hosts); });
}

}  // namespace halvo

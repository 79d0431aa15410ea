// Instrument resources and where they lead. A resource names an instrument
// as a component writes it ("GPIB0::20::INSTR", "TCPIP0::10.0.0.5::5025::SOCKET").
// Socket resources lead to their own host and port; every other resource
// (GPIB, USB, ASRL, "TCPIP::host::INSTR") leads wherever the server's alias
// table says: straight to a socket, or to a GPIB-to-LAN gateway that is told
// the instrument's bus address before each command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvod {
namespace driver {

// One entry of the alias table: resource -> socket address.
struct Alias {
  // Normalised (NormalizeResource). A resource of one part such as "GPIB0"
  // stands for every address on that board (gateways only make sense then).
  std::string resource;
  std::string host;
  uint16_t port = 0;
  bool gateway = false;  // send "++addr N" (N: the resource's address) before each command
};

// Reads the command-line form "RESOURCE=HOST:PORT" or
// "RESOURCE=gateway:HOST:PORT" (an IPv6 host in brackets: "[::1]:5025").
// Throws std::string naming the text and what was expected.
Alias ParseAlias(const std::string& text);

// The resource with ":" and "::" alike as separators, empty parts dropped,
// every part in upper case, joined with "::": "gpib0:20::instr" ->
// "GPIB0::20::INSTR". A part in brackets ("[::1]") is kept whole.
std::string NormalizeResource(const std::string& resource);

// Where a resource leads.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
  int bus_address = -1;  // gateway: the address sent with "++addr"; else -1
};

// Resolves `resource` through `aliases` (exact resource first, then its
// board), else as a socket resource. Throws std::string naming the resource
// when neither applies, or when a gateway alias meets a resource without a
// bus address.
Endpoint ResolveResource(const std::string& resource, const std::vector<Alias>& aliases);

}  // namespace driver
}  // namespace halvod

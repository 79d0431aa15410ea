// An alias line and a resource, as an operator and a component write them:
// sockets, gateways, IPv6 hosts in brackets, boards, and the shapes around
// the edges (no "=", no port, a bus address past 30, empty parts).
#include "fuzz/seeds.h"

namespace fuzz {

std::vector<Seed> ResourceSeeds() {
  const char* const kTexts[][2] = {
      {"socket", "GPIB0::20::INSTR=127.0.0.1:5025\nTCPIP0::10.0.0.5::5025::SOCKET"},
      {"gateway", "GPIB1=gateway:lab-gw:1234\ngpib1::7::instr"},
      {"gateway_no_address", "GPIB1=GATEWAY:lab-gw:1234\nGPIB1::INSTR"},
      {"gateway_far", "GPIB1=gateway:lab-gw:1234\nGPIB1::31::INSTR"},
      {"ipv6", "TCPIP::scope::INSTR=[::1]:5025\ntcpip:scope:instr"},
      {"ipv6_socket", "x\nTCPIP0::[fe80::1]::5025::SOCKET"},
      {"usb", "USB0::0x0957::0x1796::MY1::INSTR=host:1\nUSB0::0x0957::0x1796::MY1::INSTR"},
      {"no_equals", "GPIB0::20::INSTR\nGPIB0::20::INSTR"},
      {"no_port", "GPIB0=host\nASRL1::INSTR"},
      {"bad_port", "GPIB0=host:65536\nTCPIP::h::0::SOCKET"},
      {"empty_parts", "::=:1\n::::"},
      {"brackets", "[a:b]=[h]:2\n[a:b]"},
      {"unclosed", "[GPIB0=h:3\n[GPIB0"},
      {"empty", ""},
  };
  std::vector<Seed> seeds;
  for (const auto& t : kTexts) seeds.push_back(Seed{t[0], t[1]});
  return seeds;
}

}  // namespace fuzz

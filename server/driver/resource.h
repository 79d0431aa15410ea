// Instrument resources and where they lead. A resource names an instrument
// as a component writes it ("GPIB0::20::INSTR", "TCPIP0::10.0.0.5::5025::SOCKET",
// "TCPIP::scope.lab::INSTR", "ASRL/dev/ttyUSB0::INSTR"). Every resource is
// normalised first (NormalizeResource), so that aliases, locks and the
// instrument table agree however it is spelled.
//
// Where a resource leads (an Endpoint):
//   - TCPIP[board]::host::port::SOCKET: a raw socket to host:port;
//   - TCPIP[board]::host[::device]::INSTR: a VXI-11 device (default "inst0"),
//     its core port asked from the host's portmapper;
//   - ASRL<n>::INSTR and ASRL<path>::INSTR: a serial port (n: /dev/ttyS<n-1>);
//   - anything else, and any of the above the alias table names: wherever
//     the alias says (a socket, a "++addr" gateway, a VXI-11 device, a
//     serial port with its settings).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace halvod {
namespace driver {

// Settings of a serial line. Defaults: 9600 baud, 8 data bits, no parity,
// one stop bit, no flow control.
struct SerialSettings {
  enum class Parity { kNone, kOdd, kEven };
  enum class StopBits { kOne, kOnePointFive, kTwo };
  enum class FlowControl { kNone, kXonXoff, kRtsCts };
  unsigned baud = 9600;
  unsigned data_bits = 8;  // 5 to 8
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;
  FlowControl flow_control = FlowControl::kNone;
};

// Sets `key` ("baud", "data_bits", "parity", "stop_bits", "flow_control")
// of `s` from its text ("115200", "7", "even", "2", "rts_cts"). Throws
// std::string naming the key and the values it takes.
void SetSerialSetting(SerialSettings* s, const std::string& key, const std::string& value);
// "9600 8N1", "115200 7E2 rts_cts": a serial line's settings for messages.
std::string DescribeSerial(const SerialSettings& s);

// How an endpoint is reached.
enum class TransportKind {
  kSocket,   // raw SCPI over TCP
  kGateway,  // raw SCPI over TCP with "++addr N" before each command
  kVxi11,    // ONC RPC: portmapper, core and abort channels
  kSerial,   // a serial port
};

// Where a resource leads.
struct Endpoint {
  TransportKind kind = TransportKind::kSocket;
  std::string host;       // socket, gateway, VXI-11: without brackets
  uint16_t port = 0;      // socket, gateway; VXI-11: 0 asks the portmapper
  int bus_address = -1;   // gateway: the address sent with "++addr"; else -1
  std::string device;     // VXI-11: the device name, "inst0", "gpib0,20"
  std::string path;       // serial: the device file
  SerialSettings serial;  // serial
  // Serial: the settings the alias wrote, in order, so that a session can
  // apply them over the driver file's.
  std::vector<std::pair<std::string, std::string>> serial_given;
};

// One entry of the alias table: resource -> endpoint.
struct Alias {
  // Normalised (NormalizeResource). A resource of one part such as "GPIB0"
  // stands for every address on that board (gateways only make sense then:
  // "++addr" gateways, and VXI-11 gateways whose device gets ",ADDR").
  std::string resource;
  Endpoint target;
};

// Reads the command-line form "RESOURCE=TARGET", TARGET one of
//   HOST:PORT                a socket (an IPv6 host in brackets: "[::1]:5025")
//   gateway:HOST:PORT        a "++addr" gateway
//   vxi11:HOST[:PORT][/DEV]  a VXI-11 device (PORT skips the portmapper;
//                            DEV default "inst0"; a board alias's DEV such
//                            as "gpib0" gets ",ADDR" from the resource)
//   serial:PATH[,KEY=VALUE]  a serial port with settings (SetSerialSetting)
// Throws std::string naming the text and what was expected.
Alias ParseAlias(const std::string& text);

// The resource in one canonical spelling: ":" and "::" alike as separators,
// class words and everything else in upper case (a serial device path
// keeps its case), board 0 when none is written, INSTR added where VISA
// implies it: "gpib::5" -> "GPIB0::5::INSTR", "TCPIP::h::INSTR" ->
// "TCPIP0::H::INST0::INSTR", "asrl/dev/ttyUSB0" -> "ASRL/dev/ttyUSB0::INSTR".
// A part in brackets ("[::1]") is kept whole.
std::string NormalizeResource(const std::string& resource);

// Resolves `resource` through `aliases` (exact resource first, then its
// board), else by its own form (SOCKET, TCPIP INSTR, ASRL). Throws
// std::string naming the resource when none applies, or when a gateway
// alias meets a resource without a bus address.
Endpoint ResolveResource(const std::string& resource, const std::vector<Alias>& aliases);

// Identifies the instrument an endpoint reaches among all sessions: the same
// for every spelling of its resource (hosts as given; the session adds the
// resolved address).
std::string EndpointKey(const Endpoint& e);

}  // namespace driver
}  // namespace halvod

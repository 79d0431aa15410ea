// What every transport shares: the defaults of the operations a wire may
// lack, and the choice of transport for an endpoint.
#include "server/driver/transport.h"

#include "server/driver/scpi_format.h"
#include "server/driver/serial_transport.h"
#include "server/driver/socket_transport.h"
#include "server/driver/vxi11_transport.h"

namespace halvod {
namespace driver {

namespace {

// Throws the bare struct, which does not derive from std::exception, so a handler must name
// TransportFailure. Being noreturn lets the defaults below with a result type end without a return
// statement.
[[noreturn]] void NotOffered(const char* what) {
  throw TransportFailure{std::string(what) + " is not offered by this transport"};
}

}  // namespace

const char* DeviceOpName(DeviceOp op) {
  switch (op) {
    case DeviceOp::kTrigger:
      return "trigger";
    case DeviceOp::kClear:
      return "clear";
    case DeviceOp::kRemote:
      return "remote";
    case DeviceOp::kLocal:
      return "local";
  }
  // Reached only by a value outside the enumerators.
  return "?";
}

std::string DescribeEndpoint(const Endpoint& e) {
  switch (e.kind) {
    case TransportKind::kSocket:
    case TransportKind::kGateway: {
      std::string where = e.host + ":" + std::to_string(e.port);
      // A negative bus address means there is none to show; 0 is a real address and is printed.
      if (e.bus_address >= 0) where += ", gateway address " + std::to_string(e.bus_address);
      return where;
    }
    case TransportKind::kVxi11:
      // Port 0 stands for a port not given, which Vxi11Transport::Open asks of the portmapper, so
      // none is shown.
      return "VXI-11 " + e.host + (e.port != 0 ? ":" + std::to_string(e.port) : "") + " " +
             e.device;
    case TransportKind::kSerial:
      return e.path + " " + DescribeSerial(e.serial);
  }
  return "";
}

std::string Seconds(std::chrono::milliseconds ms) {
  // Dividing as double keeps the fraction: 250 ms gives 0.25, where integer division would give 0.
  return ShortestReal(static_cast<double>(ms.count()) / 1000.0) + " s";
}

uint8_t Transport::ReadStatusByte(Clock::time_point) { NotOffered("reading the status byte"); }
void Transport::Device(DeviceOp op, Clock::time_point) { NotOffered(DeviceOpName(op)); }
void Transport::LockDevice(std::chrono::milliseconds, Clock::time_point) {
  NotOffered("the device lock");
}
void Transport::UnlockDevice(Clock::time_point) { NotOffered("the device lock"); }
bool Transport::WaitServiceRequest(Clock::time_point) { NotOffered("the service request event"); }

// Only constructs: a Vxi11Transport resolves its host here and may throw, but connects no channel
// until Open.
std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint,
                                         std::chrono::milliseconds timeout) {
  switch (endpoint.kind) {
    case TransportKind::kSocket:
    case TransportKind::kGateway:
      return std::make_unique<SocketTransport>(endpoint, timeout);
    case TransportKind::kVxi11:
      return std::make_unique<Vxi11Transport>(endpoint, timeout);
    case TransportKind::kSerial:
      return std::make_unique<SerialTransport>(endpoint);
  }
  // An unhandled kind throws, so a caller never gets a null transport.
  throw TransportFailure{"no transport for this resource"};
}

}  // namespace driver
}  // namespace halvod

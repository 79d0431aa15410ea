// Transport: the seam between an instrument session and the wire that
// reaches its instrument. A session frames replies (lines, binary blocks)
// and writes every message text; a transport only moves bytes, each
// operation by a deadline, and offers the instrument operations its wire
// has (a VXI-11 link reads the status byte, triggers, clears, locks; a raw
// socket does none of them natively and the session sends the IEEE 488.2
// command instead).
//
// Transports: SocketTransport (raw SCPI over TCP, also for "++addr"
// gateways), Vxi11Transport (ONC RPC), SerialTransport (serial ports).
//
// Thread-safety: one transport is used by one thread at a time (its session's).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "server/driver/resource.h"

namespace halvod {
namespace driver {

using Clock = std::chrono::steady_clock;

// A failure of a transport operation: `what` completes "Instrument R (W): ".
struct TransportFailure {
  std::string what;
};

// What a read or a write came to.
struct IoResult {
  // kRefused: the device answered with an error (the link stays usable).
  enum Status { kOk, kTimeout, kClosed, kLost, kRefused } status = kOk;
  size_t bytes = 0;  // read: bytes placed in the buffer
  bool end = false;  // read: the device ended its message here (VXI-11 END)
  // read: the failure is the write's that went before (a write whose
  // outcome a transport learns only with the read; see Write).
  bool sending = false;
  std::string why;  // kLost, kRefused: the system's or the protocol's text
};

// Instrument operations beyond writing and reading.
enum class DeviceOp { kTrigger, kClear, kRemote, kLocal };
const char* DeviceOpName(DeviceOp op);  // "trigger", "clear", "remote", "local"

class Transport {
 public:
  virtual ~Transport() = default;

  // Identifies the instrument among all sessions (EndpointKey with the
  // address resolved).
  virtual std::string Key() const = 0;

  virtual bool IsOpen() const = 0;
  // Opens (or opens again after Close). Throws TransportFailure.
  virtual void Open(Clock::time_point deadline) = 0;
  virtual void Close() = 0;
  // Drops input that arrived unasked. May close the transport (a session
  // then opens it again).
  virtual void DropStale() = 0;

  // Sends `bytes` as one whole message (END after the last byte where the
  // wire has one). Never throws; the result says what happened.
  // `read_follows`: the next operation is a Read, so a transport may learn
  // the write's outcome with it (VXI-11 sends device_read right behind the
  // last device_write, saving a round trip); its failure then comes from
  // that Read with `sending` set.
  virtual IoResult Write(std::string_view bytes, Clock::time_point deadline,
                         bool read_follows = false) = 0;
  // Reads what arrives next, at most `cap` bytes. Never throws.
  virtual IoResult Read(char* buf, size_t cap, Clock::time_point deadline) = 0;
  // The character that ends a text reply, and whether the next reads may
  // stop at it: a wire that lets the device stop there (VXI-11 termchar)
  // passes it on for lines, never for binary blocks, whose bytes may hold it.
  virtual void SetTermination(char /*term*/, bool /*stop_at_it*/) {}

  // Native instrument operations. A transport answers false from Offers
  // for those it has not; the session then does without (IEEE 488.2
  // commands, polling).
  virtual bool OffersDeviceOps() const { return false; }
  // REQUIRE OffersDeviceOps(). Throw TransportFailure.
  virtual uint8_t ReadStatusByte(Clock::time_point deadline);
  virtual void Device(DeviceOp op, Clock::time_point deadline);
  // The device's own lock (VXI-11 device_lock, waiting up to `wait`).
  virtual bool OffersDeviceLock() const { return false; }
  virtual void LockDevice(std::chrono::milliseconds wait, Clock::time_point deadline);
  virtual void UnlockDevice(Clock::time_point deadline);
  // Service requests as events (the VXI-11 interrupt channel): answers
  // true when one arrived by `deadline`. REQUIRE OffersServiceRequests().
  virtual bool OffersServiceRequests() const { return false; }
  virtual bool WaitServiceRequest(Clock::time_point deadline);
};

// The transport for `endpoint`; `timeout` is the session's, for messages.
// Throws TransportFailure (an unresolvable host).
std::unique_ptr<Transport> MakeTransport(const Endpoint& endpoint,
                                         std::chrono::milliseconds timeout);

// Where `e` leads, for messages: "127.0.0.1:5025", "127.0.0.1:1234, gateway
// address 20", "VXI-11 127.0.0.1 gpib0,20", "/dev/ttyUSB0 9600 8N1".
std::string DescribeEndpoint(const Endpoint& e);

// "2 s", "0.25 s": a duration for messages.
std::string Seconds(std::chrono::milliseconds ms);

}  // namespace driver
}  // namespace halvod

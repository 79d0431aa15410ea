// Serial ports over Asio, each operation run to its deadline.
#include "server/driver/serial_transport.h"

#include <asio.hpp>

#ifndef _WIN32
#include <termios.h>
#endif

namespace halvod {
namespace driver {

// Turns Asio's asynchronous port operations into blocking calls with a deadline. Write and Read
// start one operation whose handler fills their local variables, then call Run, which drives the
// context on the calling thread until that handler has run. Open sets the line synchronously,
// without Run. A timeout leaves the port open with its input dropped, while an I/O error closes
// it, so Open must come before further use.
class SerialTransport::Io {
 public:
  asio::io_context ctx;
  // Built on `ctx`, so it must stay declared after it: members are destroyed in reverse order, and
  // the port has to go first.
  asio::serial_port port{ctx};

  // Runs the started operation until `done` or the deadline; on timeout the
  // operation is cancelled and false answered.
  bool Run(Clock::time_point deadline, const bool& done) {
    // A context that ran out of work stays stopped, and without a restart the next run would
    // return at once with no handler called.
    ctx.restart();
    ctx.run_until(deadline);
    if (done) return true;
    asio::error_code ignored;
    port.cancel(ignored);
    ctx.restart();
    // The handler writes to locals of Write or Read by reference, so it must run before they
    // return. It may set `done` here, yet the answer stays false.
    ctx.run();  // delivers the cancelled operation's handler
    Flush();
    return false;
  }

  // Drops what the port has received and not yet been read.
  void Flush() {
    if (!port.is_open()) return;
#ifdef _WIN32
    ::PurgeComm(port.native_handle(), PURGE_RXCLEAR);
#else
    ::tcflush(port.native_handle(), TCIFLUSH);
#endif
  }
};

SerialTransport::SerialTransport(const Endpoint& endpoint)
    : endpoint_(endpoint), io_(std::make_unique<Io>()) {}

SerialTransport::~SerialTransport() { Close(); }

std::string SerialTransport::Key() const { return EndpointKey(endpoint_); }

bool SerialTransport::IsOpen() const { return io_->port.is_open(); }

void SerialTransport::Close() {
  asio::error_code ignored;
  io_->port.close(ignored);
}

void SerialTransport::Open(Clock::time_point) {
  using P = SerialSettings::Parity;
  using S = SerialSettings::StopBits;
  using F = SerialSettings::FlowControl;
  // Asio refuses to open a port that is already open, so a reopen starts by closing.
  Close();
  asio::error_code ec;
  io_->port.open(endpoint_.path, ec);
  if (ec) throw TransportFailure{"cannot open the serial port: " + ec.message()};
  const SerialSettings& s = endpoint_.serial;
  auto set = [&](const auto& option, const char* what) {
    io_->port.set_option(option, ec);
    if (ec) {
      // Leaves no half-configured port open. Close keeps its own error code, so `ec` still holds
      // the reason for the message below.
      Close();
      throw TransportFailure{std::string("the serial port refuses ") + what + ": " + ec.message()};
    }
  };
  set(asio::serial_port::baud_rate(s.baud), "the baud rate");
  set(asio::serial_port::character_size(s.data_bits), "the data bits");
  set(asio::serial_port::parity(s.parity == P::kNone  ? asio::serial_port::parity::none
                                : s.parity == P::kOdd ? asio::serial_port::parity::odd
                                                      : asio::serial_port::parity::even),
      "the parity");
  set(asio::serial_port::stop_bits(s.stop_bits == S::kOne ? asio::serial_port::stop_bits::one
                                   : s.stop_bits == S::kTwo
                                       ? asio::serial_port::stop_bits::two
                                       : asio::serial_port::stop_bits::onepointfive),
      "the stop bits");
  set(asio::serial_port::flow_control(
          s.flow_control == F::kNone      ? asio::serial_port::flow_control::none
          : s.flow_control == F::kXonXoff ? asio::serial_port::flow_control::software
                                          : asio::serial_port::flow_control::hardware),
      "the flow control");
  io_->Flush();
}

void SerialTransport::DropStale() { io_->Flush(); }

IoResult SerialTransport::Write(std::string_view bytes, Clock::time_point deadline, bool) {
  IoResult r;
  bool done = false;
  asio::error_code result;
  // Completes only when all bytes are written or an error occurs. The bytes aren't copied, but Run
  // outlasts the operation, so the caller's view need only live through this call.
  asio::async_write(io_->port, asio::buffer(bytes.data(), bytes.size()),
                    [&](const asio::error_code& ec, size_t) {
                      result = ec;
                      done = true;
                    });
  if (!io_->Run(deadline, done)) {
    r.status = IoResult::kTimeout;
  } else if (result) {
    Close();
    r.status = IoResult::kLost;
    r.why = result.message();
  }
  return r;
}

IoResult SerialTransport::Read(char* buf, size_t cap, Clock::time_point deadline) {
  IoResult r;
  bool done = false;
  asio::error_code result;
  // Completes with whatever has arrived, up to `cap`: the 6 bytes of "SER,1\n" may take one call
  // or several, so a caller has to assemble lines itself.
  io_->port.async_read_some(asio::buffer(buf, cap), [&](const asio::error_code& ec, size_t n) {
    result = ec;
    r.bytes = n;
    done = true;
  });
  if (!io_->Run(deadline, done)) {
    r.status = IoResult::kTimeout;
  } else if (result) {
    Close();
    // End of file is reported as kClosed, other errors as kLost; the port is closed either way.
    r.status = result == asio::error::eof ? IoResult::kClosed : IoResult::kLost;
    r.why = result.message();
  }
  return r;
}

}  // namespace driver
}  // namespace halvod

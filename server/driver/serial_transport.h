// SerialTransport: a serial port through Asio's serial_port (termios on
// POSIX: raw mode with the line's baud rate, data bits, parity, stop bits
// and flow control; on Windows the same options become the port's DCB, so
// "COM3" works unchanged once ASRL resources map to COM names).
//
// A read past its deadline is cancelled and the port's input flushed, not
// closed: closing a serial port drops its modem lines, which resets some
// devices.
#pragma once

#include <memory>

#include "server/driver/transport.h"

namespace halvod {
namespace driver {

class SerialTransport : public Transport {
 public:
  // Every wait is given as a deadline; the session's timeout names none here.
  explicit SerialTransport(const Endpoint& endpoint);
  ~SerialTransport() override;

  std::string Key() const override;
  bool IsOpen() const override;
  // Opens the port and sets the line. Throws TransportFailure naming what
  // the port refused.
  void Open(Clock::time_point deadline) override;
  void Close() override;
  void DropStale() override;
  IoResult Write(std::string_view bytes, Clock::time_point deadline,
                 bool read_follows = false) override;
  IoResult Read(char* buf, size_t cap, Clock::time_point deadline) override;

 private:
  class Io;
  Endpoint endpoint_;
  std::unique_ptr<Io> io_;
};

}  // namespace driver
}  // namespace halvod

// SocketTransport: raw SCPI over a TCP socket (Asio), directly to an
// instrument or to a "++addr" gateway (the session adds the "++addr"
// lines). Reads take what has arrived without blocking and otherwise wait
// as ReplyWait does (a short spin, then poll() until the deadline); connects
// and writes the socket cannot take at once run on a private io_context
// until their deadline, so every wait is bounded without threads. A
// timeout closes the socket, so a late reply is never read as the answer
// to a later command.
#pragma once

#include <memory>

#include "server/driver/transport.h"

namespace halvod {
namespace driver {

class SocketTransport : public Transport {
 public:
  // Resolves the host. Throws TransportFailure.
  SocketTransport(const Endpoint& endpoint, std::chrono::milliseconds timeout);
  ~SocketTransport() override;

  std::string Key() const override;
  bool IsOpen() const override;
  void Open(Clock::time_point deadline) override;
  void Close() override;
  void DropStale() override;
  IoResult Write(std::string_view bytes, Clock::time_point deadline,
                 bool read_follows = false) override;
  IoResult Read(char* buf, size_t cap, Clock::time_point deadline) override;

 private:
  class Io;
  Endpoint endpoint_;
  std::chrono::milliseconds timeout_;
  std::unique_ptr<Io> io_;
};

}  // namespace driver
}  // namespace halvod

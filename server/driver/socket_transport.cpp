// Raw sockets over Asio, each operation run to its deadline.
#include "server/driver/socket_transport.h"

#include <asio.hpp>
#include <vector>

#include "server/driver/reply_wait.h"

namespace halvod {
namespace driver {

class SocketTransport::Io {
 public:
  asio::io_context ctx;
  asio::ip::tcp::socket socket{ctx};
  std::vector<asio::ip::tcp::endpoint> endpoints;
  bool connected = false;
  ReplyWait wait;          // for replies; learns how soon this instrument answers
  bool just_sent = false;  // the last operation was a write that went out

  // Runs the started operation until `done` or the deadline. On timeout the
  // socket is closed (aborting the operation) and false is answered.
  bool Run(Clock::time_point deadline, const bool& done) {
    ctx.restart();
    ctx.run_until(deadline);
    if (done) return true;
    Close();
    ctx.restart();
    ctx.run();  // delivers the aborted operation's handler; returns at once
    return false;
  }

  void Close() {
    asio::error_code ignored;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
    connected = false;
  }
};

SocketTransport::SocketTransport(const Endpoint& endpoint, std::chrono::milliseconds timeout)
    : endpoint_(endpoint), timeout_(timeout), io_(std::make_unique<Io>()) {
  asio::error_code ec;
  const asio::ip::address numeric = asio::ip::make_address(endpoint_.host, ec);
  if (!ec) {
    io_->endpoints.emplace_back(numeric, endpoint_.port);
  } else {
    // Names go to the system's resolver (localhost, /etc/hosts, DNS).
    asio::ip::tcp::resolver resolver(io_->ctx);
    auto results = resolver.resolve(endpoint_.host, std::to_string(endpoint_.port), ec);
    if (ec) throw TransportFailure{"cannot resolve the host: " + ec.message()};
    for (const auto& r : results) io_->endpoints.push_back(r.endpoint());
  }
  if (io_->endpoints.empty()) throw TransportFailure{"the host has no address"};
}

SocketTransport::~SocketTransport() { io_->Close(); }

std::string SocketTransport::Key() const {
  Endpoint resolved = endpoint_;
  resolved.host = io_->endpoints.front().address().to_string();
  return EndpointKey(resolved);
}

bool SocketTransport::IsOpen() const { return io_->connected; }

void SocketTransport::Close() { io_->Close(); }

void SocketTransport::Open(Clock::time_point deadline) {
  io_->Close();
  bool done = false;
  asio::error_code result;
  asio::async_connect(io_->socket, io_->endpoints,
                      [&](const asio::error_code& ec, const asio::ip::tcp::endpoint&) {
                        result = ec;
                        done = true;
                      });
  if (!io_->Run(deadline, done)) {
    throw TransportFailure{"no connection within " + Seconds(timeout_)};
  }
  if (result) {
    io_->Close();
    throw TransportFailure{"cannot connect: " + result.message()};
  }
  asio::error_code ignored;
  io_->socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  // Synchronous reads and writes answer would_block instead of waiting, so
  // that a command goes out in one send without a turn of the io_context
  // (asynchronous operations are not affected).
  io_->socket.non_blocking(true, ignored);
  io_->connected = true;
}

void SocketTransport::DropStale() {
  char sink[4096];
  asio::error_code ec;
  size_t stale = io_->socket.available(ec);
  while (!ec && stale > 0) {
    io_->socket.read_some(asio::buffer(sink), ec);
    stale = ec ? 0 : io_->socket.available(ec);
  }
  if (ec) io_->Close();
}

IoResult SocketTransport::Write(std::string_view bytes, Clock::time_point deadline, bool) {
  IoResult r;
  // Commands are short: almost always the socket takes them at once.
  asio::error_code result;
  const size_t sent = io_->socket.write_some(asio::buffer(bytes.data(), bytes.size()), result);
  io_->just_sent = !result && sent == bytes.size();
  if (io_->just_sent) return r;
  if (result == asio::error::would_block || result == asio::error::try_again) result.clear();
  bool done = !!result;
  if (!done) {
    asio::async_write(io_->socket, asio::buffer(bytes.data() + sent, bytes.size() - sent),
                      [&](const asio::error_code& ec, size_t) {
                        result = ec;
                        done = true;
                      });
  }
  if (!io_->Run(deadline, done)) {
    r.status = IoResult::kTimeout;
  } else if (result) {
    io_->Close();
    r.status = IoResult::kLost;
    r.why = result.message();
  }
  return r;
}

IoResult SocketTransport::Read(char* buf, size_t cap, Clock::time_point deadline) {
  IoResult r;
  asio::error_code result;
  auto attempt = [&] {
    r.bytes = io_->socket.read_some(asio::buffer(buf, cap), result);
    if (result != asio::error::would_block && result != asio::error::try_again) return true;
    result.clear();
    return false;
  };
  // Read at once what has arrived; otherwise wait (ReplyWait) and read
  // again. A reply still coming when its deadline has passed has taken too
  // long, even if some of it is there now.
  const bool arrived =
      Clock::now() < deadline &&
      io_->wait.Until(attempt, io_->socket.native_handle(), deadline, io_->just_sent);
  io_->just_sent = false;
  if (!arrived) {
    io_->Close();
    r.bytes = 0;
    r.status = IoResult::kTimeout;
  } else if (result) {
    io_->Close();
    r.bytes = 0;
    r.status = result == asio::error::eof ? IoResult::kClosed : IoResult::kLost;
    r.why = result.message();
  }
  return r;
}

}  // namespace driver
}  // namespace halvod

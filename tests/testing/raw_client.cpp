/*
 * Drives one TCP connection to the server from the calling thread. Writes are synchronous and drop
 * their errors, leaving a test to judge by what it reads back. Reads are asynchronous operations
 * run on the connection's own io_context, which lets a deadline interrupt them. A frame is read as
 * its length prefix first, then as many body bytes as the prefix announces.
 */
#include "tests/testing/raw_client.h"

#include <gtest/gtest.h>

#include <array>

#include "asio.hpp"
#include "halvo/wire/messages.h"

namespace halvod_test {

using asio::ip::tcp;

struct RawClient::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  bool connected = false;

  // Reads exactly `size` bytes into `data` within the deadline.
  bool Read(void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
    bool done = false;
    asio::error_code result;
    asio::async_read(socket, asio::buffer(data, size), [&](const asio::error_code& ec, size_t) {
      result = ec;
      done = true;
    });
    // A context that ran out of work stays stopped; without the restart the next read would look
    // like a timeout at once.
    io.restart();
    while (!done) {
      if (io.run_one_until(deadline) == 0 && !done) {
        // The pending read still refers to `data`, `result` and `done`. Cancelling it and running
        // the context dry lets its handler finish before they go out of scope.
        socket.cancel();
        io.restart();
        io.run();
        return false;
      }
    }
    return !result;
  }
};

RawClient::RawClient(uint16_t port) : impl_(std::make_unique<Impl>()) {
  asio::error_code ec;
  impl_->socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  impl_->connected = !ec;
  if (ec) ADD_FAILURE() << "connect to port " << port << ": " << ec.message();
}

RawClient::~RawClient() = default;

bool RawClient::connected() const { return impl_->connected; }

void RawClient::SendBytes(const std::vector<uint8_t>& bytes) {
  asio::error_code ec;
  asio::write(impl_->socket, asio::buffer(bytes), ec);
}

void RawClient::SendFrame(const halvo::wire::OutFrame& frame) {
  std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(frame.prefix(), halvo::wire::kLengthPrefixBytes),
      asio::buffer(frame.body(), frame.body_size())};
  asio::error_code ec;
  asio::write(impl_->socket, buffers, ec);
}

void RawClient::ShutdownSend() {
  asio::error_code ec;
  impl_->socket.shutdown(tcp::socket::shutdown_send, ec);
}

void RawClient::Greet(const std::string& token) {
  halvo::wire::OutFrame hello;
  halvo::wire::BuildHello(hello, halvo::wire::Hello{"raw test client", token});
  SendFrame(hello);
}

RawClient::Reply RawClient::ReadFrame(std::chrono::milliseconds deadline) {
  // One point in time bounds prefix and body together: the body gets only what the prefix left of
  // the deadline.
  const auto until = std::chrono::steady_clock::now() + deadline;
  Reply reply;
  uint8_t prefix[halvo::wire::kLengthPrefixBytes];
  if (!impl_->Read(prefix, sizeof prefix, until)) return reply;
  uint32_t length = halvo::wire::DecodeLength(prefix);
  if (!halvo::wire::CheckFrameLength(length, halvo::wire::Limits()).empty()) return reply;
  reply.body = std::make_shared<halvo::wire::FrameBuffer>(length);
  if (!impl_->Read(reply.body->data(), length, until)) return reply;
  std::string why;
  // The frame points into `body`, so it is usable only while that buffer lives.
  reply.frame = halvo::wire::VerifyFrame(reply.body->data(), length, &why);
  return reply;
}

bool RawClient::WaitClosed(std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    uint8_t byte;
    bool done = false;
    asio::error_code result;
    impl_->socket.async_read_some(asio::buffer(&byte, 1), [&](const asio::error_code& ec, size_t) {
      result = ec;
      done = true;
    });
    impl_->io.restart();
    while (!done) {
      if (impl_->io.run_one_until(until) == 0 && !done) {
        impl_->socket.cancel();
        impl_->io.restart();
        impl_->io.run();
        return false;
      }
    }
    // No error means a byte arrived, so read on. End of stream and a reset count as closed, other
    // errors do not.
    if (result) return result == asio::error::eof || result == asio::error::connection_reset;
  }
}

}  // namespace halvod_test

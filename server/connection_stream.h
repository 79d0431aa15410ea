// ConnectionStream: the byte stream of one accepted connection: the TCP
// socket itself, or TLS over it. It has the socket's operations that a
// Connection uses, so the plaintext path is the socket's own (one branch per
// operation, no virtual call); TLS adds a handshake first. Lives on its
// connection's event loop, like the socket.
#pragma once

#include <memory>
#include <utility>

#include "asio.hpp"
#include "server/tls_context.h"

namespace halvod {

class ConnectionStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using lowest_layer_type = asio::ip::tcp::socket;

  // Plaintext when `tls` is null; otherwise TLS once Handshake succeeded.
  ConnectionStream(asio::ip::tcp::socket socket, TlsContext* tls) : socket_(std::move(socket)) {
#if HALVO_HAVE_TLS
    if (tls != nullptr) tls_ = std::make_unique<Tls>(socket_, tls->context());
#else
    (void)tls;
#endif
  }
  ConnectionStream(const ConnectionStream&) = delete;
  ConnectionStream& operator=(const ConnectionStream&) = delete;

  bool tls() const {
#if HALVO_HAVE_TLS
    return tls_ != nullptr;
#else
    return false;
#endif
  }
  // Leaves TLS before the handshake: the peer spoke plaintext and is
  // answered in plaintext.
  void DropTls() {
#if HALVO_HAVE_TLS
    tls_.reset();
#endif
  }
  // REQUIRES: tls(). `handler(const asio::error_code&)`.
  template <typename Handler>
  void async_handshake(Handler&& handler) {
#if HALVO_HAVE_TLS
    tls_->async_handshake(asio::ssl::stream_base::server, std::forward<Handler>(handler));
#else
    (void)handler;
#endif
  }

  executor_type get_executor() { return socket_.get_executor(); }
  asio::ip::tcp::socket& lowest_layer() { return socket_; }

  // The stream operations (asio::async_read and async_write take the stream).
  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
#if HALVO_HAVE_TLS
    if (tls_ != nullptr) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
      return;
    }
#endif
    socket_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
#if HALVO_HAVE_TLS
    if (tls_ != nullptr) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
      return;
    }
#endif
    socket_.async_write_some(buffers, std::forward<Handler>(handler));
  }
  // Plaintext only (TLS must see every byte it asked to send): a
  // non-blocking write of what the socket takes now.
  template <typename Buffers>
  size_t write_some(const Buffers& buffers, asio::error_code& ec) {
    if (tls()) {
      ec = asio::error::operation_not_supported;
      return 0;
    }
    return socket_.write_some(buffers, ec);
  }

  // The socket's own, for either kind.
  asio::ip::tcp::endpoint remote_endpoint(asio::error_code& ec) const {
    return socket_.remote_endpoint(ec);
  }
  template <typename Option>
  void set_option(const Option& option, asio::error_code& ec) {
    socket_.set_option(option, ec);
  }
  void non_blocking(bool on, asio::error_code& ec) { socket_.non_blocking(on, ec); }
  void shutdown(asio::socket_base::shutdown_type what, asio::error_code& ec) {
    socket_.shutdown(what, ec);
  }
  void close(asio::error_code& ec) { socket_.close(ec); }

 private:
  asio::ip::tcp::socket socket_;
#if HALVO_HAVE_TLS
  using Tls = asio::ssl::stream<asio::ip::tcp::socket&>;
  std::unique_ptr<Tls> tls_;  // declared after the socket it refers to
#endif
};

}  // namespace halvod

// ConnectionStream: the byte stream of one accepted connection: the TCP
// socket itself, or TLS over it. It has the socket's operations that a
// Connection uses, so the plaintext path is the socket's own (one branch per
// operation, no virtual call); TLS adds a handshake first. Lives on its
// connection's event loop, like the socket.
//
// In plaintext on Linux the socket can be detached from its event loop while
// a call thread serves the connection in place: the descriptor then leaves
// the loop's epoll set, so that requests the call thread reads itself wake no
// loop. Detached, the plaintext operations below work on the descriptor
// directly; only the call thread that detached it uses them. A detached
// descriptor is blocking, so that a call thread may sleep in the read of its
// client's next request as a thread per connection would (one system call,
// no poll); each such read waits at most the time Detach was given, and
// writes never wait.
#pragma once

#include <chrono>
#include <memory>
#include <utility>

#include "asio.hpp"
#include "server/tls_context.h"

#if defined(__linux__)
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#endif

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
#if defined(__linux__)
    if (fd_ >= 0) {
      std::array<iovec, 64> iov;
      size_t n = 0, total = 0;
      for (auto it = asio::buffer_sequence_begin(buffers);
           it != asio::buffer_sequence_end(buffers) && n < iov.size(); ++it) {
        const asio::const_buffer b(*it);
        iov[n].iov_base = const_cast<void*>(b.data());
        iov[n].iov_len = b.size();
        total += b.size();
        ++n;
      }
      if (n > 1 && total <= kGatherBytes) {
        // A small reply (a scalar call's prefix and body) goes out joined in
        // one send(): copying it costs less than the kernel's taking in of
        // an iovec array.
        std::array<uint8_t, kGatherBytes> joined;
        size_t at = 0;
        for (size_t k = 0; k < n; ++k) {
          if (iov[k].iov_len == 0) continue;  // an empty piece's data may be null
          std::memcpy(joined.data() + at, iov[k].iov_base, iov[k].iov_len);
          at += iov[k].iov_len;
        }
        return Result(::send(fd_, joined.data(), total, MSG_NOSIGNAL | MSG_DONTWAIT), ec);
      }
      msghdr m{};
      m.msg_iov = iov.data();
      m.msg_iovlen = n;
      return Result(::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT), ec);
    }
#endif
    return socket_.write_some(buffers, ec);
  }
  // Plaintext only: a non-blocking read of what is there; would_block when
  // nothing is (or a signal came). With `wait`, and detached, the read
  // sleeps until bytes come or the time Detach was given has passed
  // (would_block then); otherwise `wait` is ignored.
  size_t receive_some(asio::mutable_buffer buffer, asio::error_code& ec, bool wait = false) {
#if defined(__linux__)
    if (fd_ >= 0) {
      return Result(::recv(fd_, buffer.data(), buffer.size(), wait ? 0 : MSG_DONTWAIT), ec);
    }
#else
    (void)wait;
#endif
    return socket_.receive(buffer, 0, ec);
  }
  // True where receive_some can wait: detached.
  bool reads_wait() const { return detached(); }
  // The descriptor, attached or not.
  asio::ip::tcp::socket::native_handle_type native_handle() {
#if defined(__linux__)
    if (fd_ >= 0) return fd_;
#endif
    return socket_.native_handle();
  }

  // Takes the descriptor out of the event loop's watch, blocking, each
  // waiting read bounded by `read_wait` (rounded up to the system's clock
  // tick). False (nothing changed) where that is not done: TLS, not Linux,
  // or an error.
  // REQUIRES: on the loop's thread, no operation pending.
  bool Detach(std::chrono::microseconds read_wait) {
#if defined(__linux__)
    if (tls() || fd_ >= 0) return false;
    if (read_wait.count() <= 0) read_wait = std::chrono::microseconds(1);  // 0 would be forever
    asio::error_code ec;
    protocol_ = socket_.local_endpoint(ec).protocol();
    if (ec) return false;
    const int native = socket_.native_handle();
    if (read_wait != read_wait_) {
      // The descriptor keeps the bound across detaching; the event loop's
      // reads never wait, so it does not touch them.
      timeval t{static_cast<time_t>(read_wait.count() / 1000000),
                static_cast<suseconds_t>(read_wait.count() % 1000000)};
      if (::setsockopt(native, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof(t)) != 0) return false;
      read_wait_ = read_wait;
    }
    const int flags = ::fcntl(native, F_GETFL);
    if (flags < 0 || ::fcntl(native, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    const int fd = socket_.release(ec);
    if (ec) {
      ::fcntl(native, F_SETFL, flags);
      return false;
    }
    fd_ = fd;
    return true;
#else
    (void)read_wait;
    return false;
#endif
  }
  // Gives a detached descriptor back to the event loop, non-blocking as
  // before; on failure the descriptor is closed. REQUIRES: on the loop's
  // thread.
  void Attach(asio::error_code& ec) {
    ec.clear();
#if defined(__linux__)
    if (fd_ < 0) return;
    const int fd = fd_;
    fd_ = -1;
    socket_.assign(protocol_, fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket_.non_blocking(true, ec);
#endif
  }
  bool detached() const {
#if defined(__linux__)
    return fd_ >= 0;
#else
    return false;
#endif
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

  ~ConnectionStream() {
#if defined(__linux__)
    if (fd_ >= 0) ::close(fd_);  // never given back (the server stopped during a call)
#endif
  }

 private:
#if defined(__linux__)
  // Replies up to this size are written detached from one joined copy.
  static constexpr size_t kGatherBytes = 512;
  // A system call's answer as asio reports it.
  static size_t Result(ssize_t n, asio::error_code& ec) {
    if (n >= 0) {
      ec.clear();
      return static_cast<size_t>(n);
    }
    // A signal during a waiting read is no news for the caller: it tries again.
    ec = (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
             ? asio::error_code(asio::error::would_block)
             : asio::error_code(errno, asio::error::get_system_category());
    return 0;
  }
  int fd_ = -1;                             // detached: the descriptor, out of the loop's watch
  std::chrono::microseconds read_wait_{0};  // its SO_RCVTIMEO; 0: none set
  asio::ip::tcp protocol_ = asio::ip::tcp::v4();
#endif
  asio::ip::tcp::socket socket_;
#if HALVO_HAVE_TLS
  using Tls = asio::ssl::stream<asio::ip::tcp::socket&>;
  std::unique_ptr<Tls> tls_;  // declared after the socket it refers to
#endif
};

}  // namespace halvod

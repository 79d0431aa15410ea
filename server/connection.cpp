#include "connection.h"

#include <array>

#include "log.h"

namespace halvod {

namespace wire = halvo::wire;

Connection::Connection(asio::ip::tcp::socket socket, Dispatcher& dispatcher,
                       std::chrono::milliseconds frame_timeout, std::function<void()> on_close)
    : socket_(std::move(socket)),
      timer_(socket_.get_executor()),
      dispatcher_(dispatcher),
      frame_timeout_(frame_timeout),
      on_close_(std::move(on_close)) {
  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (ec) {
    session_.peer = "unknown peer";
  } else if (peer.address().is_v6()) {
    session_.peer = "[" + peer.address().to_string() + "]:" + std::to_string(peer.port());
  } else {
    session_.peer = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
}

Connection::~Connection() {
  // Instances die with the connection that created them, also on shutdown.
  dispatcher_.End(session_);
}

void Connection::Start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadPrefix(); });
}

void Connection::Refuse(const std::string& reason) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), reason] {
    LogLine("refused " + self->session_.peer + ": " + reason);
    auto frame = std::make_unique<wire::OutFrame>(256 + reason.size());
    wire::BuildError(*frame, reason, true);
    self->Send(std::move(frame), true);
  });
}

void Connection::Close() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

std::string Connection::Who() const {
  if (session_.client_name.empty()) return session_.peer;
  return session_.peer + " (" + session_.client_name + ")";
}

void Connection::ReadPrefix() {
  if (closed_) return;
  asio::async_read(socket_, asio::buffer(prefix_),
                   [self = shared_from_this()](const asio::error_code& ec, size_t bytes) {
                     self->OnPrefix(ec, bytes);
                   });
}

void Connection::OnPrefix(const asio::error_code& ec, size_t bytes) {
  if (closed_) return;
  if (ec) {
    // A client that leaves between frames is the normal end; one that leaves
    // in the middle of a length prefix sent a truncated frame.
    if (ec == asio::error::eof && bytes != 0) {
      LogLine("closing " + Who() + ": truncated frame (" + std::to_string(bytes) +
              " of 4 length bytes)");
    }
    CloseNow();
    return;
  }
  const uint32_t length = wire::DecodeLength(prefix_);
  std::string why = wire::CheckFrameLength(length, dispatcher_.settings().limits);
  if (!why.empty()) {
    Fault(why);
    return;
  }
  body_ = std::make_unique<wire::FrameBuffer>(length);
  timer_.expires_after(frame_timeout_);
  timer_.async_wait([self = shared_from_this()](const asio::error_code& e) {
    if (!e) self->OnTimeout();
  });
  asio::async_read(
      socket_, asio::buffer(body_->data(), body_->size()),
      [self = shared_from_this()](const asio::error_code& e, size_t n) { self->OnBody(e, n); });
}

void Connection::OnTimeout() {
  if (closed_ || body_ == nullptr) return;
  LogLine("closing " + Who() + ": frame of " + std::to_string(body_->size()) +
          " bytes still incomplete after " + std::to_string(frame_timeout_.count()) + " ms");
  CloseNow();
}

void Connection::OnBody(const asio::error_code& ec, size_t bytes) {
  timer_.cancel();
  if (closed_) return;
  if (ec) {
    if (ec == asio::error::eof) {
      LogLine("closing " + Who() + ": truncated frame (" + std::to_string(bytes) + " of " +
              std::to_string(body_->size()) + " bytes)");
    }
    CloseNow();
    return;
  }
  std::string why;
  const halvo::fb::Frame* frame = wire::VerifyFrame(body_->data(), body_->size(), &why);
  if (frame == nullptr) {
    Fault("malformed frame: " + why);
    return;
  }
  Dispatcher::Reply reply = dispatcher_.Handle(session_, *frame);
  body_.reset();  // the reply holds copies of everything it needs
  Send(std::move(reply.frame), reply.close);
}

void Connection::Send(std::unique_ptr<wire::OutFrame> frame, bool close_after) {
  if (closed_) return;
  reply_ = std::move(frame);
  close_after_ = close_after;
  std::array<asio::const_buffer, 2> buffers = {
      asio::buffer(reply_->prefix(), wire::kLengthPrefixBytes),
      asio::buffer(reply_->body(), reply_->body_size())};
  asio::async_write(
      socket_, buffers,
      [self = shared_from_this()](const asio::error_code& ec, size_t) { self->OnSent(ec); });
}

void Connection::OnSent(const asio::error_code& ec) {
  reply_.reset();
  if (ec || close_after_) {
    CloseNow();
    return;
  }
  ReadPrefix();
}

void Connection::Fault(const std::string& why) {
  LogLine("closing " + Who() + ": " + why);
  auto frame = std::make_unique<wire::OutFrame>(256 + why.size());
  wire::BuildError(*frame, why, true);
  body_.reset();
  Send(std::move(frame), true);
}

void Connection::CloseNow() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  timer_.cancel();
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (on_close_) on_close_();
}

}  // namespace halvod

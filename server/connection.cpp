#include "server/connection.h"

#include <array>
#include <cstring>

#include "halvo/wire/messages.h"
#include "server/log.h"

namespace halvod {

namespace wire = halvo::wire;

Connection::Connection(asio::ip::tcp::socket socket, Dispatcher& dispatcher,
                       std::chrono::milliseconds frame_timeout, std::function<void()> on_close)
    : socket_(std::move(socket)),
      dispatcher_(dispatcher),
      frame_timeout_(frame_timeout),
      on_close_(std::move(on_close)),
      inbox_(new uint8_t[kInboxBytes]) {
  state_.allocator = &reply_memory_;
  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (ec) {
    state_.peer = "unknown peer";
  } else if (peer.address().is_v6()) {
    state_.peer = "[" + peer.address().to_string() + "]:" + std::to_string(peer.port());
  } else {
    state_.peer = peer.address().to_string() + ":" + std::to_string(peer.port());
  }
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // Replies are first written synchronously (Send); that must never block.
  ec.clear();
  socket_.non_blocking(true, ec);
  write_at_once_ = !ec;
}

Connection::~Connection() {
  // Instances die with the connection that created them, also on shutdown.
  dispatcher_.End(state_);
}

void Connection::Start() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->ReadMore(); });
}

void Connection::Refuse(const std::string& reason) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), reason] {
    LogLine("refused " + self->state_.peer + ": " + reason);
    auto frame = std::make_unique<wire::OutFrame>(256 + reason.size());
    wire::BuildError(*frame, reason, true);
    self->Send(std::move(frame), true);
  });
}

void Connection::Close() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
}

std::string Connection::Who() const {
  if (state_.client_name.empty()) return state_.peer;
  return state_.peer + " (" + state_.client_name + ")";
}

void Connection::ReadMore() {
  if (closed_) return;
  socket_.async_read_some(
      asio::buffer(inbox_.get() + have_, kInboxBytes - have_),
      [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const asio::error_code& ec, size_t bytes) {
  if (closed_) return;
  if (ec) {
    // A client that leaves between frames is the normal end; one that leaves
    // inside a length prefix sent a truncated frame.
    if (ec == asio::error::eof && have_ != 0) {
      LogLine("closing " + Who() + ": truncated frame (" + std::to_string(have_) +
              " of 4 length bytes)");
    }
    CloseNow();
    return;
  }
  if (have_ == 0) frame_started_ = std::chrono::steady_clock::now();
  have_ += bytes;
  Process();
}

void Connection::Process() {
  if (closed_) return;
  if (have_ < wire::kLengthPrefixBytes) {
    ReadMore();
    return;
  }
  const uint32_t length = wire::DecodeLength(inbox_.get());
  std::string why = wire::CheckFrameLength(length, dispatcher_.settings().limits);
  if (!why.empty()) {
    Fault(why);
    return;
  }
  body_ = wire::ReuseOrMake(&spare_body_, length);
  const size_t available = have_ - wire::kLengthPrefixBytes;
  const uint8_t* at = inbox_.get() + wire::kLengthPrefixBytes;
  if (available >= length) {
    std::memcpy(body_->data(), at, length);
    have_ = available - length;
    if (have_ != 0) {
      std::memmove(inbox_.get(), at + length, have_);
      frame_started_ = std::chrono::steady_clock::now();
    }
    HandleBody();
    return;
  }
  std::memcpy(body_->data(), at, available);
  body_have_ = available;
  have_ = 0;
  asio::async_read(
      socket_, asio::buffer(body_->data() + available, length - available),
      [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->OnBody(ec, n); });
}

void Connection::CheckDeadline(std::chrono::steady_clock::time_point now) {
  if (closed_) return;
  if (lingering_) {
    if (now >= linger_until_) CloseNow();
    return;
  }
  if ((body_ == nullptr && have_ == 0) || now - frame_started_ < frame_timeout_) return;
  std::string frame =
      body_ != nullptr ? "frame of " + std::to_string(body_->size()) + " bytes" : "frame";
  LogLine("closing " + Who() + ": " + frame + " still incomplete after " +
          std::to_string(frame_timeout_.count()) + " ms");
  CloseNow();
}

void Connection::OnBody(const asio::error_code& ec, size_t bytes) {
  if (closed_) return;
  if (ec) {
    if (ec == asio::error::eof) {
      LogLine("closing " + Who() + ": truncated frame (" + std::to_string(body_have_ + bytes) +
              " of " + std::to_string(body_->size()) + " bytes)");
    }
    CloseNow();
    return;
  }
  HandleBody();
}

void Connection::HandleBody() {
  std::string why;
  const halvo::fb::Frame* frame = wire::VerifyFrame(body_->data(), body_->size(), &why);
  if (frame == nullptr) {
    Fault("malformed frame: " + why);
    return;
  }
  Dispatcher::Reply reply = dispatcher_.Handle(state_, *frame);
  body_.reset();  // the reply holds copies of everything it needs
  Send(std::move(reply.frame), reply.close);
}

void Connection::Send(std::unique_ptr<wire::OutFrame> frame, bool close_after) {
  if (closed_) return;
  reply_ = std::move(frame);
  close_after_ = close_after;
  // Prefix, body, then the payload pieces straight from where they lie.
  std::vector<asio::const_buffer>& buffers = out_buffers_;
  buffers.clear();
  buffers.push_back(asio::buffer(reply_->prefix(), wire::kLengthPrefixBytes));
  buffers.push_back(asio::buffer(reply_->body(), reply_->body_size()));
  for (const wire::OutFrame::Piece& p : reply_->payload()) {
    buffers.push_back(asio::buffer(p.data, p.size));
  }
  // Most replies fit the socket's send buffer: written here at once, they
  // need no round through the event loop. The socket is non-blocking, so
  // this never waits.
  asio::error_code ec;
  size_t sent = write_at_once_ ? socket_.write_some(buffers, ec) : 0;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    sent = 0;
  }
  if (ec) {
    OnSent(ec);
    return;
  }
  // Drops what was written from the front of the buffers.
  size_t first = 0;
  while (first < buffers.size() && sent >= buffers[first].size()) sent -= buffers[first++].size();
  if (first == buffers.size()) {
    Continue();
    return;
  }
  buffers[first] += sent;
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
  asio::async_write(
      socket_, buffers,
      [self = shared_from_this()](const asio::error_code& e, size_t) { self->OnSent(e); });
}

void Connection::OnSent(const asio::error_code& ec) {
  if (ec) {
    reply_.reset();
    CloseNow();
    return;
  }
  Continue();
}

void Connection::Continue() {
  reply_.reset();
  if (close_after_) {
    Linger();
    return;
  }
  if (have_ == 0) {
    ReadMore();
    return;
  }
  // Requests that came along with the last one are taken from the loop, so
  // a client sending many at once never deepens this stack.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Process(); });
}

void Connection::Linger() {
  // A client still sending the request that was refused would otherwise see
  // its connection reset before it reads why; what it sends is discarded.
  lingering_ = true;
  linger_until_ = std::chrono::steady_clock::now() + kLinger;
  body_.reset();
  have_ = 0;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  Discard();
}

void Connection::Discard() {
  socket_.async_read_some(asio::buffer(inbox_.get(), kInboxBytes),
                          [self = shared_from_this()](const asio::error_code& ec, size_t) {
                            if (ec || self->closed_) {
                              self->CloseNow();
                              return;
                            }
                            self->Discard();
                          });
}

void Connection::Fault(const std::string& why) {
  LogLine("closing " + Who() + ": " + why);
  auto frame = std::make_unique<wire::OutFrame>(256 + why.size());
  wire::BuildError(*frame, why, true);
  body_.reset();
  have_ = 0;
  Send(std::move(frame), true);
}

void Connection::CloseNow() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  if (on_close_) on_close_();
}

}  // namespace halvod

#include "server/connection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include "halvo/wire/messages.h"
#include "server/cpu_relax.h"
#include "server/log.h"

namespace halvod {

namespace wire = halvo::wire;

namespace {

// "12.345 s" since `since`.
std::string DurationText(std::chrono::steady_clock::time_point since) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - since)
                      .count();
  char text[48];
  std::snprintf(text, sizeof(text), "%lld.%03lld s", static_cast<long long>(ms / 1000),
                static_cast<long long>(ms % 1000));
  return text;
}

// Waits up to `ms` milliseconds for room to write on `socket`; answers true
// when there is room (or an error or hang-up for the next write to meet).
bool WaitWritable(asio::ip::tcp::socket::native_handle_type socket, int ms) {
#ifdef _WIN32
  WSAPOLLFD p{};
  p.fd = socket;
  p.events = POLLWRNORM;
  return WSAPoll(&p, 1, ms) > 0;
#else
  pollfd p{};
  p.fd = socket;
  p.events = POLLOUT;
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n > 0;
#endif
}

// A completion condition for the loop's reads and writes of large frames: as
// much per operation as the socket gives or takes, rather than asio's default
// of 64 KiB, so that a large frame costs one wake-up per socket buffer rather
// than one per 64 KiB.
struct AsMuchAsFits {
  size_t operator()(const asio::error_code& ec, size_t) const { return ec ? 0 : size_t{1} << 30; }
};

// Calls up to which a thread waiting for its connection's next request may
// spin a moment: half the cores, so that spinning never takes a core that a
// call needs.
size_t SpinningCalls() {
  static const size_t n = std::max(1u, std::thread::hardware_concurrency() / 2);
  return n;
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, Dispatcher& dispatcher, CallPool& pool,
                       const ConnectionSettings& settings, std::function<void()> on_close)
    : socket_(std::move(socket), settings.tls.get()),
      dispatcher_(dispatcher),
      pool_(pool),
      settings_(settings),
      on_close_(std::move(on_close)),
      inbox_(new uint8_t[kInboxBytes]),
      opened_(std::chrono::steady_clock::now()),
      last_active_(opened_) {
  state_.allocator = &reply_memory_;
  state_.max_instances = settings_.max_instances;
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
  // Replies are first written synchronously (WriteAtOnce); that must never
  // block. TLS replies are all written by the loop.
  ec.clear();
  socket_.non_blocking(true, ec);
  write_at_once_ = !ec && !socket_.tls();
}

Connection::~Connection() {
  // Instances die with the connection that created them, also on shutdown
  // (normally CloseNow has had the pool release them already).
  dispatcher_.End(state_);
}

void Connection::Start() {
  LogLine("connection opened: " + state_.peer);
  asio::dispatch(socket_.get_executor(),
                 [self = shared_from_this()] { self->Secure([self] { self->ReadMore(); }); });
}

void Connection::Refuse(const std::string& reason) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), reason] {
    self->Secure([self, reason] {
      LogLine("refused " + self->state_.peer + ": " + reason);
      self->close_why_ = "refused: " + reason;
      auto frame = std::make_unique<wire::OutFrame>(256 + reason.size());
      wire::BuildError(*frame, reason, true);
      self->Send(std::move(frame), true);
    });
  });
}

void Connection::Secure(std::function<void()> then) {
  if (!socket_.tls()) {
    then();
    return;
  }
  // The first byte says whether the client begins a handshake; one that
  // sends a plaintext Hello instead is answered why it is refused, rather
  // than left waiting for a handshake that never comes. The greeting
  // timeout bounds the whole.
  socket_.lowest_layer().async_wait(
      asio::ip::tcp::socket::wait_read,
      [self = shared_from_this(), then = std::move(then)](const asio::error_code& ec) mutable {
        if (self->closed_) return;
        uint8_t first[3] = {};
        asio::error_code peek;
        size_t n = 0;
        if (!ec) {
          n = self->socket_.lowest_layer().receive(asio::buffer(first),
                                                   asio::ip::tcp::socket::message_peek, peek);
        }
        if (!ec && (peek == asio::error::would_block || peek == asio::error::try_again)) {
          self->Secure(std::move(then));
          return;
        }
        if (ec || peek || n == 0) {
          self->CloseNow();  // gone before it said anything
          return;
        }
        if (!StartsTlsHandshake(first, n)) {
          self->socket_.DropTls();
          self->Fault(
              "this method server accepts only TLS connections, and the client spoke plaintext "
              "(client settings: HALVO_TLS=1, HALVO_TLS_CA=FILE)");
          return;
        }
        self->socket_.async_handshake([self, then](const asio::error_code& e) {
          if (self->closed_) return;
          if (e) {
            self->Drop("TLS handshake failed: " + e.message());
            return;
          }
          then();
        });
      });
}

void Connection::Close() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->close_why_.empty()) self->close_why_ = "the server is stopping";
    self->CloseNow();
  });
}

void Connection::Finish() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->close_why_.empty()) self->close_why_ = "the server is stopping";
    if (self->in_call_ || self->writing_) {
      self->close_requested_ = true;
    } else {
      self->CloseNow();
    }
  });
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
    if (close_why_.empty() && ec != asio::error::eof) close_why_ = ec.message();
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
  if (!state_.greeted && !socket_.tls() && StartsTlsHandshake(inbox_.get(), have_)) {
    Drop("the client speaks TLS, but this server listens without it (--tls-cert, --tls-key)");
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
      socket_, asio::buffer(body_->data() + available, length - available), AsMuchAsFits(),
      [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->OnBody(ec, n); });
}

void Connection::CheckDeadline(std::chrono::steady_clock::time_point now) {
  if (closed_ || in_call_) return;
  if (lingering_) {
    if (now >= linger_until_) CloseNow();
    return;
  }
  auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; };
  const bool arriving = body_ != nullptr || have_ != 0;
  if (arriving && now - frame_started_ >= settings_.frame_timeout) {
    std::string frame =
        body_ != nullptr ? "frame of " + std::to_string(body_->size()) + " bytes" : "frame";
    Drop(frame + " still incomplete after " + ms(settings_.frame_timeout));
    return;
  }
  if (!state_.greeted && now - opened_ >= settings_.greeting_timeout) {
    Drop("no greeting within " + ms(settings_.greeting_timeout));
    return;
  }
  if (arriving || writing_) return;
  const auto idle = now - last_active_;
  if (settings_.idle_timeout.count() > 0 && idle >= settings_.idle_timeout) {
    Drop("idle for " + ms(settings_.idle_timeout));
    return;
  }
  if (!trimmed_ && idle >= kTrimAfter) Trim();
}

void Connection::Trim() {
  trimmed_ = true;
  if (spare_body_ != nullptr && spare_body_.use_count() == 1 &&
      spare_body_->capacity() > kKeptBufferBytes) {
    spare_body_.reset();
  }
  reply_memory_.Trim(kKeptBufferBytes);
  state_.arrays->Trim(kKeptBufferBytes);
  if (out_buffers_.capacity() > 64) std::vector<asio::const_buffer>().swap(out_buffers_);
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
  trimmed_ = false;
  if (!state_.greeted) {
    // Greeting (or refusing whatever comes first) runs no library code.
    Dispatcher::Reply reply = dispatcher_.Handle(state_, *frame);
    body_.reset();
    Send(std::move(reply.frame), reply.close);
    return;
  }
  in_call_ = true;
  // Out of the loop's watch while the pool serves it: the requests its call
  // thread reads in place wake no loop. Back in AfterCall.
  socket_.Detach();
  pool_.Post([self = shared_from_this(), frame] { self->Call(frame); });
}

void Connection::Call(const halvo::fb::Frame* request) {
  bool written = false;
  asio::error_code ec;
  while (request != nullptr) {
    Dispatcher::Reply reply = dispatcher_.Handle(state_, *request, body_->data(), body_->size());
    body_.reset();  // the reply holds copies of everything it needs
    Prepare(std::move(reply.frame), reply.close);
    written = WriteAtOnce(ec) || (!ec && WriteWhileTaken(ec));
    if (!written) break;
    reply_.reset();
    // The client is reading the reply: time to clear the array blocks it
    // gave back, unless other calls wait for this thread.
    if (pool_.queued() == 0) state_.arrays->Zero(kZeroBudget);
    request = NextInPlace();
  }
  asio::post(socket_.get_executor(),
             [self = shared_from_this(), written, ec] { self->AfterCall(written, ec); });
}

const halvo::fb::Frame* Connection::NextInPlace() {
  // Only where the loop would read the next request at once (Continue).
  if (!write_at_once_ || close_after_) return nullptr;
  const auto start = std::chrono::steady_clock::now();
  const auto until = start + kWatchNext;
  for (unsigned turn = 0;; ++turn) {
    if (have_ >= wire::kLengthPrefixBytes) {
      const uint32_t length = wire::DecodeLength(inbox_.get());
      // A bad length, or a frame the inbox cannot hold, is the loop's.
      if (!wire::CheckFrameLength(length, dispatcher_.settings().limits).empty() ||
          length > kInboxBytes - wire::kLengthPrefixBytes) {
        return nullptr;
      }
      if (have_ - wire::kLengthPrefixBytes >= length) break;
    }
    // A call no idle thread takes, and a close, go first.
    if (pool_.TakeHelpRequest() || close_requested_.load()) return nullptr;
    const auto now = turn == 0 ? start : std::chrono::steady_clock::now();
    if (turn != 0 && now >= until) return nullptr;
    asio::error_code ec;
    const size_t n =
        socket_.receive_some(asio::buffer(inbox_.get() + have_, kInboxBytes - have_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      // Spinning a moment saves a wake-up, unless calls keep the cores busy.
      if ((now - start < kSpinFirst && pool_.pending() <= SpinningCalls()) ||
          !WaitForRequest(until - now)) {
        CpuRelax();
      }
      continue;
    }
    // An end of stream stays for the loop to meet; an error, which a socket
    // reports once, is kept for its closing line.
    if (ec) close_why_ = ec.message();
    if (ec || n == 0) return nullptr;
    if (have_ == 0) frame_started_ = std::chrono::steady_clock::now();
    have_ += n;
  }
  const uint32_t length = wire::DecodeLength(inbox_.get());
  std::shared_ptr<wire::FrameBuffer> body = wire::ReuseOrMake(&spare_body_, length);
  const uint8_t* at = inbox_.get() + wire::kLengthPrefixBytes;
  std::memcpy(body->data(), at, length);
  std::string why;
  const halvo::fb::Frame* frame = wire::VerifyFrame(body->data(), length, &why);
  // A malformed frame stays in the inbox: the loop takes it again and says why.
  if (frame == nullptr) return nullptr;
  have_ -= wire::kLengthPrefixBytes + length;
  if (have_ != 0) {
    std::memmove(inbox_.get(), at + length, have_);
    frame_started_ = std::chrono::steady_clock::now();
  }
  body_ = std::move(body);
  trimmed_ = false;
  return frame;
}

void Connection::AfterCall(bool written, const asio::error_code& ec) {
  in_call_ = false;
  asio::error_code attach;
  socket_.Attach(attach);
  if (attach) {
    Drop("cannot watch the connection again: " + attach.message());
    return;
  }
  last_active_ = std::chrono::steady_clock::now();
  if (ec) {
    OnSent(ec);
  } else if (written) {
    Continue();
  } else {
    WriteRest();
  }
}

void Connection::Prepare(std::unique_ptr<wire::OutFrame> frame, bool close_after) {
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
}

bool Connection::WriteAtOnce(asio::error_code& ec) {
  // Most replies fit the socket's send buffer: written here at once, they
  // need no round through the event loop. The socket is non-blocking, so
  // this never waits.
  std::vector<asio::const_buffer>& buffers = out_buffers_;
  size_t sent = write_at_once_ ? socket_.write_some(buffers, ec) : 0;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    sent = 0;
  }
  if (ec) return false;
  // Drops what was written from the front of the buffers.
  size_t first = 0;
  while (first < buffers.size() && sent >= buffers[first].size()) sent -= buffers[first++].size();
  if (first == buffers.size()) return true;
  buffers[first] += sent;
  buffers.erase(buffers.begin(), buffers.begin() + static_cast<std::ptrdiff_t>(first));
  return false;
}

bool Connection::WaitForRequest(std::chrono::steady_clock::duration left) {
#if defined(__linux__)
  const int wake = pool_.wake_fd();
  if (wake < 0) return false;
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p[2] = {};
  p[0].fd = socket_.native_handle();
  p[0].events = POLLIN;
  p[1].fd = wake;
  p[1].events = POLLIN;
  if (::ppoll(p, 2, &t, nullptr) > 0 && (p[1].revents & POLLIN) != 0) pool_.DrainWake();
  return true;
#else
  (void)left;
  return false;
#endif
}

bool Connection::WriteWhileTaken(asio::error_code& ec) {
  if (!write_at_once_) return false;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (close_requested_.load()) return false;
    // Calls waiting for a thread: this one has had its share.
    if (pool_.queued() != 0 && std::chrono::steady_clock::now() - started >= kWriteShare) {
      return false;
    }
    if (!WaitWritable(socket_.native_handle(), kWriteStallMs)) return false;
    if (WriteAtOnce(ec)) return true;
    if (ec) return false;
  }
}

void Connection::Send(std::unique_ptr<wire::OutFrame> frame, bool close_after) {
  if (closed_) return;
  Prepare(std::move(frame), close_after);
  asio::error_code ec;
  if (WriteAtOnce(ec)) {
    Continue();
  } else if (ec) {
    OnSent(ec);
  } else {
    WriteRest();
  }
}

void Connection::WriteRest() {
  writing_ = true;
  asio::async_write(
      socket_, out_buffers_, AsMuchAsFits(),
      [self = shared_from_this()](const asio::error_code& e, size_t) { self->OnSent(e); });
}

void Connection::OnSent(const asio::error_code& ec) {
  writing_ = false;
  last_active_ = std::chrono::steady_clock::now();
  if (ec) {
    reply_.reset();
    close_requested_ = false;
    CloseNow();
    return;
  }
  Continue();
}

void Connection::Continue() {
  reply_.reset();
  if (closed_) return;
  if (close_requested_) {
    CloseNow();
    return;
  }
  if (close_after_) {
    Linger();
    return;
  }
  if (have_ == 0) {
    ReadMore();
    return;
  }
  // Requests that came along with the last one are taken from the loop, so
  // a client sending many at once never deepens this stack. Their time to
  // arrive counts from now: they waited for the call, not for the client.
  frame_started_ = std::chrono::steady_clock::now();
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
  // Below TLS, if any: what still arrives is thrown away unread.
  socket_.lowest_layer().async_read_some(
      asio::buffer(inbox_.get(), kInboxBytes),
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
  close_why_ = why;
  auto frame = std::make_unique<wire::OutFrame>(256 + why.size());
  wire::BuildError(*frame, why, true);
  body_.reset();
  have_ = 0;
  Send(std::move(frame), true);
}

void Connection::Drop(const std::string& why) {
  LogLine("closing " + Who() + ": " + why);
  close_why_ = why;
  CloseNow();
}

void Connection::CloseNow() {
  if (closed_) return;
  if (in_call_) {
    // The pool thread may be writing the reply; it goes out first.
    close_requested_ = true;
    return;
  }
  closed_ = true;
  LogLine("connection closed: " + Who() + " after " + DurationText(opened_) + ", " +
          (close_why_.empty() ? "by the client" : close_why_));
  // The server forgets the connection (and frees its slot) before the client
  // can see it closed, so a client that connects again at once finds the slot
  // free. `self` keeps this alive through that.
  std::shared_ptr<Connection> self = shared_from_this();
  if (on_close_) on_close_();
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  // Releasing runs library code: on the pool, like every call.
  if (!state_.instances.empty()) {
    pool_.Post([self] { self->dispatcher_.End(self->state_); });
  }
}

}  // namespace halvod

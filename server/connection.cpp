#include "server/connection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include "halvo/wire/messages.h"
#include "server/in_place.h"
#include "server/log.h"
#include "server/wait_policy.h"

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

}  // namespace

void Connection::Enter(Phase next) {
  bool allowed = false;
  switch (next) {
    case Phase::kReading:
      allowed = phase_ == Phase::kCalling || phase_ == Phase::kWriting;
      break;
    case Phase::kCalling:
      allowed = phase_ == Phase::kReading;
      break;
    case Phase::kWriting:
      allowed = phase_ == Phase::kReading || phase_ == Phase::kCalling;
      break;
    case Phase::kLingering:
      allowed = phase_ == Phase::kReading || phase_ == Phase::kWriting;
      break;
    case Phase::kClosed:
      allowed = phase_ != Phase::kCalling;
      break;
  }
  if (!allowed) {
    // A transition the header does not list: the ownership of the lease
    // is no longer known, and going on would race.
    std::fprintf(stderr, "halvod: connection phase %d -> %d is not allowed\n",
                 static_cast<int>(phase_), static_cast<int>(next));
    std::abort();
  }
  phase_ = next;
}

Connection::Connection(asio::ip::tcp::socket socket, Dispatcher& dispatcher, CallPool& pool,
                       const ConnectionSettings& settings, std::function<void()> on_close)
    : socket_(std::move(socket), settings.tls.get()),
      dispatcher_(dispatcher),
      pool_(pool),
      settings_(settings),
      on_close_(std::move(on_close)),
      opened_(std::chrono::steady_clock::now()),
      last_active_(opened_) {
  lease_.inbox.reset(new uint8_t[kInboxBytes]);
  state_.allocator = &reply_memory_;
  state_.max_instances = settings_.max_instances;
  asio::error_code ec;
  asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
  if (!ec) state_.address = peer.address().to_string();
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
  // "connection opened" is logged at the greeting (HandleBody): a
  // connection that never greets gets one limited line when it closes.
  asio::dispatch(socket_.get_executor(),
                 [self = shared_from_this()] { self->Secure([self] { self->ReadMore(); }); });
}

void Connection::Refuse(const std::string& reason) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), reason] {
    self->Secure([self, reason] {
      self->Note("refused " + self->state_.peer + ": " + reason);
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
        if (self->phase_ == Phase::kClosed) return;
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
          if (self->phase_ == Phase::kClosed) return;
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

void Connection::CloseUngreeted(const std::string& why) {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this(), why] {
    if (self->state_.greeted || self->phase_ == Phase::kClosed) return;
    if (self->close_why_.empty()) self->close_why_ = why;
    self->CloseNow();
  });
}

void Connection::Note(const std::string& line) const {
  if (state_.greeted) {
    LogLine(line);
  } else {
    LogLimited(LogLevel::kInfo, "ungreeted " + state_.address, line);
  }
}

void Connection::Finish() {
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
    if (self->close_why_.empty()) self->close_why_ = "the server is stopping";
    if (self->phase_ == Phase::kCalling || self->phase_ == Phase::kWriting) {
      self->close_asked_ = true;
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
  if (phase_ == Phase::kClosed) return;
  socket_.async_read_some(
      asio::buffer(lease_.inbox.get() + lease_.have, kInboxBytes - lease_.have),
      [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const asio::error_code& ec, size_t bytes) {
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    if (close_why_.empty() && ec != asio::error::eof) close_why_ = ec.message();
    // A client that leaves between frames is the normal end; one that leaves
    // inside a length prefix sent a truncated frame.
    if (ec == asio::error::eof && lease_.have != 0) {
      LogLine("closing " + Who() + ": truncated frame (" + std::to_string(lease_.have) +
              " of 4 length bytes)");
    }
    CloseNow();
    return;
  }
  if (lease_.have == 0) lease_.frame_started = std::chrono::steady_clock::now();
  lease_.have += bytes;
  Process();
}

void Connection::Process() {
  if (phase_ == Phase::kClosed) return;
  Lease& l = lease_;
  if (l.have < wire::kLengthPrefixBytes) {
    ReadMore();
    return;
  }
  if (!state_.greeted && !socket_.tls() && StartsTlsHandshake(l.inbox.get(), l.have)) {
    Drop("the client speaks TLS, but this server listens without it (--tls-cert, --tls-key)");
    return;
  }
  const uint32_t length = wire::DecodeLength(l.inbox.get());
  std::string why = wire::CheckFrameLength(length, dispatcher_.settings().limits);
  if (!why.empty()) {
    Fault(why);
    return;
  }
  l.body = wire::ReuseOrMake(&l.spare_body, length);
  const size_t available = l.have - wire::kLengthPrefixBytes;
  const uint8_t* at = l.inbox.get() + wire::kLengthPrefixBytes;
  if (available >= length) {
    std::memcpy(l.body->data(), at, length);
    l.have = available - length;
    if (l.have != 0) {
      std::memmove(l.inbox.get(), at + length, l.have);
      l.frame_started = std::chrono::steady_clock::now();
    }
    HandleBody();
    return;
  }
  std::memcpy(l.body->data(), at, available);
  l.body_have = available;
  l.have = 0;
  asio::async_read(
      socket_, asio::buffer(l.body->data() + available, length - available), AsMuchAsFits(),
      [self = shared_from_this()](const asio::error_code& ec, size_t n) { self->OnBody(ec, n); });
}

void Connection::CheckDeadline(std::chrono::steady_clock::time_point now) {
  if (phase_ == Phase::kClosed || phase_ == Phase::kCalling) return;
  if (phase_ == Phase::kLingering) {
    if (now >= linger_until_) CloseNow();
    return;
  }
  auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()) + " ms"; };
  const bool arriving = lease_.body != nullptr || lease_.have != 0;
  if (arriving && now - lease_.frame_started >= settings_.frame_timeout) {
    std::string frame = lease_.body != nullptr
                            ? "frame of " + std::to_string(lease_.body->size()) + " bytes"
                            : "frame";
    Drop(frame + " still incomplete after " + ms(settings_.frame_timeout));
    return;
  }
  if (!state_.greeted && now - opened_ >= settings_.greeting_timeout) {
    Drop("no greeting within " + ms(settings_.greeting_timeout));
    return;
  }
  if (arriving || phase_ == Phase::kWriting) return;
  const auto idle = now - last_active_;
  if (settings_.idle_timeout.count() > 0 && idle >= settings_.idle_timeout) {
    Drop("idle for " + ms(settings_.idle_timeout));
    return;
  }
  if (!lease_.trimmed && idle >= kTrimAfter) Trim();
}

void Connection::Trim() {
  lease_.trimmed = true;
  if (lease_.spare_body != nullptr && lease_.spare_body.use_count() == 1 &&
      lease_.spare_body->capacity() > kKeptBufferBytes) {
    lease_.spare_body.reset();
  }
  reply_memory_.Trim(kKeptBufferBytes);
  state_.arrays->Trim(kKeptBufferBytes);
  if (lease_.out.capacity() > 64) std::vector<asio::const_buffer>().swap(lease_.out);
}

void Connection::OnBody(const asio::error_code& ec, size_t bytes) {
  if (phase_ == Phase::kClosed) return;
  if (ec) {
    if (ec == asio::error::eof) {
      LogLine("closing " + Who() + ": truncated frame (" +
              std::to_string(lease_.body_have + bytes) + " of " +
              std::to_string(lease_.body->size()) + " bytes)");
    }
    CloseNow();
    return;
  }
  HandleBody();
}

void Connection::HandleBody() {
  std::string why;
  const halvo::fb::Frame* frame = wire::VerifyFrame(lease_.body->data(), lease_.body->size(), &why);
  if (frame == nullptr) {
    Fault("malformed frame: " + why);
    return;
  }
  lease_.trimmed = false;
  if (!state_.greeted) {
    // Greeting (or refusing whatever comes first) runs no library code.
    Dispatcher::Reply reply = dispatcher_.Handle(state_, *frame);
    lease_.body.reset();
    if (state_.greeted) {
      LogLine("connection opened: " + state_.peer);
      if (settings_.on_greeted) settings_.on_greeted();
    }
    Send(std::move(reply.frame), reply.close);
    return;
  }
  Enter(Phase::kCalling);
  // Out of the loop's watch while the pool serves it: the requests its call
  // thread reads in place wake no loop. Back in AfterCall.
  socket_.Detach(wait_policy::kInPlaceWatch);
  pool_.Post([self = shared_from_this(), lease = std::move(lease_), frame]() mutable {
    Outcome outcome = self->Call(std::move(lease), frame);
    asio::post(self->socket_.get_executor(), [self, outcome = std::move(outcome)]() mutable {
      self->AfterCall(std::move(outcome));
    });
  });
}

Connection::Outcome Connection::Call(Lease lease, const halvo::fb::Frame* request) {
  Outcome out;
  while (request != nullptr) {
    Dispatcher::Reply reply =
        dispatcher_.Handle(state_, *request, lease.body->data(), lease.body->size());
    lease.body.reset();  // the reply holds copies of everything it needs
    Prepare(lease, std::move(reply.frame), reply.close);
    out.written = WriteAtOnce(lease, out.ec) || (!out.ec && WriteWhileTaken(lease, out.ec));
    if (!out.written) break;
    Dispatcher::GiveBack(state_, std::move(lease.reply));
    // The client is reading the reply: time to clear the array blocks it
    // gave back, unless other calls wait for this thread.
    if (pool_.queued() == 0) state_.arrays->Zero(kZeroBudget);
    request = NextInPlace(lease, &out.why);
  }
  out.lease = std::move(lease);
  return out;
}

const halvo::fb::Frame* Connection::NextInPlace(Lease& l, std::string* why) {
  // Only where the loop would read the next request at once (Continue).
  if (!write_at_once_ || l.close_after) return nullptr;
  InPlaceWatch watch(pool_, socket_.native_handle(), close_asked_, spin_habit_,
                     socket_.reads_wait());
  for (;;) {
    if (l.have >= wire::kLengthPrefixBytes) {
      const uint32_t length = wire::DecodeLength(l.inbox.get());
      // A bad length, or a frame the inbox cannot hold, is the loop's.
      if (!wire::CheckFrameLength(length, dispatcher_.settings().limits).empty() ||
          length > kInboxBytes - wire::kLengthPrefixBytes) {
        return nullptr;
      }
      if (l.have - wire::kLengthPrefixBytes >= length) break;
    }
    if (!watch.KeepWatching()) return nullptr;
    asio::error_code ec;
    const size_t n = socket_.receive_some(
        asio::buffer(l.inbox.get() + l.have, kInboxBytes - l.have), ec, watch.ReadMayWait());
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      watch.Pause();
      continue;
    }
    // An end of stream stays for the loop to meet; an error, which a socket
    // reports once, is handed back for its closing line.
    if (ec) *why = ec.message();
    if (ec || n == 0) return nullptr;
    watch.Arrived();
    if (l.have == 0) l.frame_started = std::chrono::steady_clock::now();
    l.have += n;
  }
  const uint32_t length = wire::DecodeLength(l.inbox.get());
  std::shared_ptr<wire::FrameBuffer> body = wire::ReuseOrMake(&l.spare_body, length);
  const uint8_t* at = l.inbox.get() + wire::kLengthPrefixBytes;
  std::memcpy(body->data(), at, length);
  std::string bad;
  const halvo::fb::Frame* frame = wire::VerifyFrame(body->data(), length, &bad);
  // A malformed frame stays in the inbox: the loop takes it again and says why.
  if (frame == nullptr) return nullptr;
  l.have -= wire::kLengthPrefixBytes + length;
  if (l.have != 0) {
    std::memmove(l.inbox.get(), at + length, l.have);
    l.frame_started = std::chrono::steady_clock::now();
  }
  l.body = std::move(body);
  l.trimmed = false;
  return frame;
}

void Connection::AfterCall(Outcome outcome) {
  lease_ = std::move(outcome.lease);
  if (close_why_.empty() && !outcome.why.empty()) close_why_ = std::move(outcome.why);
  asio::error_code attach;
  socket_.Attach(attach);
  last_active_ = std::chrono::steady_clock::now();
  if (attach) {
    Enter(Phase::kReading);
    Drop("cannot watch the connection again: " + attach.message());
    return;
  }
  if (outcome.ec) {
    Enter(Phase::kWriting);
    OnSent(outcome.ec);
  } else if (outcome.written) {
    Enter(Phase::kReading);
    Continue();
  } else {
    WriteRest();
  }
}

void Connection::Prepare(Lease& lease, std::unique_ptr<wire::OutFrame> frame, bool close_after) {
  lease.reply = std::move(frame);
  lease.close_after = close_after;
  // Prefix, body, then the payload pieces straight from where they lie.
  std::vector<asio::const_buffer>& buffers = lease.out;
  buffers.clear();
  buffers.push_back(asio::buffer(lease.reply->prefix(), wire::kLengthPrefixBytes));
  buffers.push_back(asio::buffer(lease.reply->body(), lease.reply->body_size()));
  for (const wire::OutFrame::Piece& p : lease.reply->payload()) {
    buffers.push_back(asio::buffer(p.data, p.size));
  }
}

bool Connection::WriteAtOnce(Lease& lease, asio::error_code& ec) {
  // Most replies fit the socket's send buffer: written here at once, they
  // need no round through the event loop. The socket is non-blocking, so
  // this never waits.
  std::vector<asio::const_buffer>& buffers = lease.out;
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

bool Connection::WriteWhileTaken(Lease& lease, asio::error_code& ec) {
  if (!write_at_once_) return false;
  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    if (close_asked_.load()) return false;
    // Calls waiting for a thread: this one has had its share.
    if (pool_.queued() != 0 &&
        std::chrono::steady_clock::now() - started >= wait_policy::kWriteShare) {
      return false;
    }
    if (!WaitWritable(socket_.native_handle(), wait_policy::kWriteStallMs)) return false;
    if (WriteAtOnce(lease, ec)) return true;
    if (ec) return false;
  }
}

void Connection::Send(std::unique_ptr<wire::OutFrame> frame, bool close_after) {
  if (phase_ == Phase::kClosed) return;
  Prepare(lease_, std::move(frame), close_after);
  asio::error_code ec;
  if (WriteAtOnce(lease_, ec)) {
    Continue();
  } else if (ec) {
    Enter(Phase::kWriting);
    OnSent(ec);
  } else {
    WriteRest();
  }
}

void Connection::WriteRest() {
  Enter(Phase::kWriting);
  asio::async_write(
      socket_, lease_.out, AsMuchAsFits(),
      [self = shared_from_this()](const asio::error_code& e, size_t) { self->OnSent(e); });
}

void Connection::OnSent(const asio::error_code& ec) {
  if (phase_ == Phase::kClosed) return;
  Enter(Phase::kReading);
  last_active_ = std::chrono::steady_clock::now();
  if (ec) {
    lease_.reply.reset();
    close_asked_ = false;
    CloseNow();
    return;
  }
  Continue();
}

void Connection::Continue() {
  lease_.reply.reset();
  if (phase_ == Phase::kClosed) return;
  if (close_asked_) {
    CloseNow();
    return;
  }
  if (lease_.close_after) {
    Linger();
    return;
  }
  if (lease_.have == 0) {
    ReadMore();
    return;
  }
  // Requests that came along with the last one are taken from the loop, so
  // a client sending many at once never deepens this stack. Their time to
  // arrive counts from now: they waited for the call, not for the client.
  lease_.frame_started = std::chrono::steady_clock::now();
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Process(); });
}

void Connection::Linger() {
  // A client still sending the request that was refused would otherwise see
  // its connection reset before it reads why; what it sends is discarded.
  Enter(Phase::kLingering);
  linger_until_ = std::chrono::steady_clock::now() + kLinger;
  lease_.body.reset();
  lease_.have = 0;
  asio::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  Discard();
}

void Connection::Discard() {
  // Below TLS, if any: what still arrives is thrown away unread.
  socket_.lowest_layer().async_read_some(
      asio::buffer(lease_.inbox.get(), kInboxBytes),
      [self = shared_from_this()](const asio::error_code& ec, size_t) {
        if (ec || self->phase_ == Phase::kClosed) {
          self->CloseNow();
          return;
        }
        self->Discard();
      });
}

void Connection::Fault(const std::string& why) {
  Note("closing " + Who() + ": " + why);
  close_why_ = why;
  auto frame = std::make_unique<wire::OutFrame>(256 + why.size());
  wire::BuildError(*frame, why, true);
  lease_.body.reset();
  lease_.have = 0;
  Send(std::move(frame), true);
}

void Connection::Drop(const std::string& why) {
  Note("closing " + Who() + ": " + why);
  close_why_ = why;
  CloseNow();
}

void Connection::CloseNow() {
  if (phase_ == Phase::kClosed) return;
  if (phase_ == Phase::kCalling) {
    // The pool thread may be writing the reply; it goes out first.
    close_asked_ = true;
    return;
  }
  Enter(Phase::kClosed);
  Note("connection closed: " + Who() + " after " + DurationText(opened_) + ", " +
       (close_why_.empty() ? "by the client" : close_why_) +
       (state_.greeted ? "" : " (it never greeted)"));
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

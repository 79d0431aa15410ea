#include "halvo/net_connection.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "asio.hpp"
#include "halvo/reply_spin.h"
#include "halvo/tls_channel.h"
#include "halvo/wire/messages.h"
#include "halvo/wire/result_codec.h"

#if !defined(_WIN32)
#include <poll.h>
#endif

namespace halvo {

using asio::ip::tcp;

struct NetConnection::Impl {
  asio::io_context io;
  tcp::socket socket{io};
  wire::Limits limits;
  std::vector<uint8_t> scratch = std::vector<uint8_t>(64 * 1024);
  // Reply buffers for the next replies; the last reply's results may still
  // read from one of them.
  std::array<std::shared_ptr<wire::FrameBuffer>, 2> spares;
  std::chrono::steady_clock::time_point last_used = std::chrono::steady_clock::now();
  std::string server_instance;
  // Blocking without a call deadline (one system call per read); with one,
  // non-blocking, and every wait is a poll bounded by it.
  bool non_blocking = false;
  reply_spin::ReplyHabit habit;  // whether a reply is looked for before the read sleeps
  size_t ahead = 0;              // bytes of the reply the look read into `scratch`
  int ahead_error = 0;           // an error the look took from the socket (errno), for the read
#if HALVO_HAVE_TLS
  std::unique_ptr<TlsChannel> tls;  // set: every byte goes through TLS
#endif
};

namespace {

// Runs the io_context until `done` or the deadline. On the deadline the
// socket is closed, which completes whatever was pending as cancelled, and
// the answer is false.
bool RunUntil(asio::io_context& io, tcp::socket& socket, const bool& done,
              std::chrono::steady_clock::time_point deadline) {
  io.restart();
  while (!done) {
    if (io.run_one_until(deadline) == 0 && !done) {
      asio::error_code ignored;
      socket.close(ignored);
      io.restart();
      io.run();
      return false;
    }
  }
  return true;
}

std::string StepFailed(const char* step, bool in_time, const asio::error_code& ec) {
  return std::string(step) + ": " + (in_time ? ec.message() : std::string("timed out"));
}

// When an exchange must be done; `set` false: no limit.
struct Deadline {
  bool set = false;
  std::chrono::steady_clock::time_point at;
};

// Waits until the socket can be read (or written); false once the deadline
// has passed.
bool WaitReady(tcp::socket& socket, bool write, const Deadline& deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline.at - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    const int wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
#if defined(_WIN32)
    WSAPOLLFD p{};
    p.fd = socket.native_handle();
    p.events = write ? POLLWRNORM : POLLRDNORM;
    const int ready = ::WSAPoll(&p, 1, wait);
    if (ready != 0) return true;  // ready, or an error the next read reports
#else
    pollfd p{};
    p.fd = socket.native_handle();
    p.events = write ? POLLOUT : POLLIN;
    const int ready = ::poll(&p, 1, wait);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
#endif
  }
}

// One look for the reply without blocking: the bytes it read into
// `buffer` (0: none). Something other than bytes (the end of the stream, an
// error) ends the look as a reply would, and is left to the read that
// follows: a closed stream reads as closed again, and an error the look took
// from the socket (a reset) is handed to that read in `error`, which reports
// it as it would have. Where a read cannot be made non-blocking by
// itself (Windows), the look only asks whether the socket can be read
// (WSAPoll, which takes no lock of the socket's) and reads nothing.
struct Look {
  bool over = false;
  size_t bytes = 0;
  int error = 0;  // errno of a failed read
};
Look LookOnce(tcp::socket& socket, uint8_t* buffer, size_t size) {
#if defined(_WIN32)
  (void)buffer;
  (void)size;
  WSAPOLLFD p{};
  p.fd = socket.native_handle();
  p.events = POLLRDNORM;
  return Look{::WSAPoll(&p, 1, 0) != 0, 0};
#else
  const ssize_t n = ::recv(socket.native_handle(), buffer, size, MSG_DONTWAIT);
  if (n > 0) return Look{true, static_cast<size_t>(n)};
  if (n == 0) return Look{true, 0};
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Look{};
  return Look{true, 0, errno};
#endif
}

// After a request went out: looks for its reply awhile (reply_spin.h), so
// that a reply that comes at once is read without waking a sleeping thread.
// Answers what the look found: the bytes of the reply read into `buffer`
// (none: the read that follows, with its deadline, takes it from there), or
// an error it took from the socket.
Look LookForReply(tcp::socket& socket, reply_spin::ReplyHabit& habit, uint8_t* buffer,
                  size_t size) {
  Look look;
  reply_spin::LookAwhile(habit, reply_spin::SpareCore, [&] {
    look = LookOnce(socket, buffer, size);
    return look.over;
  });
  return look;
}

bool WouldBlock(const asio::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

// Some bytes into `buffer`. Throws NetBroken, or NetTimedOut.
size_t ReadSome(tcp::socket& socket, asio::mutable_buffer buffer, const Deadline& deadline) {
  for (;;) {
    asio::error_code ec;
    const size_t n = socket.read_some(buffer, ec);
    if (!ec) return n;
    if (!deadline.set || !WouldBlock(ec)) throw NetBroken{ec.message()};
    if (!WaitReady(socket, false, deadline)) throw NetTimedOut{};
  }
}

// `read_some(buffer)` reads some bytes into `buffer` and answers how many.
template <class ReadSomeFn>
void ReadAll(ReadSomeFn& read_some, asio::mutable_buffer buffer) {
  while (buffer.size() != 0) buffer += read_some(buffer);
}

// Writes every byte of `buffers` (a std::array or std::vector of
// const_buffer). Throws NetBroken, or NetTimedOut.
template <typename Buffers>
void WriteAll(tcp::socket& socket, Buffers buffers, const Deadline& deadline) {
  asio::error_code ec;
  if (!deadline.set) {
    // Blocking: one gathered write, as much per system call as the socket
    // takes (asio's default would cut it into 64 KiB writes).
    asio::write(
        socket, buffers, [](const asio::error_code& e, size_t) { return e ? 0 : size_t{1} << 30; },
        ec);
    if (ec) throw NetBroken{ec.message()};
    return;
  }
  const size_t n = buffers.size();
  size_t first = 0;
  while (first < n) {
    size_t sent = socket.write_some(
        std::vector<asio::const_buffer>(buffers.begin() + first, buffers.end()), ec);
    if (ec) {
      if (!WouldBlock(ec)) throw NetBroken{ec.message()};
      if (!WaitReady(socket, true, deadline)) throw NetTimedOut{};
      continue;
    }
    for (; first < n && sent >= buffers[first].size(); ++first) sent -= buffers[first].size();
    if (first < n) buffers[first] += sent;
  }
}

// Reads the body's bytes from `filled` on into `buffer`, but the large
// native arrays of an InvokeReply (wire::ArraysToReceiveApart) straight into
// memory of their own, added to `*apart`, so that a caller can be handed
// them uncopied. The Frame FlatBuffer must be in hand for that: it is
// verified over the bytes read so far, and while that fails, a few more
// reads (up to kHeadBytes) are tried. Answers the bytes of `buffer` filled
// in order: `length` once done; less when the rest is to be read the usual
// way (no such arrays, or the FlatBuffer not found whole in the head).
template <class ReadSomeFn>
size_t ReceiveApart(ReadSomeFn& read_some, const wire::Limits& limits, wire::FrameBuffer& buffer,
                    size_t filled, size_t length, std::vector<wire::ReceivedArray>* apart) {
  constexpr size_t kHeadBytes = size_t{1} << 20;
  constexpr int kMoreReads = 8;
  uint8_t* body = buffer.data();
  const size_t head = std::min(length, kHeadBytes);
  const fb::Frame* frame = nullptr;
  std::string why;
  for (int reads = 0;; ++reads) {
    if (filled >= wire::kMinFrameBytes) frame = wire::VerifyFrame(body, filled, &why);
    if (frame != nullptr) break;
    if (reads == kMoreReads || filled >= head) return filled;
    filled += read_some(asio::buffer(body + filled, head - filled));
  }
  const std::vector<wire::ArrayApart> spans = wire::ArraysToReceiveApart(*frame, length, limits);
  if (spans.empty()) return filled;
  size_t at = filled;
  for (const wire::ArrayApart& span : spans) {
    const size_t end = span.body_offset + span.bytes;
    if (end <= at) continue;  // wholly in hand: read from the frame's buffer
    auto owned = std::make_shared<wire::NativeBuffer>(span.type, span.count);
    if (span.body_offset > at) {
      ReadAll(read_some, asio::buffer(body + at, span.body_offset - at));
      at = span.body_offset;
    }
    auto* into = static_cast<uint8_t*>(owned->data());
    const size_t in_hand = at - span.body_offset;
    if (in_hand != 0) std::memcpy(into, body + span.body_offset, in_hand);
    ReadAll(read_some, asio::buffer(into + in_hand, span.bytes - in_hand));
    at = end;
    apart->push_back(wire::ReceivedArray{span.payload_offset, std::move(owned)});
  }
  if (at < length) ReadAll(read_some, asio::buffer(body + at, length - at));
  return length;
}

// Reads one whole frame with as few reads as it can: a chunk into `scratch`
// that usually holds the whole reply, then, for a larger one, the rest
// straight into the frame's buffer (its large arrays apart, ReceiveApart).
template <class ReadSomeFn>
NetReply ReadFrame(ReadSomeFn& read_some, const wire::Limits& limits, std::vector<uint8_t>& scratch,
                   std::array<std::shared_ptr<wire::FrameBuffer>, 2>* spares, size_t have = 0) {
  while (have < wire::kLengthPrefixBytes) {
    have += read_some(asio::buffer(scratch.data() + have, scratch.size() - have));
  }
  const uint32_t length = wire::DecodeLength(scratch.data());
  std::string why = wire::CheckFrameLength(length, limits);
  if (!why.empty()) throw wire::Failed(std::string("the method server sent a ") + why);
  const size_t available = have - wire::kLengthPrefixBytes;
  // The server answers one request with one frame and never speaks unasked.
  if (available > length) throw wire::Failed("the method server sent more than its reply");
  NetReply reply;
  reply.buffer = wire::ReuseOrMake(spares->data(), spares->size(), length);
  std::memcpy(reply.buffer->data(), scratch.data() + wire::kLengthPrefixBytes, available);
  size_t filled = available;
  if (length - filled >= wire::kPayloadMinBytes) {
    filled = ReceiveApart(read_some, limits, *reply.buffer, filled, length, &reply.apart);
  }
  if (filled < length) {
    ReadAll(read_some, asio::buffer(reply.buffer->data() + filled, length - filled));
  }
  // Over the whole body, as for any frame: what the head proved still holds.
  reply.frame = wire::VerifyFrame(reply.buffer->data(), length, &why);
  if (reply.frame == nullptr) throw wire::Failed("malformed reply from the method server: " + why);
  return reply;
}

// Prefix and body of a frame without payload.
std::array<asio::const_buffer, 2> Buffers(const wire::OutFrame& frame) {
  return {asio::buffer(frame.prefix(), wire::kLengthPrefixBytes),
          asio::buffer(frame.body(), frame.body_size())};
}

// Prefix, body and the payload pieces (native array arguments) where they lie.
std::vector<asio::const_buffer> BuffersWithPayload(const wire::OutFrame& frame) {
  std::vector<asio::const_buffer> all{asio::buffer(frame.prefix(), wire::kLengthPrefixBytes),
                                      asio::buffer(frame.body(), frame.body_size())};
  for (const wire::OutFrame::Piece& p : frame.payload())
    all.push_back(asio::buffer(p.data, p.size));
  return all;
}

#if HALVO_HAVE_TLS
// TLS runs on the io_context: its engine must see every byte it asked for,
// which non-blocking writes cannot promise. Runs until `done`, within the
// deadline when set; past it the socket is closed and the answer is false.
bool RunTls(asio::io_context& io, tcp::socket& socket, const bool& done, const Deadline& deadline) {
  if (deadline.set) return RunUntil(io, socket, done, deadline.at);
  io.restart();
  while (!done) io.run_one();
  return true;
}

size_t TlsReadSome(asio::io_context& io, tcp::socket& socket, TlsChannel::Stream& tls,
                   asio::mutable_buffer buffer, const Deadline& deadline) {
  bool done = false;
  asio::error_code result;
  size_t n = 0;
  tls.async_read_some(buffer, [&](const asio::error_code& e, size_t k) {
    result = e;
    n = k;
    done = true;
  });
  if (!RunTls(io, socket, done, deadline)) throw NetTimedOut{};
  if (result) throw NetBroken{result.message()};
  return n;
}

template <class Buffers>
void TlsWriteAll(asio::io_context& io, tcp::socket& socket, TlsChannel::Stream& tls,
                 const Buffers& buffers, const Deadline& deadline) {
  bool done = false;
  asio::error_code result;
  asio::async_write(tls, buffers, [&](const asio::error_code& e, size_t) {
    result = e;
    done = true;
  });
  if (!RunTls(io, socket, done, deadline)) throw NetTimedOut{};
  if (result) throw NetBroken{result.message()};
}
#endif

// Writes the Hello on `stream` (the socket, or TLS over it) and reads the
// whole reply, by `deadline`. Throws NetUnreachable, or wire::Failure.
template <class Stream>
std::shared_ptr<wire::FrameBuffer> Greet(asio::io_context& io, tcp::socket& socket, Stream& stream,
                                         const wire::OutFrame& hello, const wire::Limits& limits,
                                         std::chrono::steady_clock::time_point deadline) {
  uint8_t prefix[wire::kLengthPrefixBytes];
  bool done = false;
  asio::error_code result;
  asio::async_write(stream, Buffers(hello), [&](const asio::error_code& e, size_t) {
    if (e) {
      result = e;
      done = true;
      return;
    }
    asio::async_read(stream, asio::buffer(prefix), [&](const asio::error_code& e2, size_t) {
      result = e2;
      done = true;
    });
  });
  bool in_time = RunUntil(io, socket, done, deadline);
  if (!in_time || result) throw NetUnreachable{StepFailed("greeting", in_time, result)};
  uint32_t length = wire::DecodeLength(prefix);
  std::string why = wire::CheckFrameLength(length, limits);
  if (!why.empty()) throw wire::Failed(std::string("the method server sent a ") + why);
  auto buffer = std::make_shared<wire::FrameBuffer>(length);
  done = false;
  asio::async_read(stream, asio::buffer(buffer->data(), length),
                   [&](const asio::error_code& e, size_t) {
                     result = e;
                     done = true;
                   });
  in_time = RunUntil(io, socket, done, deadline);
  if (!in_time || result) throw NetUnreachable{StepFailed("greeting", in_time, result)};
  return buffer;
}

}  // namespace

NetConnection::NetConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NetConnection::~NetConnection() = default;

std::unique_ptr<NetConnection> NetConnection::Open(const Options& options) {
  auto impl = std::make_unique<Impl>();
  impl->limits = options.limits;
  const auto deadline = std::chrono::steady_clock::now() + options.deadline;
  const ConnectionSecurity security = options.security ? *options.security : CurrentSecurity();
  if (security.tls && !TlsBuiltIn()) {
    throw wire::Failed(
        std::string("TLS was asked for (HALVO_TLS, HALVO_TLS_CA or HalvoClient::SetTls), ") +
        "but this build of the halvo client has no TLS");
  }

  asio::error_code ec;
  tcp::resolver resolver(impl->io);
  tcp::resolver::results_type endpoints =
      resolver.resolve(options.host, std::to_string(options.port), ec);
  if (ec) throw NetUnreachable{"resolve " + options.host + ": " + ec.message()};

  bool done = false;
  asio::error_code result;
  tcp::endpoint peer;
  asio::async_connect(impl->socket, endpoints,
                      [&](const asio::error_code& e, const tcp::endpoint& reached) {
                        result = e;
                        peer = reached;
                        done = true;
                      });
  bool in_time = RunUntil(impl->io, impl->socket, done, deadline);
  if (!in_time || result) throw NetUnreachable{StepFailed("connect", in_time, result)};
  impl->socket.set_option(tcp::no_delay(true), ec);
  if (!security.tls && !options.token.empty()) {
    std::string refusal =
        PlaintextTokenRefusal(peer.address(), options.host, options.port, security);
    if (!refusal.empty()) throw wire::Failed(std::move(refusal));
  }

  wire::OutFrame hello;
  wire::BuildHello(hello, wire::Hello{options.client_name, options.token});
  std::shared_ptr<wire::FrameBuffer> buffer;
#if HALVO_HAVE_TLS
  if (security.tls) {
    // The handshake, then the greeting, under the same deadline.
    impl->tls = std::make_unique<TlsChannel>(impl->socket, options.host, security.ca_file);
    done = false;
    impl->tls->stream().async_handshake(asio::ssl::stream_base::client,
                                        [&](const asio::error_code& e) {
                                          result = e;
                                          done = true;
                                        });
    in_time = RunUntil(impl->io, impl->socket, done, deadline);
    if (!in_time) throw NetUnreachable{"TLS handshake: timed out"};
    if (result) {
      throw wire::Failed("TLS handshake with " + options.host + ":" + std::to_string(options.port) +
                         " failed: " + impl->tls->Explain(result));
    }
    buffer = Greet(impl->io, impl->socket, impl->tls->stream(), hello, options.limits, deadline);
  }
#endif
  if (buffer == nullptr) {
    buffer = Greet(impl->io, impl->socket, impl->socket, hello, options.limits, deadline);
  }
  std::string why;
  const fb::Frame* frame = wire::VerifyFrame(buffer->data(), buffer->size(), &why);
  if (frame == nullptr) throw wire::Failed("malformed reply from the method server: " + why);
  if (frame->message_type() == fb::Message::Error) throw wire::Failed(wire::ReadError(*frame).text);
  if (frame->message_type() != fb::Message::HelloReply) {
    throw wire::Failed(std::string("the method server answered the greeting with ") +
                       wire::MessageName(frame->message_type()));
  }
  impl->server_instance = wire::ReadHelloReply(*frame, options.limits).instance;
  // From here on every operation is synchronous: a blocking socket makes
  // each read one system call.
  impl->socket.native_non_blocking(false, ec);
  if (ec) throw NetUnreachable{"socket: " + ec.message()};
  return std::unique_ptr<NetConnection>(new NetConnection(std::move(impl)));
}

const std::string& NetConnection::server_instance() const { return impl_->server_instance; }

bool NetConnection::PeerClosed() {
  // A server that closed the connection a moment ago is as likely as one
  // that closes it during the next request; only an idle link is probed.
  constexpr auto kIdle = std::chrono::milliseconds(50);
  if (std::chrono::steady_clock::now() - impl_->last_used < kIdle) return false;
  tcp::socket& socket = impl_->socket;
  asio::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return true;
  uint8_t byte = 0;
  socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  asio::error_code restore;
  socket.non_blocking(impl_->non_blocking, restore);
  if (restore) return true;
  // Nothing to read is the one healthy answer: the server never speaks unasked.
  return ec != asio::error::would_block && ec != asio::error::try_again;
}

NetReply NetConnection::Exchange(const wire::OutFrame& request,
                                 std::chrono::milliseconds deadline) {
  Impl& c = *impl_;
  Deadline until;
  until.set = deadline.count() > 0;
  if (until.set) until.at = std::chrono::steady_clock::now() + deadline;
  if (until.set != c.non_blocking) {
    asio::error_code ec;
    c.socket.non_blocking(until.set, ec);
    if (ec) throw NetBroken{ec.message()};
    c.non_blocking = until.set;
  }
#if HALVO_HAVE_TLS
  if (c.tls != nullptr) {
    auto read_some = [&](asio::mutable_buffer b) {
      return TlsReadSome(c.io, c.socket, c.tls->stream(), b, until);
    };
    auto write_all = [&] {
      if (request.payload().empty()) {
        TlsWriteAll(c.io, c.socket, c.tls->stream(), Buffers(request), until);
      } else {
        TlsWriteAll(c.io, c.socket, c.tls->stream(), BuffersWithPayload(request), until);
      }
    };
    return ExchangeWith(read_some, write_all);
  }
#endif
  auto read_some = [&](asio::mutable_buffer b) {
    if (c.ahead_error != 0) {
      // What the read would have said, had the look not taken it first.
      const asio::error_code ec(std::exchange(c.ahead_error, 0),
                                asio::error::get_system_category());
      throw NetBroken{ec.message()};
    }
    return ReadSome(c.socket, b, until);
  };
  auto write_all = [&] {
    if (request.payload().empty()) {
      WriteAll(c.socket, Buffers(request), until);
    } else {
      WriteAll(c.socket, BuffersWithPayload(request), until);
    }
    const Look look = LookForReply(c.socket, c.habit, c.scratch.data(), c.scratch.size());
    c.ahead = look.bytes;
    c.ahead_error = look.error;
  };
  return ExchangeWith(read_some, write_all);
}

template <class ReadSomeFn, class WriteAllFn>
NetReply NetConnection::ExchangeWith(ReadSomeFn& read_some, WriteAllFn& write_all) {
  Impl& c = *impl_;
  try {
    write_all();
  } catch (const NetBroken&) {
    // A server that refused the request (too large, say) has said why
    // before it closed; that is worth more than the broken pipe.
    try {
      NetReply refusal = ReadFrame(read_some, c.limits, c.scratch, &c.spares);
      if (refusal.frame->message_type() == fb::Message::Error) return refusal;
    } catch (...) {
    }
    throw;
  }
  NetReply reply = ReadFrame(read_some, c.limits, c.scratch, &c.spares, std::exchange(c.ahead, 0));
  c.last_used = std::chrono::steady_clock::now();
  return reply;
}

}  // namespace halvo

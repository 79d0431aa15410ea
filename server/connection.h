// Connection: one client connection of halvod. Its event loop reads one
// frame at a time (length checked before anything is allocated, body due
// within the frame timeout, Verifier before any field is read) and greets;
// every request after the greeting is answered on the call pool, which also
// writes the reply when the socket takes it at once. In plaintext, a pool
// thread whose reply went out whole then watches the socket for a moment and
// answers the next request in place when it comes, so a client calling in a
// tight loop costs the event loop no wake-up; otherwise the loop reads the
// next request once the reply is out. Either way a connection's calls stay in
// order.
// A framing fault closes this connection only, with one log line; the
// instances it created are released, on the pool, when it goes.
//
// Ownership: kept alive by shared_ptr copies in its pending operations and
// in the call it has on the pool.
// Thread-safety: everything runs on the thread of the socket's event loop
// except a call. A call is handed the connection's Lease (the unread bytes,
// the request, the reply under way) and hands it back with its Outcome; while
// the lease is out (kCalling) the loop touches neither it nor the socket, and
// the pool thread touches nothing else but the dispatcher's ConnectionState
// and the read-only settings. The loop asks a call to stop early through
// close_asked_ only. Close and Finish may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asio.hpp"
#include "halvo/wire/frame.h"
#include "server/call_pool.h"
#include "server/connection_stream.h"
#include "server/dispatcher.h"
#include "server/spin_habit.h"
#include "server/tls_context.h"
#include "server/wait_policy.h"

namespace halvod {

struct ConnectionSettings {
  std::chrono::milliseconds frame_timeout{30000};     // a started frame must arrive within
  std::chrono::milliseconds greeting_timeout{10000};  // Hello must have arrived within
  std::chrono::milliseconds idle_timeout{0};          // 0: an idle connection stays open
  size_t max_instances = 0;                           // per connection; 0: no limit
  // Set: the connection is TLS, handshaken before the greeting (and within
  // its timeout); a client that speaks plaintext is told so in plaintext.
  std::shared_ptr<TlsContext> tls;
  // Runs once, on the loop's thread, when the connection has greeted.
  std::function<void()> on_greeted;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Receive and reply buffers above this size are given back once the
  // connection has been idle for kTrimAfter.
  static constexpr size_t kKeptBufferBytes = 1 << 20;
  static constexpr std::chrono::seconds kTrimAfter{2};

  // `socket`'s event loop must be run by one thread. `on_close` runs once,
  // on that thread, when the connection closes. `pool` and `dispatcher`
  // outlive the connection.
  Connection(asio::ip::tcp::socket socket, Dispatcher& dispatcher, CallPool& pool,
             const ConnectionSettings& settings, std::function<void()> on_close);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins reading requests.
  void Start();
  // Sends a closing Error with `reason` and closes, without reading anything.
  void Refuse(const std::string& reason);
  // Closes the connection (from any thread); a call on the pool finishes and
  // its reply is sent first.
  void Close();
  // The same, but a reply being written also goes out whole first.
  void Finish();
  // On the loop's thread, every sweep: closes the connection, with a log
  // line, when a frame it started has been arriving for longer than the
  // frame timeout, when it has not greeted within the greeting timeout, when
  // it has been idle for the idle timeout, or when it has lingered long
  // enough after a closing Error; gives back large buffers of a connection
  // idle for kTrimAfter. A connection whose call runs is never overdue.
  void CheckDeadline(std::chrono::steady_clock::time_point now);
  // True while a request of this connection is on the call pool.
  bool in_call() const { return phase_ == Phase::kCalling; }
  // True once the client has greeted. REQUIRES: on the loop's thread.
  bool greeted() const { return state_.greeted; }
  // Closes a connection that has not greeted, saying `why` (from any
  // thread); one that has greeted by then stays.
  void CloseUngreeted(const std::string& why);

  // The connection's phases. Allowed transitions (anything else is a fault):
  //   kReading   -> kCalling    a request after the greeting goes to the pool
  //   kCalling   -> kReading    the call's replies went out whole
  //   kCalling   -> kWriting    the loop writes the rest of the last reply
  //   kReading   -> kWriting    the loop writes what the socket did not take
  //                             (a greeting's reply, a closing Error)
  //   kWriting   -> kReading    the rest went out
  //   kReading,
  //   kWriting   -> kLingering  a closing Error went out
  //   any but kCalling -> kClosed
  // A close asked for while kCalling waits for the call's Outcome.
  enum class Phase {
    kReading,    // the loop reads (or waits for) the next request
    kCalling,    // a pool thread holds the lease
    kWriting,    // the loop writes the rest of a reply
    kLingering,  // after a closing Error: what arrives is discarded until kLinger
    kClosed,
  };

  // What a call owns while it runs; at home on the loop otherwise.
  struct Lease {
    std::unique_ptr<uint8_t[]> inbox;
    size_t have = 0;                                       // bytes waiting in the inbox
    std::shared_ptr<halvo::wire::FrameBuffer> body;        // the frame being read, if any
    std::shared_ptr<halvo::wire::FrameBuffer> spare_body;  // reused for the next one
    size_t body_have = 0;
    std::chrono::steady_clock::time_point frame_started;  // first byte of the current frame
    bool trimmed = true;  // nothing to give back since the last Trim
    std::unique_ptr<halvo::wire::OutFrame> reply;
    std::vector<asio::const_buffer> out;  // what is left to write; kept for its capacity
    bool close_after = false;             // the reply is a closing Error
  };
  // What a call hands back to the loop.
  struct Outcome {
    Lease lease;
    bool written = false;  // the last reply went out whole
    asio::error_code ec;   // writing failed
    std::string why;       // an error met reading in place, for the closing line
  };

  // Requests are read in chunks into the inbox; a frame that fits is copied
  // out of it whole, a larger one is read straight into its own buffer.
  static constexpr size_t kInboxBytes = 64 * 1024;
  // How long a connection refused with a closing Error is kept to let the
  // client read it.
  static constexpr std::chrono::seconds kLinger{1};
  // Bytes of returned array blocks a pool thread zeroes after a reply, for
  // the next call's output arrays (a few milliseconds of memset at most).
  static constexpr size_t kZeroBudget = size_t{64} << 20;

  // Moves to `next`; a transition not listed above is a fault of this code.
  void Enter(Phase next);

  // Runs `then` once the stream is ready for frames: at once in plaintext,
  // after the handshake with TLS.
  void Secure(std::function<void()> then);
  void ReadMore();
  void OnRead(const asio::error_code& ec, size_t bytes);
  // Takes the next frame from the inbox, or reads what it still lacks.
  void Process();
  void OnBody(const asio::error_code& ec, size_t bytes);
  void HandleBody();
  // On a pool thread, holding `lease`: answers the request in its body and
  // writes what the socket takes at once; while replies go out whole,
  // answers the requests that follow within the watch window (NextInPlace).
  // The loop does the rest with the Outcome (AfterCall).
  Outcome Call(Lease lease, const halvo::fb::Frame* request);
  // On the pool thread of Call, after a reply went out whole: the next
  // request, when it is whole in the inbox (or arrives whole within the
  // window) and checks; null when the loop must take over, with what arrived
  // left in the inbox for it (and an error met reading in `*why`).
  const halvo::fb::Frame* NextInPlace(Lease& lease, std::string* why);
  void AfterCall(Outcome outcome);
  // Makes lease.reply the frame to send, with its buffers.
  static void Prepare(Lease& lease, std::unique_ptr<halvo::wire::OutFrame> frame, bool close_after);
  // Writes what the socket takes now without waiting; answers true when all
  // went, false with `ec` clear when the rest must wait.
  bool WriteAtOnce(Lease& lease, asio::error_code& ec);
  // On the pool thread, after WriteAtOnce left a rest: waits for room and
  // writes again while the client reads promptly (server/wait_policy.h);
  // answers true when all went, false with `ec` clear when the loop must
  // write the rest.
  bool WriteWhileTaken(Lease& lease, asio::error_code& ec);
  // Writes what Prepare left, at once and then asynchronously; then Continue.
  void Send(std::unique_ptr<halvo::wire::OutFrame> frame, bool close_after);
  void WriteRest();
  void OnSent(const asio::error_code& ec);
  // After a reply went out: close, linger, read, or take the next waiting
  // request.
  void Continue();
  // After a closing Error: stops sending, discards what still arrives, and
  // closes on end of stream or after kLinger.
  void Linger();
  void Discard();
  // Logs `why`, tells the client, closes.
  void Fault(const std::string& why);
  // Logs `why` and closes.
  void Drop(const std::string& why);
  void CloseNow();
  // Logs `line`: at once for a greeted connection; otherwise limited per
  // address, so that a flood of connections that never greet cannot fill
  // the log.
  void Note(const std::string& line) const;
  // Gives back the receive and reply buffers above kKeptBufferBytes.
  void Trim();
  std::string Who() const;

  ConnectionStream socket_;  // the client's socket, or TLS over it
  Dispatcher& dispatcher_;
  CallPool& pool_;
  const ConnectionSettings settings_;
  std::function<void()> on_close_;
  // Declared before everything allocated from it.
  halvo::wire::ReusingAllocator reply_memory_;
  // Used by the loop until the greeting, then by whoever runs the calls; the
  // loop reads only its peer and client name, fixed by then.
  Dispatcher::ConnectionState state_;
  // The socket is non-blocking and plaintext: a reply may be written directly.
  bool write_at_once_ = false;

  Phase phase_ = Phase::kReading;
  std::atomic<bool> close_asked_{false};             // Close came during a call; read by the pool
  Lease lease_;                                      // out with the call while kCalling
  SpinHabit spin_habit_{wait_policy::kInPlaceSpin};  // used by the thread of Call only
  const std::chrono::steady_clock::time_point opened_;
  std::chrono::steady_clock::time_point last_active_;  // last reply sent, or opened
  std::chrono::steady_clock::time_point linger_until_;
  std::string close_why_;  // for the closing log line; empty: the client closed it
};

}  // namespace halvod

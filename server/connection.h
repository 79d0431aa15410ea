// Connection: one client connection of halvod. It reads one frame at a time
// (length checked before anything is allocated, body due within the frame
// timeout, Verifier before any field is read), has the Dispatcher answer it
// on the pool thread that read it, writes the reply and reads the next. A
// framing fault closes this connection only, with one log line; the
// instances it created are released when it goes.
//
// Ownership: kept alive by shared_ptr copies in its pending operations.
// Thread-safety: everything runs on the thread of the socket's event loop;
// Close may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asio.hpp"
#include "halvo/wire/frame.h"
#include "server/dispatcher.h"

namespace halvod {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket`'s event loop must be run by one thread. `on_close` runs once,
  // on that thread, when the connection closes.
  Connection(asio::ip::tcp::socket socket, Dispatcher& dispatcher,
             std::chrono::milliseconds frame_timeout, std::function<void()> on_close);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Begins reading requests.
  void Start();
  // Sends a closing Error with `reason` and closes, without reading anything.
  void Refuse(const std::string& reason);
  // Closes the connection (from any thread).
  void Close();
  // Closes the connection, with a log line, when a frame it started has been
  // arriving for longer than the frame timeout, or when it has lingered
  // long enough after a closing Error. On the loop's thread.
  void CheckDeadline(std::chrono::steady_clock::time_point now);

 private:
  // Requests are read in chunks into the inbox; a frame that fits is copied
  // out of it whole, a larger one is read straight into its own buffer.
  static constexpr size_t kInboxBytes = 64 * 1024;
  // How long a connection refused with a closing Error is kept to let the
  // client read it.
  static constexpr std::chrono::seconds kLinger{1};

  void ReadMore();
  void OnRead(const asio::error_code& ec, size_t bytes);
  // Takes the next frame from the inbox, or reads what it still lacks.
  void Process();
  void OnBody(const asio::error_code& ec, size_t bytes);
  void HandleBody();
  // Writes what it can at once, the rest asynchronously; then Continue.
  void Send(std::unique_ptr<halvo::wire::OutFrame> frame, bool close_after);
  void OnSent(const asio::error_code& ec);
  // After a reply went out: linger, read, or take the next waiting request.
  void Continue();
  // After a closing Error: stops sending, discards what still arrives, and
  // closes on end of stream or after kLinger.
  void Linger();
  void Discard();
  // Logs `why`, tells the client, closes.
  void Fault(const std::string& why);
  void CloseNow();
  std::string Who() const;

  asio::ip::tcp::socket socket_;
  Dispatcher& dispatcher_;
  const std::chrono::milliseconds frame_timeout_;
  std::function<void()> on_close_;
  // Declared before everything allocated from it.
  halvo::wire::ReusingAllocator reply_memory_;
  Dispatcher::ConnectionState state_;
  bool closed_ = false;
  bool write_at_once_ = false;  // the socket is non-blocking: Send may write directly

  std::unique_ptr<uint8_t[]> inbox_;
  size_t have_ = 0;                                       // bytes waiting in the inbox
  std::shared_ptr<halvo::wire::FrameBuffer> body_;        // the frame being read, if any
  std::shared_ptr<halvo::wire::FrameBuffer> spare_body_;  // reused for the next one
  size_t body_have_ = 0;
  std::chrono::steady_clock::time_point frame_started_;  // first byte of the current frame
  std::unique_ptr<halvo::wire::OutFrame> reply_;
  std::vector<asio::const_buffer> out_buffers_;  // what Send writes; kept for its capacity
  bool close_after_ = false;
  bool lingering_ = false;
  std::chrono::steady_clock::time_point linger_until_;
};

}  // namespace halvod

// Connection: one client connection of halvod. It reads one frame at a time
// (length checked before anything is allocated, body due within the frame
// timeout, Verifier before any field is read), has the Dispatcher answer it
// on the pool thread that read it, writes the reply and reads the next. A
// framing fault closes this connection only, with one log line; the
// instances it created are released when it goes.
//
// Ownership: kept alive by shared_ptr copies in its pending operations.
// Thread-safety: everything runs on the socket's strand; Close may be called
// from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "asio.hpp"
#include "dispatcher.h"
#include "frame.h"

namespace halvod {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket`'s executor must be a strand. `on_close` runs once, on the
  // strand, when the connection closes.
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

 private:
  void ReadPrefix();
  void OnPrefix(const asio::error_code& ec, size_t bytes);
  void OnBody(const asio::error_code& ec, size_t bytes);
  void OnTimeout();
  void Send(std::unique_ptr<halvo::wire::OutFrame> frame, bool close_after);
  void OnSent(const asio::error_code& ec);
  // Logs `why`, tells the client, closes.
  void Fault(const std::string& why);
  void CloseNow();
  std::string Who() const;

  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  Dispatcher& dispatcher_;
  const std::chrono::milliseconds frame_timeout_;
  std::function<void()> on_close_;
  Dispatcher::Session session_;
  bool closed_ = false;

  uint8_t prefix_[halvo::wire::kLengthPrefixBytes] = {0, 0, 0, 0};
  std::unique_ptr<halvo::wire::FrameBuffer> body_;
  std::unique_ptr<halvo::wire::OutFrame> reply_;
  bool close_after_ = false;
};

}  // namespace halvod

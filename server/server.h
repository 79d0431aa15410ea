// Server: halvod's listener and its pool of threads. Accepts connections
// (each on its own strand, so one slow method holds only its own client),
// keeps at most `max_connections` open, and stops cleanly on SIGINT, SIGTERM
// or Stop(): it stops accepting, closes every connection (releasing their
// instances) and lets requests already running finish.
//
// Thread-safety: Stop may be called from any thread; the rest from the one
// that owns the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "asio.hpp"
#include "dispatcher.h"

namespace halvod {

class Connection;

struct ServerSettings {
  std::string listen = "127.0.0.1";
  uint16_t port = 4790;  // 0: any free port
  unsigned threads = 4;
  unsigned max_connections = 256;
  std::chrono::milliseconds frame_timeout{30000};
};

class Server {
 public:
  Server(ServerSettings settings, Dispatcher& dispatcher);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Throws std::string (one line) on failure.
  void Listen();
  // The bound endpoint. REQUIRES: Listen() succeeded.
  asio::ip::tcp::endpoint endpoint() const;

  // Serves until stopped; answers the signal number that stopped it (0 for
  // Stop()). REQUIRES: Listen() succeeded.
  int Run();
  void Stop();

 private:
  void Accept();
  void OnAccepted(const asio::error_code& ec, asio::ip::tcp::socket socket);
  void StopNow(int signal);

  const ServerSettings settings_;
  Dispatcher& dispatcher_;
  asio::io_context io_;
  // The acceptor, the signals and the stop run on this strand, one at a time.
  asio::strand<asio::io_context::executor_type> strand_;
  asio::ip::tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer retry_;  // pause after a failed accept (e.g. out of descriptors)
  int stop_signal_ = 0;
  bool stopping_ = false;  // only touched on strand_

  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, std::weak_ptr<Connection>> connections_;
};

}  // namespace halvod

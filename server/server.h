// Server: halvod's listener and its pool of worker threads. Each worker runs
// its own event loop, and every connection lives on one worker, so a request
// is read, answered and written by one thread without handing it to
// another; new connections go to the worker with the fewest. At most
// `max_connections` are open at once. Stops cleanly on SIGINT, SIGTERM or
// Stop(): it stops accepting, closes every connection (releasing their
// instances) and lets requests already running finish.
//
// Thread-safety: Stop may be called from any thread; the rest from the one
// that owns the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "asio.hpp"
#include "server/dispatcher.h"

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

  // Binds and listens, and from then on catches SIGINT and SIGTERM (acted on
  // by Run). Throws std::string (one line) on failure.
  void Listen();
  // The bound endpoint. REQUIRES: Listen() succeeded.
  asio::ip::tcp::endpoint endpoint() const;

  // Serves until stopped; answers the signal number that stopped it (0 for
  // Stop()). REQUIRES: Listen() succeeded.
  int Run();
  void Stop();

 private:
  struct Worker;
  void Accept();
  void OnAccepted(const asio::error_code& ec, asio::ip::tcp::socket socket, Worker* worker);
  void StopNow(int signal);
  Worker* LeastLoaded();

  const ServerSettings settings_;
  Dispatcher& dispatcher_;
  // The acceptor, the signals and the stop run on this loop, on Run's thread.
  asio::io_context accept_io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer retry_;  // pause after a failed accept (e.g. out of descriptors)
  int stop_signal_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::atomic<unsigned> open_{0};  // connections open, over all workers
};

}  // namespace halvod

// Server: halvod's listener, its event loops and its call pool. Each event
// loop runs on a worker thread of its own and only reads, writes and greets;
// every connection lives on one loop (the one with the fewest), and the
// library calls its requests need run on the call pool (server/call_pool.h).
// At most `max_connections` are open at once, at most
// `max_connections_per_address` from one address. Stops cleanly on SIGINT,
// SIGTERM or Stop(): it stops accepting at once, closes idle connections,
// lets running calls finish and send their replies for up to the drain
// timeout, then closes the rest (releasing their instances). SIGHUP (where
// the platform has it) runs the reload handler; connections stay open.
//
// Thread-safety: Stop may be called from any thread; the rest from the one
// that owns the server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asio.hpp"
#include "server/call_pool.h"
#include "server/dispatcher.h"
#include "server/ungreeted_queue.h"

namespace halvod {

class Connection;
class TlsContext;

struct ServerSettings {
  std::string listen = "127.0.0.1";
  uint16_t port = 4790;  // 0: any free port
  unsigned threads = 4;  // event loops
  unsigned max_connections = 256;
  std::chrono::milliseconds frame_timeout{30000};
  unsigned call_threads = 0;                 // 0: wait_policy::DefaultCallThreads()
  unsigned max_connections_per_address = 0;  // 0: only max_connections applies
  std::chrono::milliseconds greeting_timeout{10000};
  std::chrono::milliseconds idle_timeout{0};  // 0: idle connections stay open
  unsigned max_instances = 1024;              // per connection; 0: no limit
  // Connections that have not greeted yet, in all and from one address
  // (ungreeted_queue.h: past either, the oldest is closed, or from an address
  // whose every connection is still young, the new one is refused; 0: no
  // bound).
  unsigned max_ungreeted = 128;
  unsigned max_ungreeted_per_address = 64;
  std::chrono::milliseconds drain_timeout{5000};
  // Both set: every connection is TLS with this certificate chain and key
  // (PEM files), loaded by Listen.
  std::string tls_cert;
  std::string tls_key;
};

class Server {
 public:
  Server(ServerSettings settings, Dispatcher& dispatcher);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the TLS certificate and key when set, binds and listens, and from
  // then on catches SIGINT, SIGTERM and SIGHUP (acted on by Run). Throws
  // std::string (one line) on failure.
  void Listen();
  // The bound endpoint. REQUIRES: Listen() succeeded.
  asio::ip::tcp::endpoint endpoint() const;

  // Serves until stopped; answers the signal number that stopped it (0 for
  // Stop()). When calls are still running after the drain timeout, logs so
  // and ends the process with status 0 instead of returning: their
  // libraries cannot be unloaded under them. REQUIRES: Listen() succeeded.
  int Run();
  void Stop();

  // Runs `reload` on Run's thread for every SIGHUP. REQUIRES: before Run.
  void SetReloadHandler(std::function<void()> reload) { reload_ = std::move(reload); }
  // Takes the limits and timeouts of `settings`, and `tls` (null:
  // plaintext), for connections accepted from now on, and the drain timeout
  // for the next stop; the listen address, port and thread counts stay as
  // they are. Logs again a TLS certificate that has ended or ends soon.
  // REQUIRES: on Run's thread (the reload handler).
  void Reconfigure(const ServerSettings& settings, std::shared_ptr<TlsContext> tls);

 private:
  // Warns when the served TLS certificate has ended or ends soon.
  void LogTlsExpiry() const;
  struct Worker;
  void Accept();
  void OnAccepted(const asio::error_code& ec, asio::ip::tcp::socket socket, Worker* worker);
  void StopNow(int signal);
  void AwaitSignal();
  // Until everything is closed and no call runs, or the drain deadline.
  void AwaitDrain();
  Worker* LeastLoaded();
  // Counts a connection from `address`; false (nothing counted) when that
  // address is at its limit. Release undoes one.
  bool Admit(const std::string& address);
  void Release(const std::string& address);
  // Closes the connection `waiting` (an UngreetedQueue id) unless it has
  // greeted by then, on its worker's thread.
  void CloseWaiting(uint64_t waiting, const std::string& why);

  ServerSettings settings_;                // limits change only on Run's thread (Reconfigure)
  std::atomic<unsigned> max_per_address_;  // also read where connections close
  std::function<void()> reload_;
  Dispatcher& dispatcher_;
  // The acceptor, the signals and the stop run on this loop, on Run's thread.
  asio::io_context accept_io_;
  asio::ip::tcp::acceptor acceptor_;
  asio::signal_set signals_;
  asio::steady_timer retry_;  // pause after a failed accept (e.g. out of descriptors)
  asio::steady_timer drain_;  // rounds of AwaitDrain
  std::chrono::steady_clock::time_point drain_deadline_;
  int stop_signal_ = 0;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  // Destroyed before the loops: its last tasks may still touch connections.
  std::unique_ptr<CallPool> pool_;
  std::atomic<unsigned> open_{0};  // connections open, over all workers
  std::mutex per_address_mu_;
  std::map<std::string, unsigned> per_address_;  // open connections by peer address
  std::shared_ptr<TlsContext> tls_;              // null: plaintext
  UngreetedQueue ungreeted_;          // ids: a worker's own id times the workers, plus its index
  std::atomic<unsigned> closing_{0};  // chosen by ungreeted_ and not yet closed
};

}  // namespace halvod

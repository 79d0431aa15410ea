// InPlaceWatch: one wait of a call-pool thread for the next request of the
// connection it serves, after a reply went out whole. The thread keeps the
// connection (and saves the event loop a wake-up) while the client's next
// request comes within the watch window; it gives the connection back to the
// loop at the window's end, when the pool asks for its thread (a call that no
// idle thread takes), or when the connection is asked to close. Between two
// tries at reading the socket it spins a moment while few calls run, then (on
// Linux) sleeps in ppoll() on the socket and the pool's wake descriptor. The
// figures are in server/wait_policy.h.
//
// Thread-safety: one watch is used by the one pool thread that made it.
#pragma once

#include <atomic>
#include <chrono>

#include "asio.hpp"
#include "server/call_pool.h"

namespace halvod {

class InPlaceWatch {
 public:
  using Socket = asio::ip::tcp::socket::native_handle_type;

  // Starts the window now. `close_asked` is set by the connection's loop
  // when the connection is to close.
  InPlaceWatch(CallPool& pool, Socket socket, const std::atomic<bool>& close_asked);

  // Before each try at reading: false when the thread must give the
  // connection back now. The first turn never ends the window.
  bool KeepWatching();
  // After a try found nothing to read: spins once, or sleeps until the
  // socket is readable, the pool asks for help, or the window ends.
  void Pause();

 private:
  // Sleeps as Pause says; false (at once) where the system cannot wait for
  // the socket and the pool together.
  bool WaitForEither(std::chrono::steady_clock::duration left);

  CallPool& pool_;
  const Socket socket_;
  const std::atomic<bool>& close_asked_;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::steady_clock::time_point until_;
  std::chrono::steady_clock::time_point now_;
  bool first_ = true;
};

}  // namespace halvod

// InPlaceWatch: one wait of a call-pool thread for the next request of the
// connection it serves, after a reply went out whole. The thread keeps the
// connection (and saves the event loop a wake-up) while the client's next
// request comes within the watch window; it gives the connection back to the
// loop at the window's end, when the pool asks for its thread (a call that no
// idle thread takes), or when the connection is asked to close. Between two
// tries at reading the socket it spins a moment while few calls run, then (on
// Linux) sleeps in ppoll() on the socket and the pool's wake descriptor.
// Whether it spins at all is the connection's SpinHabit, which the watch
// tells, as it ends, how soon the request came. The figures are in
// server/wait_policy.h.
//
// Thread-safety: one watch is used by the one pool thread that made it.
#pragma once

#include <atomic>
#include <chrono>

#include "asio.hpp"
#include "server/call_pool.h"
#include "server/spin_habit.h"

namespace halvod {

class InPlaceWatch {
 public:
  using Socket = asio::ip::tcp::socket::native_handle_type;

  // Starts the window now. `close_asked` is set by the connection's loop
  // when the connection is to close; `habit` is the connection's, and must
  // outlive the watch.
  InPlaceWatch(CallPool& pool, Socket socket, const std::atomic<bool>& close_asked,
               SpinHabit& habit);
  // Tells the habit how the watch went.
  ~InPlaceWatch();
  InPlaceWatch(const InPlaceWatch&) = delete;
  InPlaceWatch& operator=(const InPlaceWatch&) = delete;

  // Before each try at reading: false when the thread must give the
  // connection back now. The first turn never ends the window.
  bool KeepWatching();
  // After a try found nothing to read: spins once, or sleeps until the
  // socket is readable, the pool asks for help, or the window ends.
  void Pause();
  // A try at reading found bytes of the next request.
  void Arrived();

 private:
  // Sleeps as Pause says; false (at once) where the system cannot wait for
  // the socket and the pool together.
  bool WaitForEither(std::chrono::steady_clock::duration left);

  CallPool& pool_;
  const Socket socket_;
  const std::atomic<bool>& close_asked_;
  const std::chrono::steady_clock::time_point start_;
  const std::chrono::steady_clock::time_point until_;
  SpinHabit& habit_;
  const std::chrono::steady_clock::duration spin_;  // this watch's spin budget
  std::chrono::steady_clock::duration waited_{};    // until the request came
  bool arrived_ = false;
  std::chrono::steady_clock::time_point now_;
  bool first_ = true;
};

}  // namespace halvod

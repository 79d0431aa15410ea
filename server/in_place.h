// InPlaceWatch: one wait of a call-pool thread for the next request of the
// connection it serves, after a reply went out whole. The thread keeps the
// connection (and saves the event loop a wake-up) while the client's next
// request comes within the watch window; it gives the connection back to the
// loop at the window's end, when the pool asks for its thread (a call that no
// idle thread takes), or when the connection is asked to close. Between two
// tries at reading the socket it spins a moment while few calls run and its
// spins catch requests (the connection's SpinHabit, which the watch tells, as
// it ends, how soon the request came). Then it sleeps: in the read itself,
// as a thread per connection would, while the pool can grow (a call that
// comes meanwhile gets a thread of its own, so nobody needs this one back
// before the read's bound); otherwise (on Linux) in ppoll() on the socket and
// the pool's wake descriptor, which a request for help makes readable. The
// figures are in server/wait_policy.h.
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
  // outlive the watch. `reads_wait`: the socket's reads can sleep, each for
  // at most about the window (ConnectionStream::Detach).
  InPlaceWatch(CallPool& pool, Socket socket, const std::atomic<bool>& close_asked,
               SpinHabit& habit, bool reads_wait);
  // Tells the habit how the watch went.
  ~InPlaceWatch();
  InPlaceWatch(const InPlaceWatch&) = delete;
  InPlaceWatch& operator=(const InPlaceWatch&) = delete;

  // Before each try at reading: false when the thread must give the
  // connection back now. The first turn never ends the window.
  bool KeepWatching();
  // For the try KeepWatching allowed: true when it is to sleep in the read
  // until bytes come, rather than answer at once.
  bool ReadMayWait() const { return wait_in_read_; }
  // After a try found nothing to read: spins once, or sleeps until the
  // socket is readable, the pool asks for help, or the window ends (nothing,
  // when the read itself slept).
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
  const bool sleep_in_read_;   // reads may sleep, and no help request needs this thread
  bool spin_now_ = false;      // this turn spins
  bool wait_in_read_ = false;  // this turn's read sleeps
};

}  // namespace halvod

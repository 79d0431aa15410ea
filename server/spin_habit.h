// SpinHabit: whether a thread that waits for work spins before it sleeps,
// learnt from how soon the work came the last times: a connection's
// in-place watch for its client's next request, a call-pool thread's watch
// of the queue. A spin that catches the work saves a wake-up; one that
// misses it costs CPU for nothing and still ends in the sleep it meant to
// save. So the waiter spins while its spins catch work, stops after a few
// misses in a row (a client that works between calls, or a machine too
// busy to run it promptly), and tries one spin now and then while it does
// not, to notice that work comes quickly again (rarer while those tries
// keep missing). The figures are in server/wait_policy.h.
//
// Thread-safety: none; used by one thread at a time (a connection's is
// handed from thread to thread through the pool and the loop, which order
// the uses).
#pragma once

#include <chrono>

namespace halvod {

class SpinHabit {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Spins of at most `window`.
  explicit SpinHabit(Duration window) : window_(window) {}

  // How long the next watch may spin: the whole window or nothing.
  Duration Budget();
  // After a watch that was given `budget`: the next request came `waited`
  // after the watch began, or never (`arrived` false).
  void Learn(Duration budget, bool arrived, Duration waited);

  bool spinning() const { return spinning_; }

 private:
  const Duration window_;
  bool spinning_ = true;       // a new connection spins until it misses
  unsigned misses_ = 0;        // spins in a row that missed their request
  unsigned since_try_ = 0;     // watches without a spin since spinning stopped
  unsigned missed_tries_ = 0;  // tries in a row that missed since spinning stopped
  unsigned retry_every_ = 0;   // waits from one try to the next (set as spinning stops)
};

}  // namespace halvod

#include "server/in_place.h"

#if defined(__linux__)
#include <poll.h>
#endif

#include "server/cpu_relax.h"
#include "server/idle_cores.h"
#include "server/wait_policy.h"

namespace halvod {

InPlaceWatch::InPlaceWatch(CallPool& pool, Socket socket, const std::atomic<bool>& close_asked,
                           SpinHabit& habit, bool reads_wait)
    : pool_(pool),
      socket_(socket),
      close_asked_(close_asked),
      start_(std::chrono::steady_clock::now()),
      until_(start_ + wait_policy::kInPlaceWatch),
      habit_(habit),
      spin_(habit.Budget()),
      now_(start_),
      // A pool that can still grow starts a thread for a call rather than
      // ask a lingering one for help (server/call_pool.h); one that reaches
      // its bound meanwhile waits at most the read's bound for this thread.
      sleep_in_read_(reads_wait && pool.can_grow()) {}

InPlaceWatch::~InPlaceWatch() { habit_.Learn(spin_, arrived_, waited_); }

void InPlaceWatch::Arrived() {
  if (arrived_) return;
  arrived_ = true;
  waited_ = std::chrono::steady_clock::now() - start_;
}

bool InPlaceWatch::KeepWatching() {
  // A call no idle thread takes, and a close, go first.
  if (pool_.TakeHelpRequest() || close_asked_.load()) return false;
  if (first_) {
    first_ = false;
  } else {
    now_ = std::chrono::steady_clock::now();
    if (now_ >= until_) return false;
  }
  // Spinning a moment saves a wake-up, unless calls (ours or others') keep
  // the cores busy.
  spin_now_ = now_ - start_ < spin_ && pool_.pending() <= wait_policy::SpinningCalls() &&
              idle_cores::Spare();
  wait_in_read_ = !spin_now_ && sleep_in_read_;
  return true;
}

void InPlaceWatch::Pause() {
  if (wait_in_read_) return;  // the read slept: its bound passed, or a signal came
  if (spin_now_ || !WaitForEither(until_ - now_)) CpuRelax();
}

bool InPlaceWatch::WaitForEither(std::chrono::steady_clock::duration left) {
#if defined(__linux__)
  const int wake = pool_.wake_fd();
  if (wake < 0) return false;
  if (left < std::chrono::steady_clock::duration::zero()) left = {};
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
  timespec t{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd p[2] = {};
  p[0].fd = socket_;
  p[0].events = POLLIN;
  p[1].fd = wake;
  p[1].events = POLLIN;
  if (::ppoll(p, 2, &t, nullptr) > 0 && (p[1].revents & POLLIN) != 0) pool_.DrainWake();
  return true;
#else
  (void)left;
  (void)socket_;
  return false;
#endif
}

}  // namespace halvod

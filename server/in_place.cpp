#include "server/in_place.h"

#if defined(__linux__)
#include <poll.h>
#endif

#include "server/cpu_relax.h"
#include "server/idle_cores.h"
#include "server/wait_policy.h"

namespace halvod {

InPlaceWatch::InPlaceWatch(CallPool& pool, Socket socket, const std::atomic<bool>& close_asked,
                           SpinHabit& habit)
    : pool_(pool),
      socket_(socket),
      close_asked_(close_asked),
      start_(std::chrono::steady_clock::now()),
      until_(start_ + wait_policy::kInPlaceWatch),
      habit_(habit),
      spin_(habit.Budget()),
      now_(start_) {}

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
    return true;
  }
  now_ = std::chrono::steady_clock::now();
  return now_ < until_;
}

void InPlaceWatch::Pause() {
  // Spinning a moment saves a wake-up, unless calls (ours or others') keep
  // the cores busy.
  if ((now_ - start_ < spin_ && pool_.pending() <= wait_policy::SpinningCalls() &&
       idle_cores::Spare()) ||
      !WaitForEither(until_ - now_)) {
    CpuRelax();
  }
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

// Waiting for a reply: a short spin, then poll().
#include "server/driver/reply_wait.h"

#if !defined(_WIN32)
#include <poll.h>

#include <cerrno>
#endif
#include <climits>

#include "server/cpu_relax.h"
#include "server/idle_cores.h"

namespace halvod {
namespace driver {

bool WaitReadable(NativeSocket socket, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    const int wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
#if defined(_WIN32)
    WSAPOLLFD p{};
    p.fd = socket;
    p.events = POLLRDNORM;
    if (::WSAPoll(&p, 1, wait) != 0) return true;  // ready, or an error the next read reports
#else
    pollfd p{};
    p.fd = socket;
    p.events = POLLIN;
    const int ready = ::poll(&p, 1, wait);
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
#endif
  }
}

bool Readable(NativeSocket socket) {
#if defined(_WIN32)
  WSAPOLLFD p{};
  p.fd = socket;
  p.events = POLLRDNORM;
  return ::WSAPoll(&p, 1, 0) != 0;
#else
  pollfd p{};
  p.fd = socket;
  p.events = POLLIN;
  return ::poll(&p, 1, 0) != 0;
#endif
}

SpinHabit::Duration ReplyWait::SpinBudget() {
  // A spin on a machine whose cores are all busy takes a core from the
  // thread that would answer, ours or another program's.
  if (!idle_cores::Spare()) return SpinHabit::Duration::zero();
  return habit_.Budget();
}

void ReplyWait::Relax() { CpuRelax(); }

}  // namespace driver
}  // namespace halvod

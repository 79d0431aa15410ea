/*
 * Passes word of a new sequence number between two processes, through shared atomics first and a
 * socket second. Publish stores the number and rings only a peer marked asleep; AwaitChange spins,
 * then marks itself asleep, looks once more and polls. The number alone decides that something
 * arrived; a Bell merely ends the sleep.
 */
#include "server/isolate/lane_signal.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "server/cpu_relax.h"

namespace halvod {
namespace isolate {

bool Publish(std::atomic<uint64_t>& number, uint64_t seq, const std::atomic<uint32_t>& peer_asleep,
             int sock) {
  number.store(seq, std::memory_order_seq_cst);
  if (peer_asleep.load(std::memory_order_seq_cst) == 0) return true;
  const Bell bell{kBellMagic, seq};
  ssize_t n;
  do {
    n = send(sock, &bell, sizeof(bell), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // A full socket holds rings enough already.
  return n == static_cast<ssize_t>(sizeof(bell)) || (n < 0 && errno == EAGAIN);
}

Arrival AwaitChange(const std::atomic<uint64_t>& number, uint64_t old,
                    std::atomic<uint32_t>& asleep, int sock, std::chrono::microseconds spin,
                    std::chrono::milliseconds deadline, int process) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  if (spin.count() > 0) {
    const auto spin_until = start + spin;
    // The clock is read once in 64 rounds, so most rounds cost just a load and a pause.
    for (unsigned k = 1;; ++k) {
      if (number.load(std::memory_order_acquire) != old) return Arrival::kArrived;
      CpuRelax();
      if ((k & 63) == 0 && Clock::now() >= spin_until) break;
    }
  }
  for (;;) {
    // The flag goes up before the second look. In the other order a writer could store between the
    // look and the flag, see nobody asleep and send no ring.
    asleep.store(1, std::memory_order_seq_cst);
    if (number.load(std::memory_order_seq_cst) != old) {
      asleep.store(0, std::memory_order_relaxed);
      return Arrival::kArrived;
    }
    int timeout_ms = -1;
    if (deadline.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(start + deadline - Clock::now());
      // The cast drops fractions, so 2.7 ms left becomes 2 and then 3: poll does not wake just
      // short of the deadline.
      timeout_ms = left.count() <= 0 ? 0 : static_cast<int>(left.count()) + 1;
    }
    struct pollfd p[2] = {{sock, POLLIN, 0}, {process, POLLIN, 0}};
    const int ready = poll(p, process >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      asleep.store(0, std::memory_order_relaxed);
      return number.load(std::memory_order_acquire) != old ? Arrival::kArrived : Arrival::kTimeout;
    }
    // The peer may have published just before it ended, so the number gets a last look.
    if (process >= 0 && p[1].revents != 0 && p[0].revents == 0) {
      asleep.store(0, std::memory_order_relaxed);
      return number.load(std::memory_order_acquire) != old ? Arrival::kArrived : Arrival::kGone;
    }
    Bell bell;
    ssize_t n;
    do {
      n = recv(sock, &bell, sizeof(bell), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    asleep.store(0, std::memory_order_relaxed);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return Arrival::kGone;
    if (n > 0 && (n != static_cast<ssize_t>(sizeof(bell)) || bell.magic != kBellMagic)) {
      return Arrival::kGarbled;
    }
    // A ring left over from an earlier number ends up here unchanged, and the loop sleeps again
    // with what remains of the deadline.
    if (number.load(std::memory_order_acquire) != old) return Arrival::kArrived;
  }
}

}  // namespace isolate
}  // namespace halvod

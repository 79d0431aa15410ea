// ReplyWait: how a transport waits for what its instrument sends back. A
// reply on loopback or a LAN often comes within a few tens of microseconds,
// and a thread that sleeps for it pays a wake-up (several microseconds,
// more than halvod's own work on a query) each time. So the waiter first
// spins a moment, looking for the reply again and again without blocking,
// while such spins catch replies and a core is spare (server/spin_habit.h,
// server/idle_cores.h); an instrument that takes longer (most real ones
// take milliseconds) soon stops it spinning. Then it sleeps in poll() until
// the socket is readable or the deadline passes: one system call per
// wait, where a turn of an event loop costs several.
//
// Thread-safety: one ReplyWait is used by one thread at a time (its
// transport's).
#pragma once

#include <asio.hpp>
#include <chrono>

#include "server/spin_habit.h"

namespace halvod {
namespace driver {

// How long a wait for a reply may spin before it sleeps: a loopback or
// LAN instrument that answers in place replies within it; a spin that
// misses costs this much CPU once in a while (SpinHabit).
constexpr std::chrono::microseconds kReplySpin{50};

using NativeSocket = asio::ip::tcp::socket::native_handle_type;

// Waits until `socket` can be read (or has an error or hang-up for the next
// read to meet) or `deadline` passes; answers false at the deadline.
bool WaitReadable(NativeSocket socket, std::chrono::steady_clock::time_point deadline);
// Whether `socket` can be read (or has an error or hang-up) now, without
// waiting.
bool Readable(NativeSocket socket);

class ReplyWait {
 public:
  ReplyWait() : habit_(kReplySpin) {}

  // Calls `attempt` (one read that does not block, answering false while
  // nothing has arrived) until it answers true, spinning and then sleeping
  // on `socket` between attempts; answers false when `deadline` passes
  // first. Every iteration either ends or sleeps until the socket is
  // readable or the deadline, so the loop is bounded by the deadline.
  // `just_sent`: a request went out a moment ago, so its reply cannot be
  // there yet and the first read is not tried before the first look.
  template <class Attempt>
  bool Until(const Attempt& attempt, NativeSocket socket,
             std::chrono::steady_clock::time_point deadline, bool just_sent = false) {
    if (!just_sent && attempt()) return true;
    const auto start = std::chrono::steady_clock::now();
    const SpinHabit::Duration budget = SpinBudget();
    auto now = start;
    while (now - start < budget) {
      Relax();
      // A look that takes no lock of the socket's, so that the spin does not
      // hold up the reply's own delivery; the read once something is there.
      if (Readable(socket) && attempt()) {
        habit_.Learn(budget, true, std::chrono::steady_clock::now() - start);
        return true;
      }
      now = std::chrono::steady_clock::now();
    }
    for (;;) {
      if (now >= deadline || !WaitReadable(socket, deadline)) {
        if (attempt()) break;  // arrived at the last moment
        habit_.Learn(budget, false, now - start);
        return false;
      }
      if (attempt()) break;
      now = std::chrono::steady_clock::now();
    }
    habit_.Learn(budget, true, std::chrono::steady_clock::now() - start);
    return true;
  }

 private:
  // The habit's budget while a core is spare; else none.
  SpinHabit::Duration SpinBudget();
  static void Relax();

  SpinHabit habit_;
};

}  // namespace driver
}  // namespace halvod

// WaitPolicy: every figure that decides how halvod's threads wait for work
// rather than sleep, in one place with the reason for each. A call's cost on
// loopback is dominated by thread wake-ups (several microseconds each), so a
// thread that expects work within a client's turn-around watches for it
// awhile; the figures bound how long, and how many threads may do so, so
// that watching never takes a core or a thread that a call needs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>

#include "server/idle_cores.h"

namespace halvod {
namespace wait_policy {

// A call-pool thread that ran out of tasks watches the queue this long
// before it sleeps, while such watches catch tasks (server/spin_habit.h):
// longer than a client's turn-around between two calls on loopback, so a
// client calling in a tight loop finds it awake.
constexpr std::chrono::microseconds kPoolWatch{200};

// A pool thread whose reply went out whole watches its connection's socket
// this long for the next request before it hands the connection back to its
// event loop: longer than a client's turn-around, also on a busy machine.
// On Linux it sleeps for most of it, so the window may be long: in the read
// itself while the pool can grow (the kernel rounds the read's bound up to
// its clock tick, so the window may last a few milliseconds more), else in
// ppoll() (woken by the request or by a call that needs the thread);
// elsewhere it spins throughout, and a shorter window keeps the spinning
// cheap.
#if defined(__linux__)
constexpr std::chrono::microseconds kInPlaceWatch{2000};
#else
constexpr std::chrono::microseconds kInPlaceWatch{50};
#endif
// Of that window, the first part is spun rather than slept, while such
// spins catch the connection's requests (server/spin_habit.h): a request
// that comes within it costs no wake-up at all. Longer than a client's
// turn-around on loopback (10-20 us), so that a client calling in a tight
// loop (a simulation's sequential calls, a driver query's caller) is caught
// awake: at one client that is 1.3-1.8x the calls per second of sleeping in
// the read, for 1.1-1.6x the CPU per call. A client that works between its
// calls misses the spin and so stops it (kSpinMisses), and is then served
// asleep in the read as a thread per connection would serve it.
constexpr std::chrono::microseconds kInPlaceSpin{20};
// A waiter stops spinning after this many spins in a row missed their work
// (server/spin_habit.h): one miss may be a preempted client, a few in a row
// are a client that works between calls or a machine too busy to run it
// promptly ...
constexpr unsigned kSpinMisses = 3;
// ... and while it does not spin, tries a spin once in this many waits, to
// notice when work comes quickly again (a sixteenth of the cost of spinning
// always, when it does not) ...
constexpr unsigned kSpinRetryEvery = 16;
// ... as long as a few such tries in a row missed; after that each try that
// misses doubles the waits to the next, up to this many: a client that
// works between its calls for good then costs a 256th of a spin per call
// (tried every 16th call, the 20 us in-place spin was up to 1.25 us of
// CPU per call, and about 0.7 failed reads), and a client that turns to
// calling in a tight loop is still noticed within a few hundred calls.
constexpr unsigned kSpinRetryTries = 4;
constexpr unsigned kSpinRetryMost = 256;

// Spinning is allowed while at most this many calls are queued or running:
// half the cores, so that spinning never takes a core that a call needs
// (and only while fewer threads are runnable than there are cores,
// server/idle_cores.h, for the calls of other programs).
inline size_t SpinningCalls() {
  static const size_t n = std::max(1u, idle_cores::UsableCores() / 2);
  return n;
}

// Call threads unless --call-threads says otherwise: four per core, at least
// 16. A thread serving a connection in place sleeps while it waits for that
// client's next request, so threads, not cores, bound how many clients are
// served without a detour through the event loops.
inline unsigned DefaultCallThreads() { return std::max(16u, 4 * idle_cores::UsableCores()); }
// ... and with that default, more while every thread is busy, up to this
// many: a client past the first few per core would otherwise lose its
// thread to another's call at each request, and each such hand-over wakes
// every thread that serves in place. The largest --call-threads.
constexpr unsigned kMaxCallThreads = 1024;

// A reply larger than the socket buffer is written on by the pool thread
// while the client takes it, until the socket stays full this long (a client
// not reading, whose rest the event loop then writes) ...
constexpr int kWriteStallMs = 2;
// ... or, when other calls wait for a thread, for this long at most: a large
// reply must not hold a thread that a waiting call needs.
constexpr std::chrono::milliseconds kWriteShare{10};

}  // namespace wait_policy
}  // namespace halvod

// IdleCores: whether the machine has a core to spare for a thread that would
// spin while it waits for work. A spin on a machine whose cores all run
// something takes a core from a thread that has work (ours or another
// program's) and delays the very request it waits for, so halvod's waiters
// sleep then. The answer is the system's count of runnable threads against
// the cores, read at most once per halvo::reply_spin::kRecheck by whichever waiter finds it
// stale (a file read of a few microseconds), so most asks are one atomic
// load.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

namespace halvod {
namespace idle_cores {

// True when fewer threads are runnable than there are cores (always true
// where the system does not say).
bool Spare();

// The cores this process may run on: its CPU affinity where the system
// keeps one (a cpuset or taskset of 2 cores on a 64-core machine is 2),
// else the machine's count; at least 1. Read once.
unsigned UsableCores();

// The runnable-thread count from the text of the system's load average
// ("0.50 0.40 0.30 3/512 1234": the 3); -1 when the text does not hold one.
long RunnableFromLoadAverage(std::string_view text);

}  // namespace idle_cores
}  // namespace halvod

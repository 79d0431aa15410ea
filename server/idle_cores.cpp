#include "server/idle_cores.h"

#include "halvo/reply_spin.h"

#include <algorithm>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

namespace halvod {
namespace idle_cores {

unsigned UsableCores() {
  static const unsigned n = [] {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      const int count = CPU_COUNT(&set);
      if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return n;
}

// One reading of the system's runnable count per process, shared with the
// client library's reply look (the same rule on both sides).
long RunnableFromLoadAverage(std::string_view text) {
  return halvo::reply_spin::RunnableFromLoadAverage(text);
}

bool Spare() { return halvo::reply_spin::SpareCore(); }

}  // namespace idle_cores
}  // namespace halvod

#include "server/idle_cores.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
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

long RunnableFromLoadAverage(std::string_view text) {
  // The fourth field: runnable/total.
  size_t at = 0;
  for (int field = 0; field < 3; ++field) {
    at = text.find(' ', at);
    if (at == std::string_view::npos) return -1;
    ++at;
  }
  long n = 0;
  size_t digits = 0;
  for (; at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 9; ++at, ++digits) {
    n = n * 10 + (text[at] - '0');
  }
  if (digits == 0 || at >= text.size() || text[at] != '/') return -1;
  return n;
}

namespace {

// -1: the system does not say; else the runnable count last read.
long ReadRunnable() {
#if defined(__linux__)
  std::FILE* f = std::fopen("/proc/loadavg", "re");
  if (f == nullptr) return -1;
  char buf[128];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  return RunnableFromLoadAverage(std::string_view(buf, n));
#else
  return -1;
#endif
}

}  // namespace

bool Spare() {
  static std::atomic<long long> next_check{0};  // steady-clock nanoseconds
  static std::atomic<bool> spare{true};
  static const long cores = static_cast<long>(std::thread::hardware_concurrency());
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  long long due = next_check.load(std::memory_order_relaxed);
  if (now >= due &&
      next_check.compare_exchange_strong(due, now + std::chrono::nanoseconds(kRecheck).count(),
                                         std::memory_order_relaxed)) {
    const long runnable = ReadRunnable();
    spare.store(runnable < 0 || cores <= 0 || runnable < cores, std::memory_order_relaxed);
  }
  return spare.load(std::memory_order_relaxed);
}

}  // namespace idle_cores
}  // namespace halvod

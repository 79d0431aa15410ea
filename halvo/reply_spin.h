// ReplySpin: how the client waits for the first bytes of its reply. A call
// whose reply comes within a few tens of microseconds (a scalar call on
// loopback, a driver query of an instrument that answers in place) pays a
// wake-up of the sleeping caller, several microseconds on a virtual machine,
// if the caller sleeps in the read. So the caller first looks for the reply
// awhile without blocking, while such looks catch replies, and then sleeps
// in the read as before. A call that takes longer (a driver query that
// waits milliseconds for its instrument, a library function that works)
// misses the look a few times in a row and so stops it; then one look in
// kRetryEvery, to notice when replies come quickly again. Only one thread
// of the process looks at a time, and none while every core runs something:
// a look then takes a core from the server or the instrument that would
// answer. Nothing here decides what is read or when a call fails: the read
// and its deadline follow unchanged.
//
// Thread-safety: a ReplyHabit is used by one thread at a time (its
// connection's); SpinSlot and SpareCore may be used from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

namespace halvo {
namespace reply_spin {

// How long one look may last: longer than a driver query of a loopback
// instrument through the server (40-50 us), so that one is caught awake also
// on a busy machine; a look that misses costs this much CPU, thrice in a row
// before looking stops, then once in kRetryEvery calls.
constexpr std::chrono::microseconds kWindow{100};
// Looks in a row that missed their reply before looking stops ...
constexpr unsigned kMisses = 3;
// ... and then one look in this many calls.
constexpr unsigned kRetryEvery = 16;
// How long one reading of the system's runnable count holds.
constexpr std::chrono::milliseconds kRecheck{10};

// The runnable-thread count from the text of the system's load average
// ("0.50 0.40 0.30 3/512 1234": the 3); -1 when the text does not hold one.
inline long RunnableFromLoadAverage(std::string_view text) {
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

// True when fewer threads are runnable than there are cores (always where
// the system does not say), read at most once per kRecheck.
inline bool SpareCore() {
  static std::atomic<long long> next_check{0};  // steady-clock nanoseconds
  static std::atomic<bool> spare{true};
  static const long cores = static_cast<long>(std::thread::hardware_concurrency());
  const long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
  long long due = next_check.load(std::memory_order_relaxed);
  if (now < due ||
      !next_check.compare_exchange_strong(due, now + std::chrono::nanoseconds(kRecheck).count(),
                                          std::memory_order_relaxed)) {
    return spare.load(std::memory_order_relaxed);
  }
  long runnable = -1;
#if defined(__linux__)
  if (std::FILE* f = std::fopen("/proc/loadavg", "re")) {
    char buf[128];
    const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
    std::fclose(f);
    runnable = RunnableFromLoadAverage(std::string_view(buf, n));
  }
#endif
  const bool now_spare = runnable < 0 || cores <= 0 || runnable < cores;
  spare.store(now_spare, std::memory_order_relaxed);
  return now_spare;
}

// The one look of the process at a time: held while `held()`.
class SpinSlot {
 public:
  SpinSlot() : held_(!Taken().exchange(true, std::memory_order_acquire)) {}
  ~SpinSlot() {
    if (held_) Taken().store(false, std::memory_order_release);
  }
  SpinSlot(const SpinSlot&) = delete;
  SpinSlot& operator=(const SpinSlot&) = delete;
  bool held() const { return held_; }

 private:
  static std::atomic<bool>& Taken() {
    static std::atomic<bool> taken{false};
    return taken;
  }
  const bool held_;
};

// One turn of the look, kind to the other hardware thread of the core.
inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether the next call looks, learnt from how the last looks fared.
class ReplyHabit {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // How long the next call may look: the whole window or nothing.
  Duration Budget() {
    if (looking_) return kWindow;
    if (++since_try_ < kRetryEvery) return Duration::zero();
    since_try_ = 0;
    return kWindow;
  }
  // After a look that was given `budget`: whether it caught the reply.
  void Learn(Duration budget, bool caught) {
    if (budget <= Duration::zero()) return;  // no look, nothing learnt
    if (caught) {
      looking_ = true;
      misses_ = 0;
      return;
    }
    if (++misses_ >= kMisses) {
      looking_ = false;
      since_try_ = 0;
    }
  }
  bool looking() const { return looking_; }

 private:
  bool looking_ = true;  // a new connection looks until it misses
  unsigned misses_ = 0;
  unsigned since_try_ = 0;
};

// Calls `once` (one look that does not block; answers true when the reply,
// or the end of the stream, is there) until it answers true or the habit's
// budget has passed, and learns how the look fared. No look at all while
// the habit says not to, while another thread of the process looks, or when
// `spare()` answers false (every core busy; asked only when a look is due).
// Answers whether a look caught it.
template <class Spare, class Once>
bool LookAwhile(ReplyHabit& habit, const Spare& spare, const Once& once) {
  const ReplyHabit::Duration budget = habit.Budget();
  if (budget <= ReplyHabit::Duration::zero()) return false;
  const SpinSlot slot;
  if (!slot.held() || !spare()) return false;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (once()) {
      habit.Learn(budget, true);
      return true;
    }
    if (std::chrono::steady_clock::now() - start >= budget) {
      habit.Learn(budget, false);
      return false;
    }
    Relax();
  }
}

}  // namespace reply_spin
}  // namespace halvo

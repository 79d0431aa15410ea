// GreetingGuard: slows down the guessing of the shared token. Each peer
// address (an IPv6 address by its /64 prefix, which one holder commonly has
// whole) has a window that opens with its first refused greeting. Within it,
// the first kFreeFailures wrong tokens cost nothing (a person mistyping);
// after each further one the address must wait, kFirstDelay doubling up to
// kMaxDelay, before a greeting of it is checked again; and after
// `max_failures` the address is not checked again until its window ends.
// A greeting that comes too early is refused without looking at its token,
// so parallel connections gain nothing.
//
// The log gets one line for the first refusal of an address in its window
// and, when the window ends, one line counting the rest; never a token.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace halvod {

class GreetingGuard {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kFreeFailures = 3;
  static constexpr std::chrono::milliseconds kFirstDelay{1000};
  static constexpr std::chrono::milliseconds kMaxDelay{30000};
  static constexpr std::chrono::seconds kWindow{60};
  // Addresses tracked at once; past it, new ones share one entry.
  static constexpr size_t kMaxAddresses = 65536;

  // `max_failures`: wrong tokens per address and window (0: no limit).
  explicit GreetingGuard(unsigned max_failures) : max_failures_(max_failures) {}
  GreetingGuard(const GreetingGuard&) = delete;
  GreetingGuard& operator=(const GreetingGuard&) = delete;

  void set_max_failures(unsigned n);

  // Empty when a greeting from `address` may be checked now; otherwise the
  // refusal to send (how long to wait), counted as a refusal.
  std::string Admit(const std::string& address, const std::string& peer, Clock::time_point now);
  // Records a greeting of `address` refused for `reason`; `wrong_token`
  // when it offered a wrong token (which slows the address down).
  void Refused(const std::string& address, const std::string& peer, const std::string& reason,
               bool wrong_token, Clock::time_point now);

  // The key an address is tracked by: IPv4 as it is (also when mapped into
  // IPv6), IPv6 by its /64 prefix.
  static std::string KeyOf(const std::string& address);

 private:
  struct Entry {
    Clock::time_point window_start;
    Clock::time_point next_check;  // no greeting is checked before
    unsigned failures = 0;         // wrong tokens in the window
    uint64_t unlogged = 0;         // refusals since the line that opened the window
  };
  // REQUIRES: mu_ held. The entry of `key`, opening a window when none is
  // open (a window that ended is logged and closed first).
  Entry& Open(const std::string& key, Clock::time_point now, bool* opened);
  // REQUIRES: mu_ held. Closes ended windows (at most once a second).
  void Sweep(Clock::time_point now);
  static bool Ended(const Entry& e, Clock::time_point now);
  static void LogClosed(const std::string& key, const Entry& e);

  std::mutex mu_;
  unsigned max_failures_;
  std::map<std::string, Entry> entries_;
  Clock::time_point last_sweep_{};
};

}  // namespace halvod

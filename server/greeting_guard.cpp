/*
 * Decides from past refusals whether an address may have a greeting checked now. The caller asks
 * Admit before it looks at the token and reports a refused greeting to Refused, which counts it
 * and sets the time of the next check that Admit goes by. Both reduce the address to its key, take
 * the mutex and sweep ended windows first, and both take the time from the caller.
 */
#include "server/greeting_guard.h"

#include <algorithm>

#include "asio.hpp"
#include "server/log.h"

namespace halvod {

namespace {

constexpr const char* kOverflowKey = "(many addresses)";

// Rounds up, so that waiting the time named is enough: 1 ms gives "1 second".
std::string Seconds(std::chrono::milliseconds ms) {
  const auto s = (ms.count() + 999) / 1000;
  return std::to_string(s) + (s == 1 ? " second" : " seconds");
}

}  // namespace

void GreetingGuard::set_max_failures(unsigned n) {
  std::lock_guard<std::mutex> lock(mu_);
  max_failures_ = n;
}

std::string GreetingGuard::KeyOf(const std::string& address) {
  asio::error_code ec;
  asio::ip::address a = asio::ip::make_address(address, ec);
  if (ec) return address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  }
  if (a.is_v4()) return a.to_string();
  asio::ip::address_v6::bytes_type bytes = a.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// A delay set late in a window outlasts it: a 30 s wait from second 59 keeps the entry until
// second 89. Without the second condition the wait would be dropped with the window.
bool GreetingGuard::Ended(const Entry& e, Clock::time_point now) {
  return now >= e.window_start + kWindow && now >= e.next_check;
}

void GreetingGuard::LogClosed(const std::string& key, const Entry& e) {
  if (e.unlogged == 0) return;
  LogLine(LogLevel::kWarning, "refused " + std::to_string(e.unlogged) + " more greeting(s) from " +
                                  key + " (" + std::to_string(e.failures) +
                                  " wrong token(s) in its window)");
}

void GreetingGuard::Sweep(Clock::time_point now) {
  // Limits the walk over the whole map to once a second. An ended entry can therefore still be
  // present, which is why Open and Admit test Ended themselves.
  if (now - last_sweep_ < std::chrono::seconds(1)) return;
  last_sweep_ = now;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (Ended(it->second, now)) {
      LogClosed(it->first, it->second);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

GreetingGuard::Entry& GreetingGuard::Open(const std::string& key, Clock::time_point now,
                                          bool* opened) {
  auto it = entries_.find(key);
  if (it != entries_.end() && Ended(it->second, now)) {
    LogClosed(it->first, it->second);
    entries_.erase(it);
    it = entries_.end();
  }
  *opened = it == entries_.end();
  if (it != entries_.end()) return it->second;
  // Keeps the map from growing with the number of addresses seen: a newcomer to a full map gets
  // the shared entry.
  const std::string& slot = entries_.size() < kMaxAddresses ? key : kOverflowKey;
  Entry& e = entries_[slot];
  // A start still at its default marks an entry inserted just now.
  if (e.window_start == Clock::time_point{}) {
    e.window_start = now;
    e.next_check = now;
  } else {
    *opened = false;  // the shared overflow entry
  }
  return e;
}

std::string GreetingGuard::Admit(const std::string& address, const std::string& peer,
                                 Clock::time_point now) {
  const std::string key = KeyOf(address);
  std::lock_guard<std::mutex> lock(mu_);
  Sweep(now);
  auto it = entries_.find(key);
  if (it == entries_.end() && entries_.size() >= kMaxAddresses) it = entries_.find(kOverflowKey);
  if (it == entries_.end() || Ended(it->second, now) || now >= it->second.next_check) {
    return std::string();
  }
  Entry& e = it->second;
  if (e.unlogged == 0 && e.failures == 0) {
    LogLine(LogLevel::kWarning, "refused " + peer + ": greeting too early");
  }
  // Counts for the log only; failures and next_check stay as they are, so early greetings do not
  // prolong the wait.
  ++e.unlogged;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(e.next_check - now);
  if (max_failures_ != 0 && e.failures >= max_failures_) {
    return "too many wrong tokens from " + key + "; its greetings are not checked for another " +
           Seconds(wait);
  }
  return "too many wrong tokens from " + key + "; try again in " + Seconds(wait);
}

void GreetingGuard::Refused(const std::string& address, const std::string& peer,
                            const std::string& reason, bool wrong_token, Clock::time_point now) {
  const std::string key = KeyOf(address);
  std::lock_guard<std::mutex> lock(mu_);
  Sweep(now);
  bool opened = false;
  Entry& e = Open(key, now, &opened);
  if (opened) {
    LogLine(LogLevel::kWarning, "refused " + peer + ": " + reason + " (further refusals of " + key +
                                    " are counted for " + std::to_string(kWindow.count()) + " s)");
  } else {
    ++e.unlogged;
  }
  if (!wrong_token) return;
  ++e.failures;
  if (max_failures_ != 0 && e.failures >= max_failures_) {
    e.next_check = std::max(e.next_check, e.window_start + kWindow);
  } else if (e.failures > kFreeFailures) {
    // With 3 free, the fourth wrong token gives 0 doublings and 1 s, the fifth 2 s, the ninth 32
    // s, cut to 30 s. The cap of 16 keeps the shift in range however many failures there are.
    const unsigned doublings = std::min(e.failures - kFreeFailures - 1, 16u);
    const auto delay =
        std::min<std::chrono::milliseconds>(kFirstDelay * (1u << doublings), kMaxDelay);
    e.next_check = std::max(e.next_check, now + delay);
  }
}

}  // namespace halvod

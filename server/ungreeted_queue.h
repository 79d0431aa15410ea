// UngreetedQueue: the connections that have not greeted yet, oldest first,
// with bounds of their own apart from the connection limit, so that
// connections that never greet cannot shut out anyone. Greeted clients
// never count.
// - From one address at most `max_per_address`: past it, the oldest of that
//   address is closed when it has waited kGrace already; otherwise the new
//   one is refused (a burst of clients that greet at once is not cut short,
//   and a flood from one address holds at most that many).
// - In all at most `max`: past it, the oldest is closed, whatever its age
//   (a new client from another address always gets in; it greets at once).
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace halvod {

class UngreetedQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a connection may take to greet before it is the first to go
  // for its address' bound: far more than a greeting takes, also under TLS.
  static constexpr std::chrono::milliseconds kGrace{200};

  // Bounds of 0 mean no bound.
  UngreetedQueue(unsigned max, unsigned max_per_address)
      : max_(max), max_per_address_(max_per_address) {}
  UngreetedQueue(const UngreetedQueue&) = delete;
  UngreetedQueue& operator=(const UngreetedQueue&) = delete;

  void SetBounds(unsigned max, unsigned max_per_address);

  // Adds connection `id` (unique, never reused) from `address`, accepted at
  // `now`. Answers false (nothing added, nothing to close) when its address
  // is at its bound with no connection old enough to give way; otherwise
  // `*victims` are the ids to close to keep the bounds, oldest first, each
  // with the bound it met in `*why`.
  bool Add(uint64_t id, const std::string& address, Clock::time_point now,
           std::vector<uint64_t>* victims, std::vector<std::string>* why);
  // Forgets `id` (it greeted or closed); nothing when it is not there.
  void Remove(uint64_t id);

  size_t size() const;

 private:
  struct Waiting {
    uint64_t id;
    std::string address;
    Clock::time_point since;
  };
  // REQUIRES: mu_ held.
  void Erase(std::list<Waiting>::iterator it);

  mutable std::mutex mu_;
  unsigned max_;
  unsigned max_per_address_;
  std::list<Waiting> order_;  // oldest first
  std::map<uint64_t, std::list<Waiting>::iterator> by_id_;
  std::map<std::string, std::list<std::list<Waiting>::iterator>> by_address_;  // oldest first
};

}  // namespace halvod

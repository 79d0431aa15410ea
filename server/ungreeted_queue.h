// UngreetedQueue: the connections that have not greeted yet, oldest first,
// with their own small bounds apart from the connection limit, so that
// connections that never greet cannot shut out anyone: past `max` in all,
// or `max_per_address` from one address, the oldest such connection (of
// that address first) is to be closed. Greeted clients never count, and a
// new client always gets in: it is the youngest.
//
// Thread-safety: every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace halvod {

class UngreetedQueue {
 public:
  // Bounds of 0 mean no bound.
  UngreetedQueue(unsigned max, unsigned max_per_address)
      : max_(max), max_per_address_(max_per_address) {}
  UngreetedQueue(const UngreetedQueue&) = delete;
  UngreetedQueue& operator=(const UngreetedQueue&) = delete;

  void SetBounds(unsigned max, unsigned max_per_address);

  // Adds connection `id` (unique, never reused) from `address`; answers
  // the ids to close to keep both bounds, oldest first, with the bound each
  // met in `*why` (one text per id).
  std::vector<uint64_t> Add(uint64_t id, const std::string& address, std::vector<std::string>* why);
  // Forgets `id` (it greeted or closed); nothing when it is not there.
  void Remove(uint64_t id);

  size_t size() const;

 private:
  struct Waiting {
    uint64_t id;
    std::string address;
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

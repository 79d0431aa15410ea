/*
 * Keeps each waiting connection in order_ and indexes it by id and by address with list iterators,
 * which stay valid while other entries come and go. Add, Remove and Erase change all three
 * together under mu_. Add only names the victims and forgets them; closing them is left to the
 * caller.
 */
#include "server/ungreeted_queue.h"

#include <iterator>

namespace halvod {

void UngreetedQueue::SetBounds(unsigned max, unsigned max_per_address) {
  std::lock_guard<std::mutex> lock(mu_);
  max_ = max;
  max_per_address_ = max_per_address;
}

void UngreetedQueue::Erase(std::list<Waiting>::iterator it) {
  auto a = by_address_.find(it->address);
  if (a != by_address_.end()) {
    // Both indexes are cleaned first, as they need the address and id stored in the entry that
    // order_.erase destroys.
    a->second.remove(it);
    if (a->second.empty()) by_address_.erase(a);
  }
  by_id_.erase(it->id);
  order_.erase(it);
}

bool UngreetedQueue::Add(uint64_t id, const std::string& address, Clock::time_point now,
                         std::vector<uint64_t>* victims, std::vector<std::string>* why) {
  std::lock_guard<std::mutex> lock(mu_);
  auto mine = by_address_.find(address);
  if (max_per_address_ != 0 && mine != by_address_.end() &&
      mine->second.size() >= max_per_address_) {
    auto oldest = mine->second.front();
    if (now - oldest->since < kGrace) return false;
    victims->push_back(oldest->id);
    why->push_back("closed before it greeted: more than " + std::to_string(max_per_address_) +
                   " connections from " + address + " waited to greet");
    Erase(oldest);
  }
  order_.push_back(Waiting{id, address, now});
  auto it = std::prev(order_.end());
  by_id_[id] = it;
  // Looked up afresh: erasing the address's last waiter above also drops its map entry, leaving
  // `mine` invalid.
  by_address_[address].push_back(it);
  // A loop, because SetBounds may have lowered the bound below the present size.
  while (max_ != 0 && order_.size() > max_) {
    victims->push_back(order_.front().id);
    why->push_back("closed before it greeted: more than " + std::to_string(max_) +
                   " connections waited to greet");
    Erase(order_.begin());
  }
  return true;
}

void UngreetedQueue::Remove(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = by_id_.find(id);
  if (it != by_id_.end()) Erase(it->second);
}

size_t UngreetedQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return order_.size();
}

}  // namespace halvod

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
    a->second.remove(it);
    if (a->second.empty()) by_address_.erase(a);
  }
  by_id_.erase(it->id);
  order_.erase(it);
}

std::vector<uint64_t> UngreetedQueue::Add(uint64_t id, const std::string& address,
                                          std::vector<std::string>* why) {
  std::lock_guard<std::mutex> lock(mu_);
  order_.push_back(Waiting{id, address});
  auto it = std::prev(order_.end());
  by_id_[id] = it;
  auto& mine = by_address_[address];
  mine.push_back(it);
  std::vector<uint64_t> victims;
  while (max_per_address_ != 0 && mine.size() > max_per_address_) {
    auto oldest = mine.front();
    victims.push_back(oldest->id);
    why->push_back("closed before it greeted: more than " + std::to_string(max_per_address_) +
                   " connections from " + address + " waited to greet");
    const bool last = mine.size() == 1;
    Erase(oldest);
    if (last) break;  // `mine` went with its address
  }
  while (max_ != 0 && order_.size() > max_) {
    victims.push_back(order_.front().id);
    why->push_back("closed before it greeted: more than " + std::to_string(max_) +
                   " connections waited to greet");
    Erase(order_.begin());
  }
  return victims;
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

// The process's table of instrument holds.
#include "server/driver/instrument_lock.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace halvod {
namespace driver {

// Keeps a map from instrument key to its current holder, guarded by one mutex, with one condition
// variable shared by all keys. Acquire and WaitFree both go through Wait, which sleeps until Other
// finds no foreign hold; Release erases the entry and wakes the sleepers. No timer clears expired
// leases: Other removes one when the key is next asked about. The mutex stays held from the end of
// Wait through Acquire's update of the map, so no second owner can slip in between.
class InstrumentLocks::Impl {
 public:
  struct Hold {
    const void* owner = nullptr;
    Clock::time_point since;
    Clock::time_point until;  // max(): no lease
  };

  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, Hold> holds;

  // The hold of `key` by someone other than `owner`, or null; drops an
  // expired one. REQUIRES mu held.
  const Hold* Other(const std::string& key, const void* owner, Clock::time_point now) {
    auto it = holds.find(key);
    if (it == holds.end()) return nullptr;
    // This applies to the owner's own hold too: once its lease has run out it is erased here, and
    // Acquire then starts a new hold with a fresh `since`.
    if (it->second.until <= now) {
      holds.erase(it);
      return nullptr;
    }
    return it->second.owner == owner ? nullptr : &it->second;
  }

  // Waits until `key` is free of others or the deadline (or a lease ends).
  // REQUIRES lock holds mu.
  bool Wait(std::unique_lock<std::mutex>& lock, const std::string& key, const void* owner,
            std::chrono::milliseconds wait, Clock::duration* held_for) {
    const Clock::time_point deadline = Clock::now() + wait;
    for (;;) {
      // Tested again after each wake, since the notify may concern another key or the wake may be
      // spurious. With `wait` zero the deadline is already reached, so a foreign hold fails at
      // once without sleeping.
      const Clock::time_point now = Clock::now();
      const Hold* other = Other(key, owner, now);
      if (other == nullptr) return true;
      if (now >= deadline) {
        *held_for = now - other->since;
        return false;
      }
      changed.wait_until(lock, std::min(deadline, other->until));
    }
  }
};

InstrumentLocks::InstrumentLocks() : impl_(new Impl) {}

InstrumentLocks& InstrumentLocks::Global() {
  static InstrumentLocks* locks =
      new InstrumentLocks;  // never destroyed: sessions may outlive statics
  return *locks;
}

bool InstrumentLocks::Acquire(const std::string& key, const void* owner, Clock::duration lease,
                              std::chrono::milliseconds wait, Clock::duration* held_for) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->Wait(lock, key, owner, wait, held_for)) return false;
  const Clock::time_point now = Clock::now();
  auto it = impl_->holds.find(key);
  if (it == impl_->holds.end()) {
    it = impl_->holds.emplace(key, Impl::Hold{owner, now, Clock::time_point::max()}).first;
  }
  // A renewal moves only the expiry; `since` keeps the first acquisition, so waiters are told the
  // whole time held.
  it->second.until = lease.count() > 0 ? now + lease : Clock::time_point::max();
  return true;
}

void InstrumentLocks::Release(const std::string& key, const void* owner) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->holds.find(key);
    if (it == impl_->holds.end() || it->second.owner != owner) return;
    impl_->holds.erase(it);
  }
  // Wakes everyone because waiters for different keys share the variable, and a single wake could
  // go to the wrong one.
  impl_->changed.notify_all();
}

bool InstrumentLocks::WaitFree(const std::string& key, const void* owner,
                               std::chrono::milliseconds wait, Clock::duration* held_for) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->Wait(lock, key, owner, wait, held_for);
}

bool InstrumentLocks::Holds(const std::string& key, const void* owner) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  auto it = impl_->holds.find(key);
  return it != impl_->holds.end() && it->second.owner == owner && it->second.until > Clock::now();
}

}  // namespace driver
}  // namespace halvod

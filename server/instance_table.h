// The instances a library host keeps, by handle. A handle is
// "<type>-<count>-<16 hex digits>": the count makes it unique for the host's
// life and the random tag keeps it from being guessed. Each entry is held by
// a shared_ptr, so a call still running on an instance keeps it alive after
// it is released; the last owner destroys it. Calls on one instance are
// serialised here, for every host: a call leases the instance (Lease), which
// holds the instance's call lock until the lease goes, so a library's
// per-instance state needs no locking of its own.
// Thread-safe: every operation takes the table's own lock; no instance is
// destroyed while that lock is held, and no call lock is waited for under it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>

namespace halvod {

template <typename Instance>
class InstanceTable {
  struct Entry {
    std::shared_ptr<Instance> instance;
    std::mutex calls;  // held by the call that leases the instance
  };

 public:
  InstanceTable() : rng_(std::random_device{}()) {}
  InstanceTable(const InstanceTable&) = delete;
  InstanceTable& operator=(const InstanceTable&) = delete;

  // An instance with its call lock held, for one call: empty when no
  // instance fits. Keeps the instance alive (also past its release).
  class Lease {
   public:
    Lease() = default;
    explicit operator bool() const { return entry_ != nullptr; }
    Instance* operator->() const { return entry_->instance.get(); }
    Instance& operator*() const { return *entry_->instance; }

   private:
    friend class InstanceTable;
    explicit Lease(std::shared_ptr<Entry> entry) : entry_(std::move(entry)), held_(entry_->calls) {}
    std::shared_ptr<Entry> entry_;
    std::unique_lock<std::mutex> held_;
  };

  // Keeps `instance` of `type`; answers its new handle.
  std::string Add(const std::string& type, std::shared_ptr<Instance> instance) {
    auto entry = std::make_shared<Entry>();
    entry->instance = std::move(instance);
    std::lock_guard<std::mutex> lock(mu_);
    std::string handle = type + "-" + std::to_string(++next_) + "-" + RandomTag();
    instances_.emplace(handle, std::move(entry));
    return handle;
  }

  // The instance under `handle` when `fits(instance)` holds; null otherwise.
  template <typename Fits>
  std::shared_ptr<Instance> Find(const std::string& handle, Fits fits) const {
    std::shared_ptr<Entry> entry = FindEntry(handle, fits);
    return entry != nullptr ? entry->instance : nullptr;
  }

  // The same, leased for a call: waits (outside the table's lock) until no
  // other call runs on the instance.
  template <typename Fits>
  Lease Lock(const std::string& handle, Fits fits) const {
    std::shared_ptr<Entry> entry = FindEntry(handle, fits);
    return entry != nullptr ? Lease(std::move(entry)) : Lease();
  }

  // Removes the instance under `handle` when `fits(instance)` holds and hands
  // it to the caller, who drops it outside the lock; null when none fits.
  template <typename Fits>
  std::shared_ptr<Instance> Take(const std::string& handle, Fits fits) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = instances_.find(handle);
    if (it == instances_.end() || !fits(*it->second->instance)) return nullptr;
    std::shared_ptr<Instance> taken = it->second->instance;
    std::shared_ptr<Entry> entry = std::move(it->second);
    instances_.erase(it);
    // `entry` may still be leased by a call; the instance lives on in it.
    return taken;
  }

  // Drops every instance (those a running call holds live on until it ends).
  void Clear() {
    std::unordered_map<std::string, std::shared_ptr<Entry>> doomed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      doomed.swap(instances_);
    }
  }

 private:
  // REQUIRES: mu_ held.
  std::string RandomTag() {
    static const char kHex[] = "0123456789abcdef";
    uint64_t r = rng_();
    std::string tag(16, '0');
    for (size_t k = 0; k < 16; ++k, r >>= 4) tag[k] = kHex[r & 15];
    return tag;
  }

  template <typename Fits>
  std::shared_ptr<Entry> FindEntry(const std::string& handle, Fits fits) const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = instances_.find(handle);
    if (it == instances_.end() || !fits(*it->second->instance)) return nullptr;
    return it->second;
  }

  mutable std::mutex mu_;  // guards the members below
  std::unordered_map<std::string, std::shared_ptr<Entry>> instances_;
  uint64_t next_ = 0;
  std::mt19937_64 rng_;
};

}  // namespace halvod

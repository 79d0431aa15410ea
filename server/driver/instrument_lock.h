// InstrumentLocks: exclusive holds of instruments shared by every session of
// one halvod, by instrument key (Transport::Key), so a hold applies however
// the resource is spelled and whichever driver opened it.
//
// A hold has an owner (a session), a start and an optional lease; an
// expired lease counts as no hold. Holds end by Release (a session's
// Unlock or its destruction: an instance released, its client gone).
//
// Thread-safety: all operations may be called from any thread.
#pragma once

#include <chrono>
#include <string>

namespace halvod {
namespace driver {

class InstrumentLocks {
 public:
  using Clock = std::chrono::steady_clock;

  // The one table of the process.
  static InstrumentLocks& Global();

  // Makes `owner` the holder of `key` (again: renews the lease), waiting
  // at most `wait` for another holder to let go. `lease` zero: no expiry.
  // Answers false, with how long the other has held it, when it did not.
  bool Acquire(const std::string& key, const void* owner, Clock::duration lease,
               std::chrono::milliseconds wait, Clock::duration* held_for);
  // Ends `owner`'s hold of `key`, if it has one; wakes the waiters.
  void Release(const std::string& key, const void* owner);
  // Waits at most `wait` until no one but `owner` holds `key`. Answers
  // false, with how long the other has held it, when it stayed held.
  bool WaitFree(const std::string& key, const void* owner, std::chrono::milliseconds wait,
                Clock::duration* held_for);
  // Whether `owner` holds `key` now.
  bool Holds(const std::string& key, const void* owner);

 private:
  class Impl;
  InstrumentLocks();
  Impl* impl_;  // lives as long as the process
};

}  // namespace driver
}  // namespace halvod

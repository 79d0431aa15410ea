#include "server/spin_habit.h"

#include <algorithm>

#include "server/wait_policy.h"

namespace halvod {

SpinHabit::Duration SpinHabit::Budget() {
  if (spinning_) return window_;
  if (++since_try_ < retry_every_) return Duration::zero();
  since_try_ = 0;
  return window_;
}

void SpinHabit::Learn(Duration budget, bool arrived, Duration waited) {
  // A watch that did not spin says nothing about what a spin would catch:
  // its request's time includes the wake-up.
  if (budget <= Duration::zero()) return;
  if (arrived && waited <= budget) {
    spinning_ = true;
    misses_ = 0;
    return;
  }
  if (!spinning_) {
    // A try, while not spinning, that missed.
    if (++missed_tries_ >= wait_policy::kSpinRetryTries) {
      retry_every_ = std::min(retry_every_ * 2, wait_policy::kSpinRetryMost);
    }
    return;
  }
  if (++misses_ >= wait_policy::kSpinMisses) {
    spinning_ = false;
    since_try_ = 0;
    missed_tries_ = 0;
    retry_every_ = wait_policy::kSpinRetryEvery;
  }
}

}  // namespace halvod

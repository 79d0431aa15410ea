#include "server/spin_habit.h"

#include "server/wait_policy.h"

namespace halvod {

SpinHabit::Duration SpinHabit::Budget() {
  if (spinning_) return window_;
  if (++since_try_ < wait_policy::kSpinRetryEvery) return Duration::zero();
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
  if (++misses_ >= wait_policy::kSpinMisses) {
    spinning_ = false;
    since_try_ = 0;
  }
}

}  // namespace halvod

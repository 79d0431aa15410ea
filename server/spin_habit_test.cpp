#include "server/spin_habit.h"

#include <gtest/gtest.h>

#include "server/wait_policy.h"

namespace halvod {
namespace {

using std::chrono::microseconds;
const SpinHabit::Duration kSpin = wait_policy::kInPlaceSpin;

// One watch: takes the budget and says how it went.
SpinHabit::Duration Watch(SpinHabit& h, bool arrived, SpinHabit::Duration waited) {
  const SpinHabit::Duration budget = h.Budget();
  h.Learn(budget, arrived, waited);
  return budget;
}

TEST(SpinHabit, SpinsWhileSpinsCatchRequests) {
  SpinHabit h(kSpin);
  for (int k = 0; k < 100; ++k) EXPECT_EQ(Watch(h, true, kSpin / 2), kSpin) << k;
  // A request already waiting counts as caught too.
  EXPECT_EQ(Watch(h, true, SpinHabit::Duration::zero()), kSpin);
  EXPECT_TRUE(h.spinning());
}

TEST(SpinHabit, StopsAfterMissesInARowOnly) {
  // Late requests, and watches that end without one, are misses alike.
  for (bool arrived : {true, false}) {
    SpinHabit h(kSpin);
    const SpinHabit::Duration late = arrived ? kSpin + microseconds(1) : microseconds(2000);
    // Misses broken by a catch do not add up.
    for (int k = 0; k < 20; ++k) {
      for (unsigned m = 1; m < wait_policy::kSpinMisses; ++m) Watch(h, arrived, late);
      Watch(h, true, kSpin / 2);
      EXPECT_TRUE(h.spinning()) << arrived << " " << k;
    }
    for (unsigned m = 0; m < wait_policy::kSpinMisses; ++m) Watch(h, arrived, late);
    EXPECT_FALSE(h.spinning()) << arrived;
    EXPECT_EQ(h.Budget(), SpinHabit::Duration::zero()) << arrived;
  }
}

TEST(SpinHabit, TriesASpinNowAndThenAndResumesWhenItCatches) {
  SpinHabit h(kSpin);
  const SpinHabit::Duration late = kSpin * 4;
  for (unsigned m = 0; m < wait_policy::kSpinMisses; ++m) Watch(h, true, late);
  ASSERT_FALSE(h.spinning());
  // While the client stays slow: one spin in kSpinRetryEvery watches, and
  // watches without a spin learn nothing (their times include a wake-up).
  for (int round = 0; round < 3; ++round) {
    for (unsigned k = 1; k < wait_policy::kSpinRetryEvery; ++k) {
      EXPECT_EQ(Watch(h, true, microseconds(0)), SpinHabit::Duration::zero()) << round << " " << k;
    }
    EXPECT_EQ(Watch(h, true, late), kSpin) << round;
    EXPECT_FALSE(h.spinning()) << round;
  }
  // The client calls quickly again: the next try catches and spinning resumes.
  for (unsigned k = 1; k < wait_policy::kSpinRetryEvery; ++k) Watch(h, true, late);
  EXPECT_EQ(Watch(h, true, kSpin / 2), kSpin);
  EXPECT_TRUE(h.spinning());
  EXPECT_EQ(h.Budget(), kSpin);
}

}  // namespace
}  // namespace halvod

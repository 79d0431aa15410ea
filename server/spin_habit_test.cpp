#include "server/spin_habit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// A client that stays slow for good: after the first few tries the gaps
// between tries double up to their bound, so that its calls cost next to
// no spinning; once a try catches and spinning stops again, tries come at
// the first gap again.
TEST(SpinHabit, TriesGrowRarerWhileTheyKeepMissing) {
  SpinHabit h(kSpin);
  const SpinHabit::Duration late = kSpin * 4;
  auto stop = [&] {
    for (unsigned m = 0; m < wait_policy::kSpinMisses; ++m) Watch(h, true, late);
    ASSERT_FALSE(h.spinning());
  };
  // The watches up to and including the next try, which is late.
  auto gap = [&] {
    unsigned n = 1;
    while (Watch(h, true, late) == SpinHabit::Duration::zero()) ++n;
    return n;
  };
  stop();
  std::vector<unsigned> expected;
  unsigned every = wait_policy::kSpinRetryEvery;
  for (unsigned k = 1; k <= 12; ++k) {
    expected.push_back(every);
    if (k >= wait_policy::kSpinRetryTries) every = std::min(every * 2, wait_policy::kSpinRetryMost);
  }
  std::vector<unsigned> got;
  for (size_t k = 0; k < expected.size(); ++k) got.push_back(gap());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(got.back(), wait_policy::kSpinRetryMost);
  // A try that catches resumes spinning; the next stop starts from the first gap.
  while (Watch(h, true, kSpin / 2) == SpinHabit::Duration::zero()) {
  }
  EXPECT_TRUE(h.spinning());
  stop();
  EXPECT_EQ(gap(), wait_policy::kSpinRetryEvery);
}

}  // namespace
}  // namespace halvod

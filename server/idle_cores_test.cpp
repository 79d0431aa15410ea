#include "server/idle_cores.h"

#include <gtest/gtest.h>

namespace halvod {
namespace {

TEST(IdleCores, ReadsTheRunnableCountOfTheLoadAverage) {
  const struct {
    const char* text;
    long runnable;
  } cases[] = {
      {"0.50 0.40 0.30 3/512 1234\n", 3},
      {"12.01 9.87 7.00 17/2048 99", 17},
      {"0.00 0.00 0.00 0/1 1", 0},
      // Not what the system writes: no count rather than a wrong one.
      {"", -1},
      {"0.50 0.40 0.30", -1},
      {"0.50 0.40 0.30 ", -1},
      {"0.50 0.40 0.30 x/512 1", -1},
      {"0.50 0.40 0.30 3", -1},
      {"0.50 0.40 0.30 12345678901234/5 1", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idle_cores::RunnableFromLoadAverage(c.text), c.runnable) << c.text;
}

}  // namespace
}  // namespace halvod

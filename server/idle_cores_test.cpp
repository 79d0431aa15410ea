#include "server/idle_cores.h"

#include <gtest/gtest.h>

#if defined(__linux__)
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

#if defined(__linux__)
// A server confined to fewer cores than the machine has (a cpuset, taskset)
// sizes its threads and its spinning by the cores it may use.
TEST(IdleCores, UsableCoresFollowTheAffinityNotTheMachine) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof(one), &one) != 0) _exit(2);
    _exit(idle_cores::UsableCores() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

}  // namespace
}  // namespace halvod

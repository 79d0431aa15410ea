// The call pool's thread count: fixed when set, growing (to its bound) when
// every thread is busy; help is asked for only once it cannot grow.
#include "server/call_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace halvod {
namespace {

using Clock = std::chrono::steady_clock;

// Tasks that hold their thread until released, as a connection served in
// place holds its thread while it waits for its client.
class Holds {
 public:
  CallPool::Task Task() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      ++running_;
      cv_.notify_all();
      cv_.wait_until(lock, Clock::now() + std::chrono::seconds(10), [this] { return released_; });
    };
  }
  // True once `n` tasks run at the same time (waits at most 5 s).
  bool Running(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_until(lock, Clock::now() + std::chrono::seconds(5),
                          [&] { return running_ >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
  bool released_ = false;
};

TEST(CallPool, GrowsToItsBoundWhileEveryThreadIsBusyThenAsksForHelp) {
  struct Case {
    unsigned threads, max_threads;
    int held;              // tasks posted that hold their thread
    size_t threads_after;  // the pool's threads then
    bool help_asked;       // whether a held task was asked to give way
  } cases[] = {
      {1, 0, 1, 1, false}, {1, 0, 2, 1, true},  // fixed
      {1, 3, 3, 3, false}, {1, 3, 4, 3, true},  // growing to 3
      {2, 1, 3, 2, true},                       // a bound below the start: fixed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.threads << "/" << c.max_threads << " held " << c.held);
    Holds holds;
    CallPool pool(c.threads, c.max_threads);
    // One at a time, each running before the next: the next finds every
    // thread busy.
    for (int k = 0; k < c.held; ++k) {
      pool.Post(holds.Task());
      EXPECT_TRUE(holds.Running(std::min(k + 1, static_cast<int>(c.threads_after))));
    }
    EXPECT_EQ(pool.threads(), c.threads_after);
    EXPECT_EQ(pool.TakeHelpRequest(), c.help_asked);
    holds.Release();
    EXPECT_EQ(pool.Drain(Clock::now() + std::chrono::seconds(10)), 0u);
  }
}

}  // namespace
}  // namespace halvod

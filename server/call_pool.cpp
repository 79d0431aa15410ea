#include "server/call_pool.h"

#if defined(__linux__)
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#endif

#include "server/cpu_relax.h"
#include "server/idle_cores.h"
#include "server/spin_habit.h"
#include "server/wait_policy.h"

namespace halvod {

CallPool::CallPool(unsigned threads, unsigned max_threads) {
#if defined(__linux__)
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#endif
  const unsigned n = threads == 0 ? 1 : threads;
  max_threads_ = max_threads > n ? max_threads : n;
  threads_.reserve(n);
  std::lock_guard<std::mutex> lock(mu_);
  for (unsigned k = 0; k < n; ++k) threads_.emplace_back([this] { Work(); });
  thread_count_ = threads_.size();
}

CallPool::~CallPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (Sleeper* s : sleepers_) {
      s->woken = true;
      s->cv.notify_one();
    }
    sleepers_.clear();
  }
  for (std::thread& t : threads_) t.join();
#if defined(__linux__)
  if (wake_fd_ >= 0) close(wake_fd_);
#endif
}

void CallPool::AskForHelpLocked() {
  if (!stopping_ && threads_.size() < max_threads_) {
    // Every thread runs or lingers: one more takes the task, and a client
    // served in place keeps its thread.
    threads_.emplace_back([this] { Work(); });
    thread_count_ = threads_.size();
    return;
  }
  help_wanted_.store(true);
#if defined(__linux__)
  if (wake_fd_ >= 0) {
    const uint64_t one = 1;
    // Fails only when the counter is full, and then it is readable anyway.
    [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
  }
#endif
}

void CallPool::DrainWake() {
#if defined(__linux__)
  uint64_t count;
  if (wake_fd_ >= 0) {
    [[maybe_unused]] ssize_t n = read(wake_fd_, &count, sizeof(count));
  }
#endif
}

CallPool::Sleeper* CallPool::TakeSleeper() {
  // A watching thread takes the task (or sees it under the lock before it
  // sleeps); waking another would only move the calls between threads.
  if (sleepers_.empty() || watching_.load() != 0) return nullptr;
  Sleeper* s = sleepers_.back();
  sleepers_.pop_back();
  s->woken = true;
  return s;
}

void CallPool::Post(Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  ++queued_;
  ++pending_;
  // Notified under the lock: the sleeper's condition variable lives on its
  // stack and must not be gone when it is signalled.
  if (Sleeper* s = TakeSleeper()) {
    s->cv.notify_one();
  } else if (watching_.load() == 0) {
    AskForHelpLocked();
  }
}

size_t CallPool::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait_until(lock, deadline, [this] { return pending_.load() == 0; });
  return pending_.load();
}

void CallPool::Work() {
  SpinHabit habit(wait_policy::kPoolWatch);  // this thread's
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      // Watch without the lock first, while this thread's watches catch
      // tasks and a core is idle; sleep only when nothing came.
      ++watching_;
      lock.unlock();
      const SpinHabit::Duration budget =
          idle_cores::Spare() ? habit.Budget() : SpinHabit::Duration::zero();
      const auto start = std::chrono::steady_clock::now();
      auto now = start;
      bool caught = queued_.load(std::memory_order_relaxed) != 0;
      for (unsigned turn = 1; !caught && budget > SpinHabit::Duration::zero(); ++turn) {
        if (turn % 64 == 0 && (now = std::chrono::steady_clock::now()) - start >= budget) break;
        CpuRelax();
        caught = queued_.load(std::memory_order_relaxed) != 0;
      }
      if (caught) now = std::chrono::steady_clock::now();
      habit.Learn(budget, caught, now - start);
      lock.lock();
      --watching_;
      if (queue_.empty() && !stopping_) {
        Sleeper self;
        sleepers_.push_back(&self);
        self.cv.wait(lock, [&self] { return self.woken; });
      }
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    --queued_;
    // More waiting than the watchers take: one more thread joins in.
    if (!queue_.empty()) {
      if (Sleeper* s = TakeSleeper()) {
        s->cv.notify_one();
      } else if (watching_.load() == 0) {
        AskForHelpLocked();
      }
    } else {
      help_wanted_.store(false);  // nothing left that needs it
    }
    lock.unlock();
    task();
    task = Task();  // what it holds goes before the pool counts it done
    lock.lock();
    if (--pending_ == 0) drained_.notify_all();
  }
}

}  // namespace halvod

#include "server/call_pool.h"

namespace halvod {

namespace {

// How long a thread that ran out of tasks watches the queue before it
// sleeps: longer than a client's turn-around between two calls on loopback.
constexpr auto kWatch = std::chrono::microseconds(200);

}  // namespace

CallPool::CallPool(unsigned threads) {
  const unsigned n = threads == 0 ? 1 : threads;
  threads_.reserve(n);
  for (unsigned k = 0; k < n; ++k) threads_.emplace_back([this] { Work(); });
}

CallPool::~CallPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void CallPool::Post(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    queue_.push_back(std::move(task));
    ++queued_;
    ++pending_;
    wake = sleeping_ != 0;
  }
  if (wake) wake_.notify_one();
}

size_t CallPool::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  drained_.wait_until(lock, deadline, [this] { return pending_.load() == 0; });
  return pending_.load();
}

void CallPool::Work() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (stopping_) return;
      // Watch without the lock first; sleep only when nothing came.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatch;
      while (queued_.load(std::memory_order_relaxed) == 0 &&
             std::chrono::steady_clock::now() < until) {
        std::this_thread::yield();
      }
      lock.lock();
      if (queue_.empty() && !stopping_) {
        ++sleeping_;
        wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        --sleeping_;
      }
      continue;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --queued_;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the pool counts it done
    lock.lock();
    if (--pending_ == 0) drained_.notify_all();
  }
}

}  // namespace halvod

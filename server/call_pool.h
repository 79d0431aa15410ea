// CallPool: the threads that run library calls for halvod's connections, so
// that the event loops only read, write and greet. Tasks start in the order
// they were posted; a connection posts its next request only after the last
// one's reply, so its calls stay in order. A thread that finished a task
// watches the queue for a moment before it sleeps: a client calling in a
// tight loop then finds it awake, and a call costs no thread wake-up. The
// thread that slept last is woken first, so calls keep to few threads whose
// memory and caches are warm. How long it watches: server/wait_policy.h.
//
// A task may linger after its work to serve more of its own (a connection
// waiting for its client's next request). When a task is posted and no idle
// thread is there to take it, the pool asks for help: TakeHelpRequest answers
// true to one lingering task, which should then give its thread back; on
// Linux the request also makes wake_fd() readable, so a task waiting in
// poll() for its own work hears of it at once.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvod {

class CallPool {
 public:
  // A queued task: any callable taking nothing, also one that holds
  // move-only state (a connection hands its lease to the call this way).
  class Task {
   public:
    Task() = default;
    template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
    Task(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}  // NOLINT: implicit on purpose
    void operator()() { impl_->Run(); }

   private:
    struct Concept {
      virtual ~Concept() = default;
      virtual void Run() = 0;
    };
    template <typename F>
    struct Model final : Concept {
      explicit Model(F fn) : f(std::move(fn)) {}
      void Run() override { f(); }
      F f;
    };
    std::unique_ptr<Concept> impl_;
  };

  // `threads` 0 counts as 1. With `max_threads` above `threads`, a task
  // posted while every thread is busy (running or lingering) starts one
  // more thread, up to `max_threads`, instead of asking for help; threads
  // so added stay, asleep when idle.
  explicit CallPool(unsigned threads, unsigned max_threads = 0);
  // Joins the threads. REQUIRES: no task is still running (see Drain).
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // Queues `task`. A task must not throw.
  void Post(Task task);
  // Waits until no task is queued or running, or until `deadline`; answers
  // the number of tasks still queued or running then (0: drained).
  size_t Drain(std::chrono::steady_clock::time_point deadline);
  // Threads now (grows up to max_threads).
  size_t threads() const { return thread_count_.load(); }
  // True while a task posted when every thread is busy would start a thread
  // rather than ask for help.
  bool can_grow() const { return thread_count_.load(std::memory_order_relaxed) < max_threads_; }
  // Tasks queued or running now.
  size_t pending() const { return pending_.load(); }
  // Tasks queued and not yet started: a task that lingers to serve more
  // work of its own gives way when this is not 0.
  size_t queued() const { return queued_.load(std::memory_order_relaxed); }
  // True once per request for help (see above): the caller gives its thread
  // back.
  bool TakeHelpRequest() {
    return help_wanted_.load(std::memory_order_relaxed) && help_wanted_.exchange(false);
  }
  // Readable while help is asked for; -1 where the system has no such
  // descriptor (a lingering task then checks TakeHelpRequest as it spins).
  int wake_fd() const { return wake_fd_; }
  // Empties wake_fd() after it woke a poll().
  void DrainWake();

 private:
  // A sleeping thread; `woken` is set by whoever took it off sleepers_.
  struct Sleeper {
    std::condition_variable cv;
    bool woken = false;
  };
  void Work();
  // Takes the thread that slept last off sleepers_ (null: none sleeps).
  // REQUIRES: mu_ held.
  Sleeper* TakeSleeper();
  // A task is queued that no idle thread takes: one more thread when the
  // pool may grow, else ask the lingering tasks. REQUIRES: mu_ held.
  void AskForHelpLocked();

  std::mutex mu_;
  std::condition_variable drained_;  // pending_ reached 0
  std::deque<Task> queue_;
  std::atomic<size_t> queued_{0};      // queue_.size(), read without the lock
  std::atomic<size_t> pending_{0};     // queued or running
  std::atomic<unsigned> watching_{0};  // threads watching the queue before they sleep
  std::atomic<bool> help_wanted_{false};
  int wake_fd_ = -1;
  std::vector<Sleeper*> sleepers_;  // the last to sleep at the back
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  unsigned max_threads_ = 0;
  std::atomic<size_t> thread_count_{0};  // threads_.size()
};

}  // namespace halvod

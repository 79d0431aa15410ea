// Relay: an in-process TCP relay on 127.0.0.1 between a halvo client and
// halvod that passes frames (4-byte length, body) unchanged until armed, then
// does one thing wrong to the next frame going one way: delays it, drops it,
// sends half of it and closes, sends it twice, or corrupts its identifier or
// its length. Every connection the client opens gets its own upstream
// connection; a fault is applied once, so the connection the client opens
// after it passes cleanly.
//
// Threads: one accepting, two per connection (one each way). Every
// operation may be called from any thread. The destructor closes every
// connection and joins its threads (a delay is cut short).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace faults {

enum class Fault {
  kDelay,              // hold the frame for `delay`, then send it
  kDrop,               // never send the frame; the connection stays open
  kTruncate,           // send the prefix and half the body, then close both ends
  kDuplicate,          // send the frame twice
  kCorruptIdentifier,  // flip the body's file identifier
  kCorruptLength,      // announce a length far past every limit
};

enum class Direction { kToServer, kToClient };

struct Plan {
  Fault fault = Fault::kDelay;
  Direction direction = Direction::kToClient;
  std::chrono::milliseconds delay{0};  // kDelay only
};

class Relay {
 public:
  // Listens on a free loopback port; connects each client to
  // 127.0.0.1:`upstream_port`.
  explicit Relay(uint16_t upstream_port);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  uint16_t port() const { return port_; }
  // The next frame going `plan.direction` gets `plan.fault`.
  void Arm(const Plan& plan);
  // True once the armed fault has met its frame.
  bool applied() const { return applied_.load(); }
  // Client connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  struct Link;
  void AcceptLoop();
  void Pump(const std::shared_ptr<Link>& link, Direction direction);
  // Sleeps for `d`, or less when the relay stops; false when it stopped.
  bool Sleep(std::chrono::milliseconds d);

  const uint16_t upstream_port_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> applied_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::condition_variable stop_cv_;
  Plan plan_;  // guarded by mu_
  std::vector<std::shared_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace faults

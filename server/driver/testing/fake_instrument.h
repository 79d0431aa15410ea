// FakeInstrument: a scripted instrument on 127.0.0.1 for the driver host's
// tests. It reads command lines, answers scripted queries, keeps an error
// queue for SYST:ERR?, takes "++addr N" as a gateway would, and logs every
// line with the connection it came on. Behaviours for faults: no reply, a
// reply cut off by closing the connection, a late reply.
//
// Thread-safety: scripting and the log may be used from any thread while
// the instrument runs on its own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace halvod {
namespace driver {
namespace testing {

class FakeInstrument {
 public:
  struct Line {
    int connection = 0;  // 1, 2, ... in order of connecting
    int address = -1;    // the "++addr" in force; -1: none given
    std::string text;    // without the termination
  };

  // Listens on 127.0.0.1 on a free port.
  FakeInstrument();
  FakeInstrument(const FakeInstrument&) = delete;
  FakeInstrument& operator=(const FakeInstrument&) = delete;
  ~FakeInstrument();  // closes every connection and stops

  uint16_t port() const { return port_; }

  // `command` (a whole line) answers `reply` and the termination.
  void Reply(const std::string& command, const std::string& reply);
  // `command` answers exactly `bytes` (no termination added).
  void ReplyRaw(const std::string& command, const std::string& bytes);
  // `command` answers `bytes`, then the connection is closed.
  void CloseAfter(const std::string& command, const std::string& bytes);
  // `command` is never answered; `errors` go onto the error queue (as an
  // instrument queues "-113" for a query it does not know).
  void Stall(const std::string& command, std::vector<std::string> errors = {});
  // `command` answers `reply` after `delay`; later lines wait for it.
  void ReplyLate(const std::string& command, const std::string& reply,
                 std::chrono::milliseconds delay);
  // `command` answers `stray` at once (a line that cannot be its answer),
  // then `reply` after `delay`; later lines wait for it.
  void StrayThenReply(const std::string& command, const std::string& stray,
                      const std::string& reply, std::chrono::milliseconds delay);
  // Receiving `command` appends `entries` to the error queue.
  void ErrorOn(const std::string& command, std::vector<std::string> entries);
  // Only lines under one of these "++addr" addresses are answered (a bus
  // without that device stays silent). Empty (the default): all are.
  void AnswerAddresses(std::set<int> addresses);
  // The termination ending lines in both directions (default "\n").
  void SetTermination(char term);

  // Every line received so far, in order of arrival.
  std::vector<Line> Log() const;
  // The connections accepted so far.
  int Connections() const;

 private:
  struct Script {
    enum Kind { kReply, kRaw, kClose, kStall, kLate, kStray, kError } kind = kReply;
    std::string bytes;
    std::string stray;  // kStray: sent before `bytes`
    std::chrono::milliseconds delay{0};
    std::vector<std::string> entries;  // queued errors (kError, kStall)
  };
  class Impl;

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

}  // namespace testing
}  // namespace driver
}  // namespace halvod

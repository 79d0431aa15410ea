// FakeVxi11: a scripted VXI-11 device server on 127.0.0.1 for the driver
// host's tests: a portmapper answering GETPORT for the core channel, the
// core channel with links to the devices named, the abort channel, and
// service requests sent on an interrupt channel the client creates. Faults
// on demand: any VXI-11 error code from any core procedure, a read that
// ignores its io_timeout until aborted, a small maximum receive size.
//
// Every connection runs on its own thread with blocking I/O; the destructor
// shuts the sockets down and joins them (bounded: nothing waits longer than
// a call's own timeouts).
//
// Thread-safety: scripting and the log may be used from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace halvod {
namespace driver {
namespace testing {

class FakeVxi11 {
 public:
  // One device_write as received.
  struct Write {
    int32_t lid = 0;
    std::string data;
    bool end = false;
  };

  // `devices`: the names create_link takes ("inst0", "gpib0,20").
  explicit FakeVxi11(std::set<std::string> devices = {"inst0"}, uint32_t max_receive = 1024);
  FakeVxi11(const FakeVxi11&) = delete;
  FakeVxi11& operator=(const FakeVxi11&) = delete;
  ~FakeVxi11();

  uint16_t core_port() const;
  uint16_t portmap_port() const;

  // A message `command` (without its trailing "\n") makes `reply` the next
  // output, ended by END after its last byte.
  void Reply(const std::string& command, const std::string& reply);
  // `command` produces no reply: a read waits its io_timeout, then error 15.
  // With `hang`, the read ignores its io_timeout until device_abort.
  void Silent(const std::string& command, bool hang = false);
  // The next call of core procedure `procedure` answers `error`.
  void FailNext(uint32_t procedure, int32_t error);
  void SetStatusByte(uint8_t stb);
  // Each device_read answers at most `bytes` (0: as many as asked).
  void SetReadChunk(size_t bytes);
  // Sends device_intr_srq on the interrupt channel, if one was created and
  // enabled. Answers whether it was sent.
  bool RaiseServiceRequest();

  std::vector<Write> Writes() const;
  // Core procedures received, in order.
  std::vector<uint32_t> Calls() const;
  int aborts() const;
  int links_open() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing
}  // namespace driver
}  // namespace halvod

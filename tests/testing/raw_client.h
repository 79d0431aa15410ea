// RawClient: a bare TCP connection to halvod for tests that must send bytes
// no halvo client would: broken frames, lying length prefixes, requests out
// of order. Synchronous, with a deadline on every read.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "halvo/wire/frame.h"

namespace halvod_test {

class RawClient {
 public:
  explicit RawClient(uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const;
  void SendBytes(const std::vector<uint8_t>& bytes);
  void SendFrame(const halvo::wire::OutFrame& frame);
  // Ends this side's sending (the server then sees end of stream).
  void ShutdownSend();
  // A Hello frame of the current protocol version.
  void Greet(const std::string& token = "");

  // Reads one frame within `deadline`. Its `frame` is null on end of
  // stream, a socket error, the deadline, or a body that fails verification.
  struct Reply {
    std::shared_ptr<halvo::wire::FrameBuffer> body;
    const halvo::fb::Frame* frame = nullptr;
  };
  Reply ReadFrame(std::chrono::milliseconds deadline = std::chrono::seconds(5));
  // Reads until the server closes the connection (true) or the deadline
  // passes (false), discarding what arrives.
  bool WaitClosed(std::chrono::milliseconds deadline = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvod_test

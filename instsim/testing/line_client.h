// LineClient: a test's instrument client on 127.0.0.1. Every read waits at
// most the timeout given at construction, so no test hangs on a silent
// instrument.
//
// Not thread-safe: one client per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "asio.hpp"
#include "instsim/reply_stream.h"

namespace instsim::testing {

class LineClient {
 public:
  // Connects; throws std::string when it cannot.
  explicit LineClient(uint16_t port,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Sends `line` and "\n".
  void Send(std::string_view line);
  // Sends `bytes` as they are.
  void SendBytes(std::string_view bytes);
  // The next reply (a text line without "\n", or a whole block), or nullopt
  // when none comes within `timeout` (the constructor's by default) or the
  // connection closed.
  std::optional<std::string> Read(std::optional<std::chrono::milliseconds> timeout = {});
  // Send and then Read; "<no reply>" when none came.
  std::string Query(std::string_view line);
  // True when the instrument closed the connection within the timeout;
  // `rest` gets every byte received on the connection.
  bool WaitForClose(std::string* rest = nullptr);

 private:
  // Reads once more into `received_`; false on timeout or close.
  bool Fill(std::chrono::steady_clock::time_point deadline);

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  const std::chrono::milliseconds timeout_;
  ReplySplitter splitter_;
  std::vector<SplitReply> replies_;
  std::string raw_;  // everything received, for WaitForClose
  bool closed_ = false;
};

}  // namespace instsim::testing

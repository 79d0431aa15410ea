// InstrumentSession: one open connection to one instrument over a raw TCP
// socket (directly, or through a GPIB-to-LAN gateway), with the session's
// termination characters, timeout and error checking.
//
// Every operation has a deadline: the session's timeout for each reply (and
// for connecting and sending), so a silent instrument is an error naming the
// resource and the command, never a hang. After a timeout, a closed
// connection or a reply that cannot be framed, the connection is dropped
// and the next exchange connects again, so a late reply is never taken for
// the answer to a later command.
//
// Thread-safety: one session is used by one thread at a time (the driver
// host serialises calls on an instance). Sessions of the same instrument
// (same address, same bus address) share a lock: an exchange holds it, so
// their commands never interleave.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "server/driver/resource.h"
#include "server/timed_mutex.h"

namespace halvod {
namespace driver {

struct SessionOptions {
  std::string resource;  // as the component wrote it, for messages
  Endpoint endpoint;
  std::chrono::milliseconds timeout{2000};
  std::string write_termination = "\n";
  char read_termination = '\n';
  bool check_errors = false;
  std::string error_query = "SYST:ERR?";
  size_t max_reply_bytes = size_t{64} << 20;
  size_t max_error_entries = 32;  // read per check; more are reported as such
};

class InstrumentSession {
 public:
  // Resolves and connects. Throws std::string naming the resource.
  explicit InstrumentSession(SessionOptions options);
  InstrumentSession(const InstrumentSession&) = delete;
  InstrumentSession& operator=(const InstrumentSession&) = delete;
  ~InstrumentSession();  // closes the connection

  const SessionOptions& options() const { return options_; }

  // Runs `fn` holding the instrument: waits at most the timeout for other
  // sessions of the same instrument to finish, connects again if the
  // connection was dropped. Throws std::string when the instrument stays
  // busy or cannot be reached; whatever `fn` throws passes through.
  void Exchange(const std::function<void()>& fn);

  // The operations below REQUIRE being inside Exchange.

  // Queues `command` (the write termination is added); sent at the next
  // Flush or read, together with whatever is queued.
  void Queue(const std::string& command);
  // Sends what is queued. Throws std::string.
  void Flush();
  // Sends what is queued, then reads one reply line for `command`, without
  // its termination. Throws std::string (timeout, closed, too long).
  std::string ReadLine(const std::string& command);
  // Sends what is queued, then reads a definite-length binary block for
  // `command` and the termination after it; answers the payload. Throws
  // std::string (timeout, closed, no block, bad header, too long).
  std::string ReadBlock(const std::string& command);
  // Asks the error query until the instrument answers "0,...". Throws
  // std::string, the instrument's error entries joined with "****", when
  // there were any.
  void CheckErrors();

 private:
  class Io;

  std::string Name() const;                         // the resource and where it leads, for messages
  [[noreturn]] void Fail(const std::string& what);  // drops the connection, throws
  void Connect();
  // Reads what arrives next into the unread input, by `deadline`; fails
  // naming `command`, with `progress` (what has arrived so far) appended.
  void ReadMore(std::chrono::steady_clock::time_point deadline, const std::string& command,
                const std::string& progress);

  SessionOptions options_;
  std::string key_;  // identifies the instrument among all sessions
  std::shared_ptr<TimedMutex> instrument_lock_;
  std::unique_ptr<Io> io_;
  std::string pending_;  // queued output
};

}  // namespace driver
}  // namespace halvod

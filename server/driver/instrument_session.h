// InstrumentSession: one open session with one instrument over a transport
// (a raw socket, a "++addr" gateway, VXI-11, a serial port; see
// transport.h), with the session's termination characters, timeout, error
// checking, status operations and lock.
//
// Every operation has a deadline: the session's timeout for each reply (and
// for connecting and sending), or an operation's own (waiting for a service
// request or operation complete), so a silent instrument is an error naming
// the resource and the command, never a hang. After a timeout, a closed
// connection, a reply that cannot be framed or one the driver host cannot
// read (Drop), the transport is closed and the next exchange opens it
// again, so a late reply is never taken for the answer to a later command.
// A session that checks errors empties the error queue after each opening
// (DiscardStaleErrors), so no call is blamed for what an earlier one left.
//
// Thread-safety: one session is used by one thread at a time (the driver
// host serialises calls on an instance). Sessions of the same instrument
// (the same Transport::Key however the resource is spelled) share a mutex:
// an exchange holds it, so their commands never interleave. A session may
// also hold the instrument exclusively (Lock, or the `exclusive` option):
// then every other session waits for it, up to its lock timeout.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/driver/resource.h"
#include "server/driver/transport.h"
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
  // Hold the instrument from opening until the session ends (as Lock with
  // no lease).
  bool exclusive = false;
  // How long to wait for another session's hold; unset: the timeout.
  std::optional<std::chrono::milliseconds> lock_timeout;
};

class InstrumentSession {
 public:
  // Resolves and connects. Throws std::string naming the resource.
  explicit InstrumentSession(SessionOptions options);
  InstrumentSession(const InstrumentSession&) = delete;
  InstrumentSession& operator=(const InstrumentSession&) = delete;
  ~InstrumentSession();  // lets go of a hold, closes the transport

  const SessionOptions& options() const { return options_; }

  // Runs `fn` holding the instrument: waits at most the lock timeout for a
  // session holding it exclusively, at most the timeout for other sessions'
  // exchanges, opens the transport again if it was closed, and discards
  // what arrived unasked (unless `keep_unread`: a read without a query
  // wants exactly that). Throws std::string when the instrument stays busy
  // or cannot be reached; whatever `fn` throws passes through.
  void Exchange(const std::function<void()>& fn, bool keep_unread = false);
  // Exchange with the device locked for its length, where the transport has
  // a device lock (VXI-11), so that another program's commands cannot fall
  // between this exchange's command and its error query; what the error
  // queue held when the lock was taken counts as stale (DiscardStaleErrors).
  // Elsewhere, or when the session holds the device already: Exchange.
  void LockedExchange(const std::function<void()>& fn);

  // Closes the transport after a reply that cannot belong to its command,
  // so that the true answer, arriving late, is never read as the next
  // command's; the next exchange opens it again. Logged at debug level.
  void Drop(const std::string& why);

  // The operations below REQUIRE being inside Exchange.

  // Queues `command` (the write termination is added); sent at the next
  // Flush or read, together with whatever is queued.
  void Queue(const std::string& command);
  // Sends what is queued. Throws std::string.
  void Flush();
  // Sends what is queued, then reads one reply line for `command`, without
  // its termination, by `within` (zero: the session's timeout). A reply the
  // device ends (VXI-11 END) ends the line too. Throws std::string
  // (timeout, closed, too long).
  std::string ReadLine(const std::string& command,
                       std::chrono::milliseconds within = std::chrono::milliseconds(0));
  // Sends what is queued, then reads a definite-length binary block for
  // `command` and the termination after it, by `within` (zero: the
  // session's timeout); answers the payload. Throws std::string (timeout,
  // closed, no block, bad header, too long).
  std::string ReadBlock(const std::string& command,
                        std::chrono::milliseconds within = std::chrono::milliseconds(0));
  // Asks the error query until the instrument answers "0,...". Throws
  // std::string when there were entries: one line per entry, each
  // "Instrument RESOURCE, method METHOD: ENTRY", joined with "****".
  void CheckErrors(const std::string& method);
  // After the transport opens (the session's start, or again after a
  // timeout or a dropped connection) the error queue may hold what an
  // earlier session or a timed-out command left: this empties it, once per
  // opening, so the next command is not blamed for it. Throws std::string
  // as ReadLine.
  void DiscardStaleErrors();

  // The status byte: the transport's own (VXI-11 readstb), else "*STB?".
  uint8_t ReadStatusByte();
  // Trigger, device clear, remote, local: the transport's own where it has
  // them; else a gateway's "++trg", "++clr", "++loc", a socket's "*TRG", a
  // clear that drops unread input and opens the connection again, and no
  // remote/local (a socket or serial line has none).
  void Device(DeviceOp op);
  // Waits at most `within` for a service request: the interrupt channel
  // where the transport has one, else the status byte's request-service bit
  // polled. Throws std::string when none came.
  void WaitForServiceRequest(std::chrono::milliseconds within);
  // Asks "*OPC?" and waits at most `within` for its "1".
  void WaitForOperationComplete(std::chrono::milliseconds within);

  // Holds the instrument exclusively (again: renews the lease) for
  // `lease` (zero: until Unlock or the session's end); over VXI-11 also the
  // device's lock. NOT inside Exchange. Throws std::string naming the
  // instrument and how long its holder has held it when the lock timeout
  // passes.
  void Lock(std::chrono::milliseconds lease);
  // Lets go of the hold, if any. NOT inside Exchange.
  void Unlock();
  bool Holds() const;

 private:
  std::string Name() const;                         // the resource and where it leads, for messages
  [[noreturn]] void Fail(const std::string& what);  // closes the transport, throws
  void Connect();
  std::chrono::milliseconds LockWait() const;
  void Run(const std::function<void()>& fn, bool keep_unread, bool lock_device);
  // Takes the exchange mutex once no other session holds the instrument.
  std::unique_lock<TimedMutex> Enter();
  // Reads what arrives next into the unread input, by `deadline`; fails
  // naming `command`, with `progress` (what has arrived so far) appended.
  void ReadMore(Clock::time_point deadline, const std::string& command, const std::string& progress,
                std::chrono::milliseconds timeout);
  // Sends what is queued; `read_follows` as Transport::Write.
  void Send(bool read_follows);
  [[noreturn]] void SendFailed(const IoResult& r);
  // Room for at least `want` unread bytes in the buffer.
  void Reserve(size_t want);
  // Runs a transport operation, failures as the session's messages.
  template <class Fn>
  auto Guard(const Fn& fn) -> decltype(fn());

  SessionOptions options_;
  std::unique_ptr<Transport> transport_;
  std::string key_;  // identifies the instrument among all sessions
  std::shared_ptr<TimedMutex> instrument_lock_;
  std::string pending_;    // queued output
  std::string sent_;       // an excerpt of what was sent last, for messages
  std::vector<char> buf_;  // input; unread is [begin_, end_)
  size_t begin_ = 0;
  size_t end_ = 0;
  bool message_end_ = false;  // the device ended its message at end_
  bool device_locked_ = false;
  bool stale_errors_ = false;  // opened since the error queue was last emptied
};

}  // namespace driver
}  // namespace halvod

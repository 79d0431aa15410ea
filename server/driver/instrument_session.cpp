// Instrument sessions: reply framing, error queues, status operations and
// holds over any transport.
#include "server/driver/instrument_session.h"

#include <cstring>
#include <map>
#include <thread>

#include "halvo/wire/detail_lines.h"
#include "server/driver/instrument_lock.h"
#include "server/driver/reply_parse.h"
#include "server/driver/scpi_format.h"
#include "server/log.h"

namespace halvod {
namespace driver {

namespace {

// Runs text and binary exchanges with one instrument over a transport. Exchange and LockedExchange
// go through Run, which takes the shared exchange mutex in Enter, reconnects if the transport is
// closed and then calls the caller's function; inside it, commands gather in pending_ and leave
// together at a Flush or a read. Replies collect in buf_, where begin_ and end_ mark the unread
// part, and ReadLine or ReadBlock cut them out. Fail closes the transport before throwing a
// std::string, so the next Run starts on a new link, and Connect marks the error queue as stale
// until it has been read.
constexpr size_t kReadChunk = 64 * 1024;
// Polling the status byte for a service request where the transport has no
// interrupt channel: often enough to be prompt, rarely enough to leave the
// instrument time for its work.
constexpr std::chrono::milliseconds kSrqPoll{10};
// Bit 6, value 64: a status byte of 80 (64 + 16) has it set, one of 16 does not.
constexpr uint8_t kRequestService = 0x40;

// The mutex of each instrument, shared by all its sessions for as long as
// one of them lives.
std::shared_ptr<TimedMutex> MutexFor(const std::string& key) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<TimedMutex>> locks;
  std::lock_guard<std::mutex> guard(mu);
  // The map holds only weak pointers, so an entry outlives its sessions; sweeping on each call
  // keeps keys no longer in use from piling up.
  for (auto it = locks.begin(); it != locks.end();) {
    it = it->second.expired() ? locks.erase(it) : std::next(it);
  }
  // Empty when the key is new, as operator[] then inserts an empty weak pointer; the entry is
  // filled below while `mu` is still held, so two sessions opening together get the same mutex.
  std::shared_ptr<TimedMutex> lock = locks[key].lock();
  if (!lock) {
    lock = std::make_shared<TimedMutex>();
    locks[key] = lock;
  }
  return lock;
}

std::chrono::milliseconds Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d);
}

}  // namespace

InstrumentSession::InstrumentSession(SessionOptions options)
    : options_(std::move(options)), buf_(kReadChunk) {
  try {
    transport_ = MakeTransport(options_.endpoint, options_.timeout);
  } catch (const TransportFailure& f) {
    throw "Instrument " + Name() + ": " + f.what;
  }
  key_ = transport_->Key();
  instrument_lock_ = MutexFor(key_);
  {
    // Opening is no operation on the instrument: another session's hold
    // does not keep it out (its first exchange waits), other exchanges do.
    std::unique_lock<TimedMutex> lock(*instrument_lock_, std::defer_lock);
    if (!lock.try_lock_for(options_.timeout)) {
      throw "Instrument " + Name() + " is busy: another session held it for more than " +
          Seconds(options_.timeout);
    }
    Connect();
  }
  // Comes after the block above has released the exchange mutex, because Lock may run an Exchange
  // that takes it again. If Lock throws, the destructor does not run, so Lock has to give up the
  // hold itself.
  if (options_.exclusive) Lock(std::chrono::milliseconds(0));
}

InstrumentSession::~InstrumentSession() {
  // The device's lock is given back before Release wakes the waiters, so that they normally find
  // the device free too.
  if (device_locked_ && transport_->IsOpen()) {
    try {
      transport_->UnlockDevice(Clock::now() + options_.timeout);
    } catch (const TransportFailure&) {
      // Closing the link below ends the device's lock as well.
    }
  }
  InstrumentLocks::Global().Release(key_, this);
  transport_->Close();
}

std::string InstrumentSession::Name() const {
  return options_.resource + " (" + DescribeEndpoint(options_.endpoint) + ")";
}

void InstrumentSession::Fail(const std::string& what) {
  // Drop comes before the throw: whoever catches the message finds the transport closed, and the
  // next Run reconnects instead of reading the rest of a broken reply.
  Drop(what);
  throw "Instrument " + Name() + ": " + what;
}

void InstrumentSession::Drop(const std::string& why) {
  if (transport_->IsOpen() && CurrentLogLevel() >= LogLevel::kDebug) {
    LogLine(LogLevel::kDebug, "Instrument " + Name() + ": connection dropped (" + why +
                                  "); the next call connects again, so that no late reply is "
                                  "taken for its answer");
  }
  // Closing also ends the device's lock, hence the flag. The entry in InstrumentLocks is left
  // alone: the session still holds the instrument, and Connect uses that entry to take the
  // device's lock again.
  transport_->Close();
  device_locked_ = false;
  pending_.clear();
  begin_ = end_ = 0;
}

template <class Fn>
auto InstrumentSession::Guard(const Fn& fn) -> decltype(fn()) {
  try {
    return fn();
  } catch (const TransportFailure& f) {
    // Unlike Fail, this does not close the link. If the transport closed itself, the device's lock
    // went with it, and a flag left set would make Lock and Run skip taking it again.
    if (!transport_->IsOpen()) device_locked_ = false;
    throw "Instrument " + Name() + ": " + f.what;
  }
}

std::chrono::milliseconds InstrumentSession::LockWait() const {
  // Only an unset option falls back to the timeout. A lock_timeout of 0 stays 0, which means one
  // test for a foreign hold and no waiting.
  return options_.lock_timeout.value_or(options_.timeout);
}

void InstrumentSession::Connect() {
  begin_ = end_ = 0;
  message_end_ = false;
  device_locked_ = false;
  try {
    transport_->Open(Clock::now() + options_.timeout);
  } catch (const TransportFailure& f) {
    Fail(f.what);
  }
  stale_errors_ = true;
  // A hold survives the link: over VXI-11 the new link takes the device's
  // lock again.
  if (transport_->OffersDeviceLock() && InstrumentLocks::Global().Holds(key_, this)) {
    Guard([&] { transport_->LockDevice(LockWait(), Clock::now() + options_.timeout); });
    device_locked_ = true;
  }
}

std::unique_lock<TimedMutex> InstrumentSession::Enter() {
  const Clock::time_point deadline = Clock::now() + LockWait();
  for (;;) {
    Clock::duration held{};
    // All rounds share one deadline: with a lock wait of 2000 ms, a first wait of 1500 ms leaves
    // at most 500 ms for the next. The clamp to zero still lets WaitFree test once after the
    // deadline has passed.
    const auto left = std::max(std::chrono::milliseconds(0), Ms(deadline - Clock::now()));
    if (!InstrumentLocks::Global().WaitFree(key_, this, left, &held)) {
      throw "Instrument " + Name() + " is locked by another session, which has held it for " +
          Seconds(Ms(held)) + " (waited " + Seconds(LockWait()) + ")";
    }
    // Declared inside the loop, so that when the check below finds a new holder the mutex is
    // released before waiting again; the holder needs it for its own exchanges.
    std::unique_lock<TimedMutex> lock(*instrument_lock_, std::defer_lock);
    // Each round allows the full timeout here, separately from the lock deadline, since this waits
    // for another session's running exchange and not for its hold.
    if (!lock.try_lock_for(options_.timeout)) {
      throw "Instrument " + Name() + " is busy: another session held it for more than " +
          Seconds(options_.timeout);
    }
    // A hold is taken under the exchange mutex (Lock), so it cannot have
    // begun between the wait and here unless it is visible now.
    if (InstrumentLocks::Global().WaitFree(key_, this, std::chrono::milliseconds(0), &held)) {
      return lock;
    }
  }
}

void InstrumentSession::Exchange(const std::function<void()>& fn, bool keep_unread) {
  Run(fn, keep_unread, false);
}

void InstrumentSession::LockedExchange(const std::function<void()>& fn) { Run(fn, false, true); }

void InstrumentSession::Run(const std::function<void()>& fn, bool keep_unread, bool atomic) {
  std::unique_lock<TimedMutex> lock = Enter();
  // An earlier exchange may have thrown with commands still queued; without this they would be
  // sent ahead of the new ones.
  pending_.clear();
  if (!transport_->IsOpen()) Connect();
  if (!keep_unread) {
    // Whatever arrived unasked (a reply after an error, noise) is no answer
    // to what comes next.
    begin_ = end_ = 0;
    message_end_ = false;
    transport_->DropStale();
    // DropStale can leave the transport closed, for instance when the other end has gone, so the
    // state is tested a second time before `fn` relies on the link.
    if (!transport_->IsOpen()) Connect();
  }
  // This lock lasts for one exchange and leaves device_locked_ false, as that flag stands for the
  // lock that goes with a hold. When it is already set, locking here would lead to an unlock below
  // that ends the hold's lock early.
  const bool lock_device = atomic && transport_->OffersDeviceLock() && !device_locked_;
  if (!lock_device) {
    fn();
    return;
  }
  Guard([&] { transport_->LockDevice(LockWait(), Clock::now() + options_.timeout); });
  // What the error queue holds now was left by whoever used the device
  // before (another program's link): not this exchange's to report.
  stale_errors_ = true;
  try {
    fn();
  } catch (...) {
    if (transport_->IsOpen()) {
      try {
        transport_->UnlockDevice(Clock::now() + options_.timeout);
      } catch (const TransportFailure&) {
        transport_->Close();  // the link's end frees the device
      }
    }
    // The error from `fn` is what the caller sees; a failed unlock on this path only closes the
    // link. After a successful `fn`, by contrast, a failed unlock is thrown.
    throw;
  }
  Guard([&] { transport_->UnlockDevice(Clock::now() + options_.timeout); });
}

void InstrumentSession::Queue(const std::string& command) {
  if (options_.endpoint.bus_address >= 0) {
    // A gateway address goes before each command, not once per exchange. With bus address 5,
    // "*IDN?" is queued as "++addr 5\n*IDN?" plus the write termination. A negative address means
    // no gateway.
    pending_ += "++addr " + std::to_string(options_.endpoint.bus_address) + "\n";
  }
  pending_ += command;
  pending_ += options_.write_termination;
}

void InstrumentSession::Flush() { Send(false); }

void InstrumentSession::Send(bool read_follows) {
  if (pending_.empty()) return;
  const IoResult r = transport_->Write(pending_, Clock::now() + options_.timeout, read_follows);
  sent_ = Excerpt(Trim(pending_));
  // Cleared before the result is looked at, so a failed write is not repeated later; sent_ keeps
  // an excerpt for the message, also for a send failure that shows up only in ReadMore.
  pending_.clear();
  if (r.status != IoResult::kOk) SendFailed(r);
}

void InstrumentSession::SendFailed(const IoResult& r) {
  if (r.status == IoResult::kTimeout) {
    Fail("timed out after " + Seconds(options_.timeout) + " sending " + sent_);
  }
  Fail("cannot send " + sent_ + ": " + r.why);
}

void InstrumentSession::Reserve(size_t want) {
  if (begin_ > 0) {
    // The ranges may overlap, hence memmove. Offsets into buf_ and views of it taken before this
    // call no longer hold afterwards; callers have to compute them again.
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() < want) buf_.resize(want);
}

std::string InstrumentSession::ReadLine(const std::string& command,
                                        std::chrono::milliseconds within) {
  Send(true);
  const std::chrono::milliseconds timeout = within.count() > 0 ? within : options_.timeout;
  const Clock::time_point deadline = Clock::now() + timeout;
  const char term = options_.read_termination;
  transport_->SetTermination(term, true);
  size_t scan = begin_;
  for (;;) {
    const void* hit = std::memchr(buf_.data() + scan, term, end_ - scan);
    // A message the device ended is a whole line even without the termination.
    const bool ended = hit == nullptr && message_end_ && end_ > begin_;
    if (hit != nullptr || ended) {
      const size_t stop =
          ended ? end_ : static_cast<size_t>(static_cast<const char*>(hit) - buf_.data());
      // The termination does not count, so a line of exactly max_reply_bytes passes. The same test
      // further down stops a reply that grows past the limit without any termination.
      if (stop - begin_ > options_.max_reply_bytes) {
        Fail("the reply to \"" + command + "\" is longer than the limit of " +
             std::to_string(options_.max_reply_bytes) + " bytes");
      }
      std::string line(buf_.data() + begin_, stop - begin_);
      begin_ = ended ? stop : stop + 1;
      if (begin_ == end_) message_end_ = false;
      return line;
    }
    if (end_ - begin_ > options_.max_reply_bytes) {
      Fail("the reply to \"" + command + "\" is longer than the limit of " +
           std::to_string(options_.max_reply_bytes) + " bytes");
    }
    // Bytes already searched are not searched again. With begin_ 10 and end_ 14 the offset is 4;
    // Reserve moves the bytes to 0..4, and the next search starts at 4, where new input lands.
    scan = end_ - begin_;  // offset from begin; begin may move
    Reserve(end_ - begin_ + kReadChunk);
    scan += begin_;
    const size_t had = end_ - begin_;
    ReadMore(deadline, command, had > 0 ? " (" + std::to_string(had) + " bytes arrived)" : "",
             timeout);
  }
}

std::string InstrumentSession::ReadBlock(const std::string& command,
                                         std::chrono::milliseconds within) {
  Send(true);
  const std::chrono::milliseconds timeout = within.count() > 0 ? within : options_.timeout;
  const Clock::time_point deadline = Clock::now() + timeout;
  // False here, where ReadLine passes true: a binary payload may contain the termination
  // character, so the declared length decides where the block ends.
  transport_->SetTermination(options_.read_termination, false);
  BlockHeader header;
  bool have_header = false;
  size_t need = 0;
  for (;;) {
    // Built anew each round, because Reserve may move or reallocate the buffer under an older
    // view.
    const std::string_view unread(buf_.data() + begin_, end_ - begin_);
    if (!have_header) {
      try {
        have_header = ReadBlockHeader(unread, options_.max_reply_bytes, &header);
      } catch (const std::string& why) {
        Fail("the reply to \"" + command + "\": " + why);
      }
      // The extra 1 is the termination. For "#15hello\n" the header takes 3 bytes and the payload
      // 5, so need is 9; if the device ends its message after 8 bytes, ended_whole accepts that as
      // well.
      if (have_header) need = header.header_size + header.length + 1;
    }
    // The device may end its message right after the block, without the
    // termination.
    const bool ended_whole = have_header && message_end_ && unread.size() == need - 1;
    if (have_header && (unread.size() >= need || ended_whole)) {
      // A different byte here means the declared length and the data disagree, so the start of the
      // next reply is unknown; Fail closes the link rather than guess.
      if (!ended_whole && unread[need - 1] != options_.read_termination) {
        Fail("the reply to \"" + command +
             "\": data after the binary block: " + Excerpt(unread.substr(need - 1)));
      }
      std::string payload(unread.substr(header.header_size, header.length));
      begin_ += ended_whole ? need - 1 : need;
      if (begin_ == end_) message_end_ = false;
      return payload;
    }
    // Once the length is known, room for the whole block is made at once, so a large block does
    // not grow the buffer chunk by chunk. The second value guarantees free space for the next
    // read.
    Reserve(std::max(have_header ? need : size_t{0}, unread.size() + kReadChunk));
    const size_t had = end_ - begin_;
    if (!have_header) {
      ReadMore(deadline, command, had > 0 ? " (" + std::to_string(had) + " bytes arrived)" : "",
               timeout);
    } else {
      ReadMore(deadline, command,
               " (the binary block declares " + std::to_string(header.length) + " bytes; " +
                   std::to_string(had - header.header_size) + " arrived)",
               timeout);
    }
  }
}

void InstrumentSession::ReadMore(Clock::time_point deadline, const std::string& command,
                                 const std::string& progress, std::chrono::milliseconds timeout) {
  // Callers run Reserve first, which leaves at least kReadChunk bytes free after end_.
  const IoResult r = transport_->Read(buf_.data() + end_, buf_.size() - end_, deadline);
  // A write announced with read_follows can report its failure only at the read; it is then
  // described as a sending error, not as a missing reply.
  if (r.sending) SendFailed(r);
  switch (r.status) {
    case IoResult::kOk:
      end_ += r.bytes;
      // Replaced on each read, not accumulated: the flag speaks only of the bytes that now stand
      // at end_.
      message_end_ = r.end;
      return;
    case IoResult::kTimeout:
      Fail("timed out after " + Seconds(timeout) + " waiting for the reply to \"" + command + "\"" +
           progress);
    case IoResult::kClosed:
      Fail("closed the connection before the reply to \"" + command + "\" was complete" + progress);
    case IoResult::kLost:
      Fail("lost the connection (" + r.why + ") before the reply to \"" + command +
           "\" was complete" + progress);
    case IoResult::kRefused:
      Fail(r.why + " while reading the reply to \"" + command + "\"" + progress);
  }
}

namespace {

// Whether `entry` is "<code>,<text>" (or a bare code); `*zero` tells the
// code 0 that ends the queue.
bool ReadErrorEntry(std::string_view entry, bool* zero) {
  // For "-113,\"Undefined header\"" the digits run from 1 to 4 and a comma follows, so it is an
  // entry with *zero false. "+0,\"No error\"" and a bare "0" set *zero. "12abc" or an empty reply
  // is refused and leaves *zero untouched.
  size_t k = 0;
  if (k < entry.size() && (entry[k] == '+' || entry[k] == '-')) ++k;
  const size_t digits = k;
  while (k < entry.size() && entry[k] >= '0' && entry[k] <= '9') ++k;
  if (k == digits || (k < entry.size() && entry[k] != ',')) return false;
  *zero = true;
  for (size_t d = digits; d < k; ++d) *zero = *zero && entry[d] == '0';
  return true;
}

}  // namespace

void InstrumentSession::CheckErrors(const std::string& method) {
  std::vector<std::string> entries;
  size_t asked = 0;
  for (; asked < options_.max_error_entries; ++asked) {
    Queue(options_.error_query);
    const std::string reply = ReadLine(options_.error_query);
    const std::string_view entry = Trim(reply);
    bool zero = false;
    if (!ReadErrorEntry(entry, &zero)) {
      // An answer of another form suggests that replies and queries are out of step, so the link
      // is closed instead of asking on.
      Fail("the error query \"" + options_.error_query + "\" answered " + Excerpt(entry) +
           ", which is no error entry");
    }
    if (zero) break;
    entries.emplace_back(entry);
  }
  stale_errors_ = false;
  // True only when the loop ran out without meeting a code 0, which leaves it by break before the
  // count reaches the limit.
  if (asked == options_.max_error_entries) {
    entries.push_back("(further errors of " + options_.resource + " not read)");
  }
  if (entries.empty()) return;
  // Each line names where it comes from: a component may see several.
  const std::string source = "Instrument " + options_.resource + ", method " + method + ": ";
  std::string joined;
  for (const std::string& e : entries) halvo::wire::AppendDetail(joined, source + e);
  // Thrown directly and not through Fail: the replies were well formed, so the connection stays
  // open for the next exchange.
  throw joined;
}

void InstrumentSession::DiscardStaleErrors() {
  // Costs no traffic unless Connect or a per-exchange device lock has set the flag. If a query
  // below throws, the flag stays set and the next call tries again.
  if (!stale_errors_) return;
  std::string discarded;
  for (size_t asked = 0; asked < options_.max_error_entries; ++asked) {
    Queue(options_.error_query);
    const std::string reply = ReadLine(options_.error_query);
    const std::string_view entry = Trim(reply);
    bool zero = false;
    if (!ReadErrorEntry(entry, &zero)) {
      Fail("the error query \"" + options_.error_query + "\" answered " + Excerpt(entry) +
           ", which is no error entry");
    }
    if (zero) break;
    discarded += (discarded.empty() ? "" : "; ") + std::string(entry);
  }
  stale_errors_ = false;
  if (!discarded.empty() && CurrentLogLevel() >= LogLevel::kDebug) {
    LogLine(LogLevel::kDebug, "Instrument " + Name() +
                                  ": emptied the error queue on connecting, discarding " +
                                  discarded);
  }
}

uint8_t InstrumentSession::ReadStatusByte() {
  if (transport_->OffersDeviceOps()) {
    // The transport's own status read does not pass through pending_, so commands queued earlier
    // have to be sent first to take effect before it.
    Flush();
    return Guard([&] { return transport_->ReadStatusByte(Clock::now() + options_.timeout); });
  }
  Queue("*STB?");
  const std::string reply = ReadLine("*STB?");
  const std::string_view text = Trim(reply);
  // NR1, as IEEE 488.2 answers it: digits, perhaps after a "+".
  const std::string_view digits = text.substr(!text.empty() && text[0] == '+' ? 1 : 0);
  int value = 0;
  // Three digits at most keep value from overflowing. "+64" gives 64; "300" is all digits but is
  // refused by the test against 255.
  bool number = !digits.empty() && digits.size() <= 3;
  for (char c : digits) {
    number = number && c >= '0' && c <= '9';
    value = value * 10 + (c - '0');
  }
  if (!number || value > 255) {
    throw "Instrument " + Name() + ": the status byte query \"*STB?\" answered " + Excerpt(text) +
        ", which is no number from 0 to 255";
  }
  return static_cast<uint8_t>(value);
}

void InstrumentSession::Device(DeviceOp op) {
  if (transport_->OffersDeviceOps()) {
    // Sends queued commands first, so that a trigger acts on the settings queued before it.
    Flush();
    Guard([&] { transport_->Device(op, Clock::now() + options_.timeout); });
    return;
  }
  const bool gateway = options_.endpoint.bus_address >= 0;
  switch (op) {
    case DeviceOp::kTrigger:
      Queue(gateway ? "++trg" : "*TRG");
      Flush();
      return;
    case DeviceOp::kClear:
      if (gateway) {
        Queue("++clr");
        Flush();
      } else {
        // No clear on the wire: what the instrument still sends is dropped
        // with the connection.
        pending_.clear();
        transport_->Close();
        Connect();
      }
      return;
    case DeviceOp::kLocal:
      if (gateway) {
        Queue("++loc");
        Flush();
      }
      return;
    case DeviceOp::kRemote:
      return;  // the next command makes the instrument remote
  }
}

void InstrumentSession::WaitForServiceRequest(std::chrono::milliseconds within) {
  const Clock::time_point deadline = Clock::now() + within;
  // A request raised before the wait began counts.
  if (ReadStatusByte() & kRequestService) return;
  if (transport_->OffersServiceRequests()) {
    if (Guard([&] { return transport_->WaitServiceRequest(deadline); })) return;
  } else {
    while (Clock::now() < deadline) {
      // The last sleep is cut to the time left: for 25 ms the sleeps are about 10, 10 and 5 ms,
      // less what the queries take. Each status read has the session's own timeout, so the total
      // can run past `within`.
      std::this_thread::sleep_for(std::min(kSrqPoll, Ms(deadline - Clock::now())));
      if (ReadStatusByte() & kRequestService) return;
    }
  }
  throw "Instrument " + Name() + ": no service request within " + Seconds(within);
}

void InstrumentSession::WaitForOperationComplete(std::chrono::milliseconds within) {
  Queue("*OPC?");
  // The reply comes only when the instrument has finished its pending operations, so `within`
  // limits the operation itself. Zero makes ReadLine use the session's timeout.
  const std::string reply = ReadLine("*OPC?", within);
  if (Trim(reply) != "1") {
    // The real "1" may still be on its way and would be taken for the next command's reply, so the
    // link is closed.
    Drop("\"*OPC?\" answered something else than 1");
    throw "Instrument " + Name() + ": \"*OPC?\" answered " + Excerpt(Trim(reply)) + " instead of 1";
  }
}

void InstrumentSession::Lock(std::chrono::milliseconds lease) {
  Clock::duration held{};
  if (!InstrumentLocks::Global().Acquire(key_, this, lease, LockWait(), &held)) {
    throw "Instrument " + Name() + " is locked by another session, which has held it for " +
        Seconds(Ms(held)) + " (waited " + Seconds(LockWait()) + ")";
  }
  // With device_locked_ set this was a renewal: Acquire has moved the lease, and the device needs
  // nothing more.
  if (!transport_->OffersDeviceLock() || device_locked_) return;
  try {
    // The hold is already in the table, so Enter lets this session through while others wait. If
    // Run has to reconnect, Connect sees the hold and locks the device itself.
    Exchange([&] {
      if (device_locked_) return;  // Connect took it again
      Guard([&] { transport_->LockDevice(LockWait(), Clock::now() + options_.timeout); });
      device_locked_ = true;
    });
  } catch (...) {
    // Without the device's lock the hold is given up as well, so a failed Lock does not leave
    // other sessions waiting.
    InstrumentLocks::Global().Release(key_, this);
    throw;
  }
}

void InstrumentSession::Unlock() {
  if (device_locked_) {
    try {
      Exchange([&] {
        if (!device_locked_) return;
        // Cleared before the call, so a failed unlock does not leave the session believing it has
        // the device's lock.
        device_locked_ = false;
        Guard([&] { transport_->UnlockDevice(Clock::now() + options_.timeout); });
      });
    } catch (...) {
      // The hold ends even when the device cannot be reached; otherwise other sessions would wait
      // on a session that meant to let go.
      InstrumentLocks::Global().Release(key_, this);
      throw;
    }
  }
  InstrumentLocks::Global().Release(key_, this);
}

bool InstrumentSession::Holds() const { return InstrumentLocks::Global().Holds(key_, this); }

}  // namespace driver
}  // namespace halvod

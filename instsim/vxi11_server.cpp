/*
 * Serves instruments over the VXI-11 core and abort channels. A CoreSession handles one core
 * connection: it decodes each record, runs the procedure on one of its links, and finishes the
 * call at once or later from a timer. Written bytes become command lines, and their replies wait
 * on the link until a read collects them. All sessions share one State, whose mutex guards device
 * locks, the link registry and service request settings, while buffers belong to the session's
 * strand. An abort comes in on another connection and just sets a flag that waiting calls poll.
 */
#include "instsim/vxi11_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "instsim/rpc_stream.h"
#include "instsim/scpi.h"
#include "vxi11/messages.h"

namespace instsim {
namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a read or lock wait looks for an abort or a freed lock.
constexpr milliseconds kPollInterval{5};
// A call record larger than this closes the connection: room for a write
// of the announced maximum receive size and its header.
constexpr size_t kMaxRecord = size_t{8} << 20;
// A message may carry definite-length blocks of this many bytes on top of
// its text, as on the socket transport.
constexpr size_t kMaxBlockBytes = size_t{256} << 20;
// Unread replies a link keeps; beyond that the oldest are dropped.
constexpr size_t kMaxPendingReplies = 64;
// How long connecting to a client's interrupt server may take.
constexpr milliseconds kInterruptConnectTimeout{2000};

// An instrument as all connections share it. A link that goes away has to clear lock_holder if it
// is the holder, or the device stays locked for everyone else.
struct Served {
  std::string name;
  std::shared_ptr<Instrument> instrument;
  int32_t lock_holder = 0;  // a link id, 0: none; under State::mutex
};

class CoreSession;

// One client's open link to a device. The session owns its links, so the pointer back is weak; a
// strong one would form a cycle and keep both alive.
struct Link {
  int32_t lid = 0;
  std::shared_ptr<Served> device;
  std::weak_ptr<CoreSession> session;
  // Atomic because the abort connection sets it without the mutex while the session reads it.
  std::atomic<bool> aborted{false};
  // Under State::mutex:
  bool srq_enabled = false;
  // Chosen by the client and sent back unchanged with each service request.
  std::string srq_handle;
  // On the session's strand only:
  struct Pending {
    std::string bytes;
    // A read does not deliver the reply before this time; this is how the instrument's reply delay
    // takes effect.
    Clock::time_point ready;
    bool close = false;  // the instrument closes after this reply
  };
  std::string input;
  std::deque<Pending> output;
  size_t offset = 0;  // bytes of output.front() already read
  // Ready time of the newest reply queued, from which the delay of the next one counts.
  Clock::time_point last_ready{};
};

}  // namespace

struct Vxi11Service::State {
  Vxi11Settings settings;
  // Sessions search this map without the mutex, so instruments have to be added before connections
  // are served.
  std::map<std::string, std::shared_ptr<Served>> devices;  // by upper-case name
  uint16_t abort_port = 0;
  std::mutex mutex;
  // Weak, since the sessions own the links. Entries are removed when a link is destroyed or its
  // session ends.
  std::map<int32_t, std::weak_ptr<Link>> links;  // every link of every connection
  int32_t next_lid = 1;

  void RaiseServiceRequest(const std::shared_ptr<Served>& device);
};

namespace {

using State = Vxi11Service::State;
using namespace vxi11;

// Removes any run of CR and LF at the end: "VOLT?\r\n" becomes "VOLT?". Line ends inside the text
// stay.
std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

class CoreSession : public RpcStream {
 public:
  // The parameter `socket` hides the member function of that name and has been moved from by the
  // time the timer is built, hence `this->socket()`.
  CoreSession(tcp::socket socket, std::shared_ptr<State> state, std::shared_ptr<void> keep)
      : RpcStream(std::move(socket), kMaxRecord, std::move(keep)),
        state_(std::move(state)),
        timer_(this->socket().get_executor()) {}

  // Covers clients that disconnect without destroying their links: locks are released and registry
  // entries removed here.
  ~CoreSession() override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (auto& [lid, link] : links_) {
      if (link->device->lock_holder == lid) link->device->lock_holder = 0;
      state_->links.erase(lid);
    }
  }

  asio::any_io_executor executor() { return socket().get_executor(); }

  // Calls device_intr_srq on the client's interrupt server, if it gave one.
  void SendServiceRequest(const std::string& handle) {
    // Without an open interrupt channel the request is dropped, not kept for a later one.
    if (!interrupt_ || !interrupt_->is_open()) return;
    CallHeader call;
    call.xid = ++interrupt_xid_;
    call.program = kInterruptProgram;
    call.version = kVxi11Version;
    call.procedure = kDeviceIntrSrq;
    // Requests raised while a write is in progress collect here and go out together in the next
    // write.
    interrupt_queue_ += FrameRecord(EncodeCall(call, DeviceSrqParms{handle}));
    WriteInterrupts();
  }

 protected:
  void OnRecord(std::string record) override {
    std::optional<RoutedCall> call = CheckCall(record, kCoreProgram, kVxi11Version);
    if (!call) return Finish(std::string());
    if (call->refusal) return Finish(*call->refusal);
    const uint32_t xid = call->header.xid;
    XdrReader args(call->args);
    switch (call->header.procedure) {
      // Procedure 0 is the customary RPC null call: no arguments, an empty result.
      case 0:
        return Finish(AcceptedReply(xid, Void{}));
      case kCreateLink:
        return Decoded<CreateLinkParms>(xid, args, [&](auto& p) { CreateLink(xid, p); });
      case kDeviceWrite:
        return Decoded<DeviceWriteParms>(xid, args, [&](auto& p) { Write(xid, p); });
      case kDeviceRead:
        return Decoded<DeviceReadParms>(xid, args, [&](auto& p) { Read(xid, p); });
      case kDeviceReadStb:
      case kDeviceTrigger:
      case kDeviceClear:
      case kDeviceRemote:
      case kDeviceLocal: {
        const uint32_t procedure = call->header.procedure;
        return Decoded<DeviceGenericParms>(xid, args, [&](auto& p) { Generic(xid, procedure, p); });
      }
      case kDeviceLock:
        return Decoded<DeviceLockParms>(xid, args, [&](auto& p) { Lock(xid, p); });
      case kDeviceUnlock:
        return Decoded<DeviceLinkParms>(xid, args, [&](auto& p) { Unlock(xid, p); });
      case kDeviceEnableSrq:
        return Decoded<DeviceEnableSrqParms>(xid, args, [&](auto& p) { EnableSrq(xid, p); });
      case kDeviceDocmd:
        // Device-specific commands are not offered, but an unknown link is still reported as such.
        return Decoded<DeviceDocmdParms>(xid, args, [&](auto& p) {
          Finish(AcceptedReply(xid,
                               DeviceDocmdResp{FindLink(p.lid) ? kErrNotSupported : kErrInvalidLink,
                                               std::string()}));
        });
      case kDestroyLink:
        return Decoded<DeviceLinkParms>(xid, args, [&](auto& p) { DestroyLink(xid, p); });
      case kCreateIntrChan:
        return Decoded<DeviceRemoteFunc>(xid, args, [&](auto& p) { CreateIntrChan(xid, p); });
      case kDestroyIntrChan:
        return Decoded<Void>(xid, args, [&](auto&) { DestroyIntrChan(xid); });
      default:
        return Finish(RefusedReply(xid, AcceptStat::kProcUnavail));
    }
  }

  // The interrupt channel and a wait in progress end with the core channel,
  // so nothing keeps the session (and the locks of its links) alive.
  void OnClosed() override {
    timer_.cancel();
    if (interrupt_) {
      asio::error_code ignored;
      interrupt_->close(ignored);
      interrupt_.reset();
    }
  }

 private:
  // Handlers of asynchronous operations capture this pointer, so the session outlives whatever it
  // has pending.
  std::shared_ptr<CoreSession> self() {
    return std::static_pointer_cast<CoreSession>(shared_from_this());
  }

  // The decoded parameters live in this call's frame. A procedure that may wait has to copy what
  // it needs later, as Write does with the data and Read with all its parameters.
  template <class Parms, class Then>
  void Decoded(uint32_t xid, XdrReader& args, Then then) {
    Parms parms;
    if (!DecodeBody(args, &parms)) return Finish(RefusedReply(xid, AcceptStat::kGarbageArgs));
    then(parms);
  }

  template <class Results>
  void Reply(uint32_t xid, const Results& results) {
    Finish(AcceptedReply(xid, results));
  }

  // Looks in this connection's links, so an id that belongs to another connection counts as
  // invalid.
  std::shared_ptr<Link> FindLink(int32_t lid) {
    auto it = links_.find(lid);
    return it == links_.end() ? nullptr : it->second;
  }

  // Calls `then(error)` once the device's lock lets `link` through (with
  // `acquire`, once the link holds it): at once, or after waiting up to
  // `timeout_ms` when `wait`. Error 11 when it stays held, 23 on abort.
  void AwaitLock(std::shared_ptr<Link> link, bool acquire, bool wait, uint32_t timeout_ms,
                 std::function<void(int32_t)> then) {
    // Forgets an abort that arrived between calls, so it does not end this one.
    link->aborted = false;
    // Without `wait` the deadline is now: the lock is tested once and a held one fails
    // immediately.
    const Clock::time_point deadline = Clock::now() + milliseconds(wait ? timeout_ms : 0);
    PollLock(std::move(link), acquire, deadline, std::move(then));
  }

  void PollLock(std::shared_ptr<Link> link, bool acquire, Clock::time_point deadline,
                std::function<void(int32_t)> then) {
    bool through = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      int32_t& holder = link->device->lock_holder;
      // Test and take happen under one lock of the mutex, so two links cannot both find the device
      // free. A link that already holds the lock passes again.
      if (acquire && holder == 0) holder = link->lid;
      through = holder == 0 || holder == link->lid;
    }
    // Called after the mutex is released: the continuation may take it again, as Forget does, and
    // std::mutex is not recursive. A lock that is free wins over an abort or an expired deadline.
    if (through) return then(kErrNone);
    if (link->aborted) return then(kErrAbort);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return then(kErrLocked);
    // The last wait is shortened to the deadline: a 12 ms timeout tests at about 0, 5, 10 and 12
    // ms.
    timer_.expires_after(std::min<Clock::duration>(kPollInterval, deadline - now));
    timer_.async_wait([self = self(), link, acquire, deadline, then](asio::error_code) {
      self->PollLock(link, acquire, deadline, then);
    });
  }

  void CreateLink(uint32_t xid, const CreateLinkParms& p) {
    CreateLinkResp resp;
    // Device names match without regard to case, since the map's keys are upper case.
    auto found = state_->devices.find(ToUpper(p.device));
    if (found == state_->devices.end()) {
      resp.error = kErrNotAccessible;
      return Reply(xid, resp);
    }
    auto link = std::make_shared<Link>();
    link->device = found->second;
    link->session = self();
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      // The limit counts the links of all connections. Checking and registering under one lock
      // keeps sessions that create links at the same time from exceeding it.
      if (state_->links.size() < state_->settings.max_links) {
        link->lid = state_->next_lid;
        // Wraps to 1, which avoids signed overflow and skips 0, the value that means no link.
        state_->next_lid = state_->next_lid == INT32_MAX ? 1 : state_->next_lid + 1;
        state_->links[link->lid] = link;
      }
    }
    // An id still 0 means the limit was reached and nothing was registered.
    if (link->lid == 0) {
      resp.error = kErrNoResources;
      return Reply(xid, resp);
    }
    // Registered before the lock is awaited, because the lock is held under the link's id. If the
    // wait fails, the link is removed again and the client gets an id of 0.
    links_[link->lid] = link;
    resp.lid = link->lid;
    resp.abort_port = state_->abort_port;
    resp.max_recv_size = state_->settings.max_recv_size;
    if (!p.lock_device) return Reply(xid, resp);
    AwaitLock(link, true, true, p.lock_timeout,
              [this, self = self(), xid, resp, link](int32_t error) {
                if (error == kErrNone) return Reply(xid, resp);
                Forget(link->lid);
                Reply(xid, CreateLinkResp{error, 0, 0, 0});
              });
  }

  void Forget(int32_t lid) {
    std::shared_ptr<Link> link = FindLink(lid);
    if (!link) return;
    {
      // The registry and the lock are shared and need the mutex; links_ below belongs to this
      // session alone.
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (link->device->lock_holder == lid) link->device->lock_holder = 0;
      state_->links.erase(lid);
    }
    links_.erase(lid);
  }

  void Write(uint32_t xid, const DeviceWriteParms& p) {
    std::shared_ptr<Link> link = FindLink(p.lid);
    if (!link) return Reply(xid, DeviceWriteResp{kErrInvalidLink, 0});
    // The wait for the lock may outlast `p`, so the data is copied into storage that the
    // continuation shares.
    auto data = std::make_shared<std::string>(p.data);
    const bool end = (p.flags & kFlagEnd) != 0;
    // Does not take the lock: writing requires that no other link holds it.
    AwaitLock(
        link, false, (p.flags & kFlagWaitLock) != 0, p.lock_timeout,
        [this, self = self(), xid, link, data, end](int32_t error) {
          if (error != kErrNone) return Reply(xid, DeviceWriteResp{error, 0});
          Reply(xid, DeviceWriteResp{Take(*link, *data, end), static_cast<uint32_t>(data->size())});
        });
  }

  // Cuts what was written into command lines and hands them over.
  int32_t Take(Link& link, std::string_view data, bool end) {
    // With termination "\n", the input "A?\nB?\nC" hands over "A?" and "B?" and keeps "C" until a
    // later write completes it or carries the end flag.
    const Instrument& instrument = *link.device->instrument;
    link.input.append(data.data(), data.size());
    const std::string& termination = instrument.read_termination;
    size_t start = 0;
    size_t block_bytes = 0;  // of blocks in the message not yet complete
    // With an empty termination, the end flag is the one thing that completes a message.
    while (!termination.empty()) {
      size_t at = std::string::npos;
      if (instrument.frame_blocks) {
        // The scan knows the lengths of blocks, so termination bytes inside a payload do not end
        // the message.
        const MessageScan scan = ScanMessage(link.input, termination, start);
        at = scan.end;
        block_bytes = scan.block_bytes;
      } else {
        at = link.input.find(termination, start);
      }
      if (at == std::string::npos) break;
      // The line is a view into link.input, so the buffer stays untouched until the loop is done
      // and is then trimmed once.
      HandleLine(link, std::string_view(link.input).substr(start, at - start));
      start = at + termination.size();
    }
    link.input.erase(0, start);
    // The end flag completes whatever is left, with or without a termination.
    if (end) {
      HandleLine(link, link.input);
      link.input.clear();
    }
    // Applies to a message still incomplete. Block bytes raise the allowance, up to
    // kMaxBlockBytes, so a large payload passes while endless text does not. On overflow the
    // partial message is discarded.
    if (link.input.size() > state_->settings.max_input + std::min(block_bytes, kMaxBlockBytes)) {
      link.input.clear();
      return kErrNoResources;
    }
    return kErrNone;
  }

  void HandleLine(Link& link, std::string_view line) {
    line = TrimLineEnd(line);
    // Blank lines do not reach the instrument, so an end flag right after a termination does
    // nothing.
    if (line.empty()) return;
    const Instrument& instrument = *link.device->instrument;
    // The mutex must not be held here: handling a line may raise a service request, and
    // RaiseServiceRequest locks it.
    Queue(link, instrument.handle(line));
  }

  // A reply waits on its link until a read takes it.
  void Queue(Link& link, Response response) {
    const Instrument& instrument = *link.device->instrument;
    if (!response.has_reply) return;
    Link::Pending pending;
    pending.bytes = std::move(response.bytes);
    // A reply that closes the connection goes out exactly as given, without a termination.
    if (!response.close) pending.bytes += instrument.write_termination;
    pending.close = response.close;
    // Delays follow one another: two replies queued together with 100 ms each are ready after 100
    // and 200 ms.
    pending.ready = std::max(Clock::now(), link.last_ready) + response.delay;
    link.last_ready = pending.ready;
    if (link.output.size() >= kMaxPendingReplies) {
      link.output.pop_front();
      // The offset counts into the front reply, which has just been dropped, perhaps half read.
      link.offset = 0;
    }
    link.output.push_back(std::move(pending));
  }

  void Read(uint32_t xid, const DeviceReadParms& p) {
    std::shared_ptr<Link> link = FindLink(p.lid);
    if (!link) return Reply(xid, DeviceReadResp{kErrInvalidLink, 0, std::string()});
    AwaitLock(link, false, (p.flags & kFlagWaitLock) != 0, p.lock_timeout,
              [this, self = self(), xid, link, p](int32_t error) {
                if (error != kErrNone) return Reply(xid, DeviceReadResp{error, 0, std::string()});
                const Instrument& instrument = *link->device->instrument;
                // An instrument may supply a reply of its own when it is read with nothing queued.
                if (link->output.empty() && instrument.empty_read) {
                  Queue(*link, instrument.empty_read());
                }
                // The I/O timeout starts once the lock lets the read through, so a call can take
                // the lock timeout and the I/O timeout together.
                PollRead(xid, p, link, Clock::now() + milliseconds(p.io_timeout));
              });
  }

  void PollRead(uint32_t xid, const DeviceReadParms& p, std::shared_ptr<Link> link,
                Clock::time_point deadline) {
    const Clock::time_point now = Clock::now();
    // Tested first, so a reply that is ready is delivered even when an abort or the deadline has
    // come too.
    if (!link->output.empty() && link->output.front().ready <= now) return Deliver(xid, p, *link);
    if (link->aborted) return Reply(xid, DeviceReadResp{kErrAbort, 0, std::string()});
    if (now >= deadline) return Reply(xid, DeviceReadResp{kErrIoTimeout, 0, std::string()});
    // Wakes at the deadline, the next abort check or the moment the reply is ready, whichever is
    // earliest.
    Clock::time_point wake = std::min(deadline, now + kPollInterval);
    if (!link->output.empty()) wake = std::min(wake, link->output.front().ready);
    timer_.expires_at(wake);
    timer_.async_wait([self = self(), xid, p, link, deadline](asio::error_code) {
      self->PollRead(xid, p, link, deadline);
    });
  }

  void Deliver(uint32_t xid, const DeviceReadParms& p, Link& link) {
    Link::Pending& front = link.output.front();
    const std::string_view rest = std::string_view(front.bytes).substr(link.offset);
    // With "1.25\n" queued and a request size of 3, the first read returns "1.2" with the request
    // count reason, and the second returns "5\n" with the end reason.
    size_t n = std::min<size_t>(rest.size(), p.request_size);
    DeviceReadResp resp;
    if ((p.flags & kFlagTermCharSet) != 0) {
      const size_t at = rest.find(p.term_char);
      // A termination character beyond the requested size does not count; the size limit ends the
      // read before it.
      if (at != std::string_view::npos && at < n) {
        n = at + 1;
        resp.reason |= kReasonTermChar;
      }
    }
    // Taking the last byte reports the end, even if the size limit is met as well. A termination
    // character that is also the last byte requested gives both of those reasons.
    if (n == rest.size()) {
      resp.reason |= kReasonEnd;
    } else if (n == p.request_size) {
      resp.reason |= kReasonRequestCount;
    }
    // Copied before pop_front, which destroys the string that `rest` points into.
    resp.data.assign(rest.substr(0, n));
    link.offset += n;
    bool close = false;
    if (link.offset == front.bytes.size()) {
      // The connection closes after the final byte of the reply, not after a partial read. The
      // flag is saved because the entry is removed next.
      close = front.close;
      link.output.pop_front();
      link.offset = 0;
    }
    if (close) return FinishAndClose(AcceptedReply(xid, resp));
    Reply(xid, resp);
  }

  void Generic(uint32_t xid, uint32_t procedure, const DeviceGenericParms& p) {
    std::shared_ptr<Link> link = FindLink(p.lid);
    if (!link) {
      // The status byte call has its own result layout, so its error has to be sent in that form.
      if (procedure == kDeviceReadStb) return Reply(xid, DeviceReadStbResp{kErrInvalidLink, 0});
      return Reply(xid, DeviceError{kErrInvalidLink});
    }
    AwaitLock(link, false, (p.flags & kFlagWaitLock) != 0, p.lock_timeout,
              [this, self = self(), xid, procedure, link](int32_t error) {
                if (procedure == kDeviceReadStb) {
                  DeviceReadStbResp resp{error, 0};
                  if (error == kErrNone) {
                    // A reply still waiting for its delay already counts as an available message.
                    const bool mav = !link->output.empty();
                    const Instrument& instrument = *link->device->instrument;
                    // Without a serial poll function the status byte holds just the message
                    // available bit, 0x10.
                    resp.stb = instrument.serial_poll ? instrument.serial_poll(mav)
                                                      : (mav ? uint8_t{0x10} : uint8_t{0});
                  }
                  return Reply(xid, resp);
                }
                if (error == kErrNone && procedure == kDeviceClear) {
                  // A device clear empties what the link has buffered both ways.
                  link->input.clear();
                  link->output.clear();
                  link->offset = 0;
                }
                // Trigger, remote and local change nothing the simulation keeps.
                Reply(xid, DeviceError{error});
              });
  }

  void Lock(uint32_t xid, const DeviceLockParms& p) {
    std::shared_ptr<Link> link = FindLink(p.lid);
    if (!link) return Reply(xid, DeviceError{kErrInvalidLink});
    AwaitLock(link, true, (p.flags & kFlagWaitLock) != 0, p.lock_timeout,
              [this, self = self(), xid](int32_t error) { Reply(xid, DeviceError{error}); });
  }

  void Unlock(uint32_t xid, const DeviceLinkParms& p) {
    std::shared_ptr<Link> link = FindLink(p.lid);
    if (!link) return Reply(xid, DeviceError{kErrInvalidLink});
    int32_t error = kErrNone;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      int32_t& holder = link->device->lock_holder;
      // Only the holder can release the lock; any other link, or a device that is not locked, gets
      // kErrNoLock. Links waiting for it notice at their next poll.
      if (holder == link->lid) {
        holder = 0;
      } else {
        error = kErrNoLock;
      }
    }
    Reply(xid, DeviceError{error});
  }

  void EnableSrq(uint32_t xid, const DeviceEnableSrqParms& p) {
    std::shared_ptr<Link> link = FindLink(p.lid);
    if (!link) return Reply(xid, DeviceError{kErrInvalidLink});
    {
      // RaiseServiceRequest reads both fields from whichever thread the instrument runs on, so
      // they change together under the mutex.
      std::lock_guard<std::mutex> lock(state_->mutex);
      link->srq_enabled = p.enable;
      link->srq_handle = p.handle;
    }
    Reply(xid, DeviceError{kErrNone});
  }

  void DestroyLink(uint32_t xid, const DeviceLinkParms& p) {
    // Checked here because Forget passes over an unknown id in silence.
    if (!FindLink(p.lid)) return Reply(xid, DeviceError{kErrInvalidLink});
    Forget(p.lid);
    Reply(xid, DeviceError{kErrNone});
  }

  void CreateIntrChan(uint32_t xid, const DeviceRemoteFunc& p) {
    // A connection has at most one interrupt channel; the client has to destroy it before creating
    // another.
    if (interrupt_) return Reply(xid, DeviceError{kErrChannelExists});
    if (p.family != kFamilyTcp) return Reply(xid, DeviceError{kErrNotSupported});
    asio::error_code ec;
    const tcp::endpoint peer = socket().remote_endpoint(ec);
    if (ec) return Reply(xid, DeviceError{kErrNoChannel});
    // The callback goes to the client's own host only, whatever address the
    // call names, so instsim cannot be made to connect elsewhere.
    const asio::ip::address address = peer.address();
    // An IPv4 client must name the address it is connected from. For other peers the comparison is
    // skipped and the peer's address is used.
    if (address.is_v4() && address.to_v4().to_uint() != p.host_addr) {
      return Reply(xid, DeviceError{kErrParameter});
    }
    interrupt_ = std::make_shared<tcp::socket>(executor());
    auto timer = std::make_shared<asio::steady_timer>(executor(), kInterruptConnectTimeout);
    auto socket = interrupt_;
    // Closing the socket makes the pending connect complete with an error, which then sends the
    // reply. Cancelling the timer runs this handler with an error code, and the socket stays open.
    timer->async_wait([socket](asio::error_code ec) {
      if (!ec) socket->close(ec);
    });
    socket->async_connect(tcp::endpoint(address, p.host_port),
                          [this, self = self(), xid, timer, socket](asio::error_code ec) {
                            timer->cancel();
                            // The channel may have been closed while connecting. Comparing with
                            // interrupt_ tells whether this socket is still the current one, so a
                            // different one is not reset by mistake.
                            if (ec || socket != interrupt_) {
                              if (socket == interrupt_) interrupt_.reset();
                              return Reply(xid, DeviceError{kErrNoChannel});
                            }
                            asio::error_code ignored;
                            socket->set_option(tcp::no_delay(true), ignored);
                            DiscardInterruptReplies(socket);
                            Reply(xid, DeviceError{kErrNone});
                          });
  }

  void DestroyIntrChan(uint32_t xid) {
    if (!interrupt_) return Reply(xid, DeviceError{kErrNoChannel});
    asio::error_code ignored;
    interrupt_->close(ignored);
    interrupt_.reset();
    // Requests queued for this channel must not go out on a later one. interrupt_sending_ is left
    // alone, since a write may still be using it.
    interrupt_queue_.clear();
    Reply(xid, DeviceError{kErrNone});
  }

  // The callback server's replies (if it sends any) are read and dropped.
  void DiscardInterruptReplies(std::shared_ptr<tcp::socket> socket) {
    // Shared with the handler so that the buffer lives as long as the read. Reading repeats until
    // the socket fails or is closed.
    auto buffer = std::make_shared<std::array<char, 512>>();
    socket->async_read_some(asio::buffer(*buffer),
                            [this, self = self(), socket, buffer](asio::error_code ec, size_t) {
                              if (ec) return;
                              DiscardInterruptReplies(socket);
                            });
  }

  void WriteInterrupts() {
    // One write at a time: overlapping writes could mix their records, and the buffer being sent
    // must not change.
    if (interrupt_writing_ || interrupt_queue_.empty() || !interrupt_) return;
    interrupt_writing_ = true;
    // After the swap the queue holds the text sent last time, hence the clear.
    interrupt_sending_.swap(interrupt_queue_);
    interrupt_queue_.clear();
    auto socket = interrupt_;
    asio::async_write(*socket, asio::buffer(interrupt_sending_),
                      [this, self = self(), socket](asio::error_code ec, size_t) {
                        // Reset before the error check, so that a channel created later can write
                        // again.
                        interrupt_writing_ = false;
                        if (ec) {
                          if (socket == interrupt_) interrupt_.reset();
                          return;
                        }
                        // Sends what was queued during this write; it stops when the queue is
                        // empty.
                        WriteInterrupts();
                      });
  }

  std::shared_ptr<State> state_;
  asio::steady_timer timer_;  // the one wait (read or lock) a call may be in
  std::map<int32_t, std::shared_ptr<Link>> links_;
  std::shared_ptr<tcp::socket> interrupt_;
  uint32_t interrupt_xid_ = 0;
  std::string interrupt_queue_;
  std::string interrupt_sending_;
  bool interrupt_writing_ = false;
};

// Serves the abort channel. It needs a connection of its own because the core connection is taken
// up by the very call to be aborted.
class AbortSession : public RpcStream {
 public:
  AbortSession(tcp::socket socket, std::shared_ptr<State> state, std::shared_ptr<void> keep)
      : RpcStream(std::move(socket), 4096, std::move(keep)), state_(std::move(state)) {}

 protected:
  void OnRecord(std::string record) override {
    std::optional<RoutedCall> call = CheckCall(record, kAbortProgram, kVxi11Version);
    if (!call) return Finish(std::string());
    if (call->refusal) return Finish(*call->refusal);
    const uint32_t xid = call->header.xid;
    XdrReader args(call->args);
    if (call->header.procedure == 0) return Finish(AcceptedReply(xid, Void{}));
    if (call->header.procedure != kDeviceAbort) {
      return Finish(RefusedReply(xid, AcceptStat::kProcUnavail));
    }
    DeviceLinkParms p;
    if (!DecodeBody(args, &p)) return Finish(RefusedReply(xid, AcceptStat::kGarbageArgs));
    std::shared_ptr<Link> link;
    {
      // The link belongs to a core session elsewhere, so it is looked up in the shared registry
      // and kept alive by a strong pointer while it is flagged.
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto it = state_->links.find(p.lid);
      if (it != state_->links.end()) link = it->second.lock();
    }
    // Sets a flag and replies without waiting. The call in progress sees it at its next poll,
    // about 5 ms later at most.
    if (link) link->aborted = true;
    Finish(AcceptedReply(xid, DeviceError{link ? kErrNone : kErrInvalidLink}));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace

void Vxi11Service::State::RaiseServiceRequest(const std::shared_ptr<Served>& device) {
  // Declared outside the locked block on purpose: dropping the last pointer to a session runs its
  // destructor, which locks the same mutex.
  std::vector<std::pair<std::shared_ptr<CoreSession>, std::string>> targets;
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [lid, weak] : links) {
      std::shared_ptr<Link> link = weak.lock();
      if (!link || link->device != device || !link->srq_enabled) continue;
      if (std::shared_ptr<CoreSession> session = link->session.lock()) {
        targets.emplace_back(std::move(session), link->srq_handle);
      }
    }
  }
  for (auto& [session, handle] : targets) {
    // Posted to the session's executor, because the interrupt channel's state belongs to its
    // strand and this may run on another thread.
    asio::post(session->executor(),
               [session = session, handle = handle] { session->SendServiceRequest(handle); });
  }
}

Vxi11Service::Vxi11Service(Vxi11Settings settings) : state_(std::make_shared<State>()) {
  state_->settings = settings;
}

Vxi11Service::~Vxi11Service() = default;

void Vxi11Service::AddInstrument(const std::string& name, std::shared_ptr<Instrument> instrument) {
  auto served = std::make_shared<Served>();
  served->name = name;
  served->instrument = instrument;
  if (instrument->watch_service_requests) {
    // Weak pointers, because the instrument may keep the callback: strong ones would tie State,
    // Served and the instrument into a cycle.
    std::weak_ptr<State> state = state_;
    std::weak_ptr<Served> weak = served;
    instrument->watch_service_requests([state, weak] {
      std::shared_ptr<State> s = state.lock();
      std::shared_ptr<Served> device = weak.lock();
      if (s && device) s->RaiseServiceRequest(device);
    });
  }
  // A second instrument whose name differs only in case replaces the first.
  state_->devices[ToUpper(name)] = std::move(served);
}

// Has to be set before clients create links, since each successful reply to create_link carries
// the port.
void Vxi11Service::set_abort_port(uint16_t port) { state_->abort_port = port; }

void Vxi11Service::ServeCore(tcp::socket socket, std::shared_ptr<void> keep) {
  // The session is not stored here; it must be owned by a shared_ptr before Start, because its
  // handlers use shared_from_this to stay alive.
  std::make_shared<CoreSession>(std::move(socket), state_, std::move(keep))->Start();
}

void Vxi11Service::ServeAbort(tcp::socket socket, std::shared_ptr<void> keep) {
  std::make_shared<AbortSession>(std::move(socket), state_, std::move(keep))->Start();
}

}  // namespace instsim

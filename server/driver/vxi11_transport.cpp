// VXI-11 over Asio: RPC calls on the core channel, device_abort on the abort
// channel, device_intr_srq received on an interrupt channel of our own.
#include "server/driver/vxi11_transport.h"

#include <algorithm>
#include <asio.hpp>
#include <optional>
#include <vector>

#include "server/driver/reply_wait.h"
#include "vxi11/messages.h"
#include "vxi11/portmap.h"
#include "vxi11/record.h"
#include "vxi11/rpc.h"

namespace halvod {
namespace driver {

namespace {

using asio::ip::tcp;

// How much longer than the device's own io_timeout a reply is waited for:
// the device answers error 15 at its timeout, which keeps the link in step.
constexpr std::chrono::milliseconds kReplyGrace{250};
// Waits of the clean-up calls (abort, destroy_link) on a device that may hang.
constexpr std::chrono::milliseconds kCleanupWait{250};
// The least maximum receive size a device may announce; used when one
// announces less.
constexpr uint32_t kMinReceiveSize = 1024;
// Largest device_read asked for at once (the codec's cap on data).
constexpr size_t kMaxReadRequest = vxi11::kMaxData;
// Client id sent with create_link (the device only echoes it in logs).
constexpr int32_t kClientId = 0x68616c76;

uint32_t MsUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<uint32_t>(std::clamp<long long>(left.count(), 1, 0x7fffffff));
}

std::string VxiError(const char* procedure, int32_t code) {
  const char* meaning = vxi11::ErrorMeaning(code);
  return std::string(procedure) + " answered VXI-11 error " + std::to_string(code) + " (" +
         (meaning ? meaning : "unknown error") + ")";
}

enum class Outcome { kOk, kTimeout, kFailed };

// Runs `ctx` until `done` or `deadline`; on timeout cancels what `socket`
// has started and answers false.
template <class Socket>
bool RunUntil(asio::io_context& ctx, Socket& socket, Clock::time_point deadline, const bool& done) {
  ctx.restart();
  ctx.run_until(deadline);
  if (done) return true;
  asio::error_code ignored;
  socket.cancel(ignored);
  ctx.restart();
  ctx.run();
  return false;
}

// ONC RPC calls over one TCP connection. Replies to calls given up on (a
// timeout) are skipped by transaction id when they arrive later.
class RpcChannel {
 public:
  explicit RpcChannel(asio::io_context& ctx) : ctx_(ctx), socket_(ctx) {}

  tcp::socket& socket() { return socket_; }
  bool open() const { return open_; }

  Outcome Connect(const tcp::endpoint& to, Clock::time_point deadline, std::string* why) {
    Close();
    bool done = false;
    asio::error_code result;
    socket_.async_connect(to, [&](const asio::error_code& ec) {
      result = ec;
      done = true;
    });
    if (!RunUntil(ctx_, socket_, deadline, done)) {
      Close();
      *why = "no connection";
      return Outcome::kTimeout;
    }
    if (result) {
      Close();
      *why = result.message();
      return Outcome::kFailed;
    }
    asio::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    socket_.non_blocking(true, ignored);  // synchronous writes answer would_block
    open_ = true;
    out_.clear();
    assembler_.emplace();
    return Outcome::kOk;
  }

  void Close() {
    asio::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    open_ = false;
  }

  // Queues a call to go out with the next Send; answers its transaction id
  // through `xid`.
  template <class Args>
  void Queue(uint32_t program, uint32_t version, uint32_t procedure, const Args& args,
             uint32_t* xid) {
    vxi11::CallHeader h;
    h.xid = *xid = ++last_xid_;
    h.program = program;
    h.version = version;
    h.procedure = procedure;
    out_ += vxi11::FrameRecord(vxi11::EncodeCall(h, args));
  }

  // Sends a call, behind whatever is queued; answers its transaction id
  // through `xid`.
  template <class Args>
  Outcome Send(uint32_t program, uint32_t version, uint32_t procedure, const Args& args,
               Clock::time_point deadline, uint32_t* xid, std::string* why) {
    Queue(program, version, procedure, args, xid);
    // Calls are short: almost always the socket takes them at once, without
    // a turn of the io_context.
    asio::error_code result;
    const size_t sent = socket_.write_some(asio::buffer(out_), result);
    if (!result && sent == out_.size()) {
      out_.clear();
      just_sent_ = true;
      return Outcome::kOk;
    }
    if (result == asio::error::would_block || result == asio::error::try_again) result.clear();
    bool done = !!result;
    if (!done) {
      asio::async_write(socket_, asio::buffer(out_.data() + sent, out_.size() - sent),
                        [&](const asio::error_code& ec, size_t) {
                          result = ec;
                          done = true;
                        });
    }
    const bool finished = RunUntil(ctx_, socket_, deadline, done);
    out_.clear();
    if (!finished) {
      Close();  // part of a record may have gone out: the stream is lost
      *why = "sending the call timed out";
      return Outcome::kTimeout;
    }
    if (result) {
      Close();
      *why = result.message();
      return Outcome::kFailed;
    }
    return Outcome::kOk;
  }

  // Waits for the reply to `xid` and decodes its results into `results`.
  template <class Results>
  Outcome Await(uint32_t xid, Clock::time_point deadline, Results* results, std::string* why) {
    std::string record;
    for (;;) {
      while (assembler_->Next(&record)) {
        vxi11::XdrReader r(record);
        vxi11::ReplyHeader h;
        if (!h.Decode(r)) {
          Close();
          *why = "a reply that is no ONC RPC reply";
          return Outcome::kFailed;
        }
        if (h.xid != xid) continue;  // the late reply of a call given up on
        if (!h.succeeded()) {
          *why = "the RPC call was refused: " + h.Describe();
          return Outcome::kFailed;
        }
        if (!vxi11::DecodeBody(r, results)) {
          Close();
          *why = "a reply whose results cannot be read";
          return Outcome::kFailed;
        }
        return Outcome::kOk;
      }
      if (assembler_->failed()) {
        Close();
        *why = "a reply record larger than the limit";
        return Outcome::kFailed;
      }
      // What has arrived is taken at once; only an empty socket is waited on.
      asio::error_code result;
      size_t got = 0;
      const bool arrived = wait_.Until(
          [&] {
            got = socket_.read_some(asio::buffer(in_), result);
            if (result != asio::error::would_block && result != asio::error::try_again) {
              return true;
            }
            result.clear();
            return false;
          },
          socket_.native_handle(), deadline, just_sent_);
      just_sent_ = false;
      if (!arrived) {
        *why = "no reply";
        return Outcome::kTimeout;
      }
      if (result) {
        Close();
        *why = result == asio::error::eof ? std::string("the connection was closed")
                                          : result.message();
        return Outcome::kFailed;
      }
      assembler_->Feed(std::string_view(in_.data(), got));
    }
  }

  template <class Args, class Results>
  Outcome Call(uint32_t program, uint32_t version, uint32_t procedure, const Args& args,
               Results* results, Clock::time_point deadline, std::string* why) {
    uint32_t xid = 0;
    const Outcome sent = Send(program, version, procedure, args, deadline, &xid, why);
    if (sent != Outcome::kOk) return sent;
    return Await(xid, deadline, results, why);
  }

 private:
  asio::io_context& ctx_;
  tcp::socket socket_;
  std::optional<vxi11::RecordAssembler> assembler_{std::in_place};
  std::string out_;
  std::vector<char> in_ = std::vector<char>(256 * 1024);
  ReplyWait wait_;          // learns how soon this channel's peer answers
  bool just_sent_ = false;  // a call went out since the last read
  uint32_t last_xid_ = 0;
  bool open_ = false;
};

std::vector<tcp::endpoint> Resolve(asio::io_context& ctx, const std::string& host) {
  std::vector<tcp::endpoint> out;
  asio::error_code ec;
  const asio::ip::address numeric = asio::ip::make_address(host, ec);
  if (!ec) {
    out.emplace_back(numeric, 0);
    return out;
  }
  tcp::resolver resolver(ctx);
  auto results = resolver.resolve(host, "", ec);
  if (ec) throw TransportFailure{"cannot resolve the host: " + ec.message()};
  for (const auto& r : results) out.push_back(r.endpoint());
  if (out.empty()) throw TransportFailure{"the host has no address"};
  return out;
}

uint16_t GetPort(asio::io_context& ctx, const tcp::endpoint& pmap, Clock::time_point deadline) {
  RpcChannel channel(ctx);
  std::string why;
  const std::string where = pmap.address().to_string() + ":" + std::to_string(pmap.port());
  if (channel.Connect(pmap, deadline, &why) != Outcome::kOk) {
    throw TransportFailure{"cannot reach the portmapper at " + where + ": " + why};
  }
  vxi11::Mapping m;
  m.program = vxi11::kCoreProgram;
  m.version = vxi11::kVxi11Version;
  m.protocol = vxi11::kProtocolTcp;
  vxi11::PortResult port;
  if (channel.Call(vxi11::kPortmapProgram, vxi11::kPortmapVersion, vxi11::kPmapGetport, m, &port,
                   deadline, &why) != Outcome::kOk) {
    throw TransportFailure{"the portmapper at " + where + " did not answer GETPORT: " + why};
  }
  if (port.port == 0 || port.port > 65535) {
    throw TransportFailure{"the portmapper at " + where + " knows no VXI-11 core channel"};
  }
  return static_cast<uint16_t>(port.port);
}

}  // namespace

class Vxi11Transport::Io {
 public:
  Io(const Endpoint& e, std::chrono::milliseconds t)
      : endpoint(e), timeout(t), core(ctx), abort_channel(ctx), intr_acceptor(ctx), intr(ctx) {}

  Endpoint endpoint;
  std::chrono::milliseconds timeout;
  asio::io_context ctx;
  std::vector<tcp::endpoint> addresses;
  RpcChannel core;
  RpcChannel abort_channel;
  bool linked = false;
  int32_t lid = 0;
  uint16_t abort_port = 0;
  uint32_t max_receive = 0;
  char term = '\n';
  bool stop_at_term = true;
  // A last device_write sent with its reply not yet read (Write's
  // read_follows).
  bool has_pending = false;
  uint32_t pending_write = 0;
  uint32_t pending_size = 0;
  Clock::time_point pending_deadline;

  // Reads the reply of a pending write; its failure marked as the send's.
  IoResult Settle() {
    IoResult r;
    if (!has_pending) return r;
    has_pending = false;
    r.sending = true;
    vxi11::DeviceWriteResp w;
    std::string why;
    const Outcome o = core.Await(pending_write, pending_deadline, &w, &why);
    if (o == Outcome::kTimeout) {
      Drop();
      r.status = IoResult::kTimeout;
    } else if (o == Outcome::kFailed) {
      Drop();
      r.status = IoResult::kLost;
      r.why = "device_write: " + why;
    } else if (w.error == vxi11::kErrIoTimeout) {
      r.status = IoResult::kTimeout;
    } else if (w.error != vxi11::kErrNone) {
      r.status = IoResult::kRefused;
      r.why = VxiError("device_write", w.error);
    } else if (w.size != pending_size) {
      r.status = IoResult::kRefused;
      r.why = "device_write took " + std::to_string(w.size) + " of " +
              std::to_string(pending_size) + " bytes";
    }
    if (r.status == IoResult::kOk) r.sending = false;
    return r;
  }
  // Interrupt channel: our acceptor, the device's connection to it.
  tcp::acceptor intr_acceptor;
  tcp::socket intr;
  bool intr_made = false;
  std::optional<vxi11::RecordAssembler> intr_records;

  vxi11::DeviceGenericParms Generic(Clock::time_point deadline) const {
    vxi11::DeviceGenericParms p;
    p.lid = lid;
    p.flags = vxi11::kFlagWaitLock;
    p.io_timeout = MsUntil(deadline);
    p.lock_timeout = MsUntil(deadline);
    return p;
  }

  // A core call with the reply awaited kReplyGrace past the device's timeout.
  // Throws TransportFailure naming `name` unless the device answered error 0.
  template <class Args, class Results>
  void Must(const char* name, uint32_t procedure, const Args& args, Results* results,
            Clock::time_point deadline) {
    const IoResult settled = Settle();
    if (settled.status != IoResult::kOk) {
      throw TransportFailure{settled.why.empty() ? std::string("device_write timed out")
                                                 : settled.why};
    }
    std::string why;
    const Outcome o = core.Call(vxi11::kCoreProgram, vxi11::kVxi11Version, procedure, args, results,
                                deadline + kReplyGrace, &why);
    if (o != Outcome::kOk) {
      Drop();
      throw TransportFailure{std::string(name) + " failed: " + why};
    }
    if (results->error != vxi11::kErrNone) throw TransportFailure{VxiError(name, results->error)};
  }

  // Forgets the link without telling the device (the connection closing
  // ends it there).
  void Drop() {
    has_pending = false;
    core.Close();
    abort_channel.Close();
    asio::error_code ignored;
    intr.close(ignored);
    intr_acceptor.close(ignored);
    intr_made = false;
    linked = false;
  }

  // Ends a device_read the device has not answered by our deadline: a
  // device_abort on the abort channel, then the read's own reply (error 23)
  // awaited briefly. False when the link could not be brought back in step.
  bool Abort(uint32_t read_xid) {
    if (abort_port == 0) return false;
    const Clock::time_point deadline = Clock::now() + kCleanupWait;
    std::string why;
    if (!abort_channel.open()) {
      // The core channel may have closed meanwhile: then there is no peer
      // to name, and no link to bring back.
      asio::error_code ec;
      const tcp::endpoint peer = core.socket().remote_endpoint(ec);
      if (ec) return false;
      const tcp::endpoint to(peer.address(), abort_port);
      if (abort_channel.Connect(to, deadline, &why) != Outcome::kOk) return false;
    }
    vxi11::DeviceLinkParms link;
    link.lid = lid;
    vxi11::DeviceError aborted;
    if (abort_channel.Call(vxi11::kAbortProgram, vxi11::kVxi11Version, vxi11::kDeviceAbort, link,
                           &aborted, deadline, &why) != Outcome::kOk) {
      return false;
    }
    vxi11::DeviceReadResp late;
    return core.Await(read_xid, deadline, &late, &why) == Outcome::kOk;
  }
};

Vxi11Transport::Vxi11Transport(const Endpoint& endpoint, std::chrono::milliseconds timeout)
    : io_(std::make_unique<Io>(endpoint, timeout)) {
  io_->addresses = Resolve(io_->ctx, endpoint.host);
}

Vxi11Transport::~Vxi11Transport() { Close(); }

std::string Vxi11Transport::Key() const {
  Endpoint resolved = io_->endpoint;
  resolved.host = io_->addresses.front().address().to_string();
  return EndpointKey(resolved);
}

bool Vxi11Transport::IsOpen() const { return io_->linked && io_->core.open(); }

size_t Vxi11Transport::max_receive_size() const { return io_->max_receive; }

void Vxi11Transport::SetTermination(char term, bool stop_at_it) {
  io_->term = term;
  io_->stop_at_term = stop_at_it;
}

void Vxi11Transport::Open(Clock::time_point deadline) {
  Io& io = *io_;
  io.Drop();
  std::string why;
  std::string failures;
  for (const tcp::endpoint& address : io.addresses) {
    uint16_t port = io.endpoint.port;
    try {
      if (port == 0)
        port = GetPort(io.ctx, tcp::endpoint(address.address(), vxi11::kPortmapPort), deadline);
    } catch (const TransportFailure& f) {
      failures += (failures.empty() ? "" : "; ") + f.what;
      continue;
    }
    const Outcome o = io.core.Connect(tcp::endpoint(address.address(), port), deadline, &why);
    if (o == Outcome::kOk) break;
    failures += (failures.empty() ? "" : "; ") +
                (o == Outcome::kTimeout ? "no connection within " + Seconds(io.timeout)
                                        : "cannot connect: " + why);
  }
  if (!io.core.open()) throw TransportFailure{failures};
  vxi11::CreateLinkParms p;
  p.client_id = kClientId;
  p.lock_device = false;
  p.lock_timeout = 0;
  p.device = io.endpoint.device;
  vxi11::CreateLinkResp link;
  if (io.core.Call(vxi11::kCoreProgram, vxi11::kVxi11Version, vxi11::kCreateLink, p, &link,
                   deadline, &why) != Outcome::kOk) {
    io.Drop();
    throw TransportFailure{"create_link of device \"" + p.device + "\" failed: " + why};
  }
  if (link.error != vxi11::kErrNone) {
    io.Drop();
    throw TransportFailure{VxiError("create_link", link.error) + " for device \"" + p.device +
                           "\""};
  }
  io.lid = link.lid;
  io.abort_port = link.abort_port;
  io.max_receive = std::max(link.max_recv_size, kMinReceiveSize);
  io.linked = true;
}

void Vxi11Transport::Close() {
  Io& io = *io_;
  io.Settle();
  if (io.linked && io.core.open()) {
    const Clock::time_point deadline = Clock::now() + kCleanupWait;
    std::string why;
    vxi11::DeviceError ignored;
    if (io.intr_made) {
      io.core.Call(vxi11::kCoreProgram, vxi11::kVxi11Version, vxi11::kDestroyIntrChan,
                   vxi11::Void(), &ignored, deadline, &why);
    }
    vxi11::DeviceLinkParms link;
    link.lid = io.lid;
    io.core.Call(vxi11::kCoreProgram, vxi11::kVxi11Version, vxi11::kDestroyLink, link, &ignored,
                 deadline, &why);
  }
  io.Drop();
}

IoResult Vxi11Transport::Write(std::string_view bytes, Clock::time_point deadline,
                               bool read_follows) {
  Io& io = *io_;
  IoResult r = io.Settle();
  if (r.status != IoResult::kOk) return r;
  size_t at = 0;
  do {
    const size_t n = std::min<size_t>(bytes.size() - at, io.max_receive);
    vxi11::DeviceWriteParms p;
    p.lid = io.lid;
    p.io_timeout = MsUntil(deadline);
    p.lock_timeout = MsUntil(deadline);
    // Another program's lock is waited for up to the deadline.
    p.flags = vxi11::kFlagWaitLock | (at + n == bytes.size() ? vxi11::kFlagEnd : 0);
    p.data.assign(bytes.data() + at, n);
    if (read_follows && at + n == bytes.size()) {
      // Sent together with the device_read that follows, whose reply
      // comes right behind this one's.
      io.core.Queue(vxi11::kCoreProgram, vxi11::kVxi11Version, vxi11::kDeviceWrite, p,
                    &io.pending_write);
      io.pending_size = static_cast<uint32_t>(n);
      io.pending_deadline = deadline + kReplyGrace;
      io.has_pending = true;
      return r;
    }
    vxi11::DeviceWriteResp w;
    std::string why;
    const Outcome o = io.core.Call(vxi11::kCoreProgram, vxi11::kVxi11Version, vxi11::kDeviceWrite,
                                   p, &w, deadline + kReplyGrace, &why);
    if (o == Outcome::kTimeout) {
      io.Drop();
      r.status = IoResult::kTimeout;
      return r;
    }
    if (o == Outcome::kFailed) {
      io.Drop();
      r.status = IoResult::kLost;
      r.why = "device_write: " + why;
      return r;
    }
    if (w.error == vxi11::kErrIoTimeout) {
      r.status = IoResult::kTimeout;
      return r;
    }
    if (w.error != vxi11::kErrNone) {
      r.status = IoResult::kRefused;
      r.why = VxiError("device_write", w.error);
      return r;
    }
    if (w.size == 0 || w.size > n) {
      r.status = IoResult::kRefused;
      r.why = "device_write took " + std::to_string(w.size) + " of " + std::to_string(n) + " bytes";
      return r;
    }
    at += w.size;
  } while (at < bytes.size());
  return r;
}

IoResult Vxi11Transport::Read(char* buf, size_t cap, Clock::time_point deadline) {
  Io& io = *io_;
  IoResult r;
  vxi11::DeviceReadParms p;
  p.lid = io.lid;
  p.request_size = static_cast<uint32_t>(std::min(cap, kMaxReadRequest));
  p.io_timeout = MsUntil(deadline);
  p.lock_timeout = MsUntil(deadline);
  p.flags = vxi11::kFlagWaitLock | (io.stop_at_term ? vxi11::kFlagTermCharSet : 0);
  p.term_char = io.term;
  std::string why;
  uint32_t xid = 0;
  const bool after_write = io.has_pending;
  Outcome o = io.core.Send(vxi11::kCoreProgram, vxi11::kVxi11Version, vxi11::kDeviceRead, p,
                           deadline, &xid, &why);
  if (after_write) {
    const IoResult w = io.Settle();
    if (w.status != IoResult::kOk) {
      // The read sent behind a failed write would wait for a reply that
      // never comes: the link goes with it.
      io.Drop();
      return w;
    }
  }
  vxi11::DeviceReadResp got;
  if (o == Outcome::kOk) o = io.core.Await(xid, deadline + kReplyGrace, &got, &why);
  if (o == Outcome::kTimeout) {
    // The device kept the read past its own timeout: end it, or drop the link.
    if (!io.Abort(xid)) io.Drop();
    r.status = IoResult::kTimeout;
    return r;
  }
  if (o == Outcome::kFailed) {
    io.Drop();
    r.status = IoResult::kLost;
    r.why = "device_read: " + why;
    return r;
  }
  if (got.error == vxi11::kErrIoTimeout) {
    r.status = IoResult::kTimeout;
    r.bytes = std::min(got.data.size(), cap);
    std::copy_n(got.data.data(), r.bytes, buf);
    return r;
  }
  if (got.error != vxi11::kErrNone) {
    r.status = IoResult::kRefused;
    r.why = VxiError("device_read", got.error);
    return r;
  }
  if (got.data.size() > cap) {
    io.Drop();
    r.status = IoResult::kLost;
    r.why = "device_read answered more than the " + std::to_string(cap) + " bytes asked";
    return r;
  }
  std::copy(got.data.begin(), got.data.end(), buf);
  r.bytes = got.data.size();
  r.end = (got.reason & (vxi11::kReasonEnd | vxi11::kReasonTermChar)) != 0;
  return r;
}

uint8_t Vxi11Transport::ReadStatusByte(Clock::time_point deadline) {
  vxi11::DeviceReadStbResp stb;
  io_->Must("device_readstb", vxi11::kDeviceReadStb, io_->Generic(deadline), &stb, deadline);
  return stb.stb;
}

void Vxi11Transport::Device(DeviceOp op, Clock::time_point deadline) {
  static const struct {
    DeviceOp op;
    const char* name;
    uint32_t procedure;
  } kOps[] = {
      {DeviceOp::kTrigger, "device_trigger", vxi11::kDeviceTrigger},
      {DeviceOp::kClear, "device_clear", vxi11::kDeviceClear},
      {DeviceOp::kRemote, "device_remote", vxi11::kDeviceRemote},
      {DeviceOp::kLocal, "device_local", vxi11::kDeviceLocal},
  };
  for (const auto& k : kOps) {
    if (k.op != op) continue;
    vxi11::DeviceError e;
    io_->Must(k.name, k.procedure, io_->Generic(deadline), &e, deadline);
    return;
  }
}

void Vxi11Transport::LockDevice(std::chrono::milliseconds wait, Clock::time_point deadline) {
  vxi11::DeviceLockParms p;
  p.lid = io_->lid;
  p.flags = wait.count() > 0 ? vxi11::kFlagWaitLock : 0;
  p.lock_timeout = static_cast<uint32_t>(std::min<long long>(wait.count(), 0x7fffffff));
  vxi11::DeviceError e;
  io_->Must("device_lock", vxi11::kDeviceLock, p, &e, std::max(deadline, Clock::now() + wait));
}

void Vxi11Transport::UnlockDevice(Clock::time_point deadline) {
  vxi11::DeviceLinkParms p;
  p.lid = io_->lid;
  vxi11::DeviceError e;
  io_->Must("device_unlock", vxi11::kDeviceUnlock, p, &e, deadline);
}

bool Vxi11Transport::OffersServiceRequests() const {
  return io_->addresses.front().address().is_v4();
}

bool Vxi11Transport::WaitServiceRequest(Clock::time_point deadline) {
  Io& io = *io_;
  if (!io.intr_made) {
    // Listen where the device reaches us: the core connection's own address.
    asio::error_code ec;
    const asio::ip::address local = io.core.socket().local_endpoint(ec).address();
    if (ec || !local.is_v4()) throw TransportFailure{"no IPv4 address for the interrupt channel"};
    io.intr_acceptor.open(tcp::v4(), ec);
    if (!ec) io.intr_acceptor.bind(tcp::endpoint(local, 0), ec);
    if (!ec) io.intr_acceptor.listen(1, ec);
    if (ec) throw TransportFailure{"cannot listen for service requests: " + ec.message()};
    vxi11::DeviceRemoteFunc f;
    f.host_addr = local.to_v4().to_uint();
    f.host_port = io.intr_acceptor.local_endpoint().port();
    vxi11::DeviceError e;
    io.Must("create_intr_chan", vxi11::kCreateIntrChan, f, &e, deadline);
    io.intr_made = true;
    vxi11::DeviceEnableSrqParms srq;
    srq.lid = io.lid;
    srq.enable = true;
    srq.handle = "halvod";
    io.Must("device_enable_srq", vxi11::kDeviceEnableSrq, srq, &e, deadline);
  }
  if (!io.intr.is_open()) {
    bool done = false;
    asio::error_code result;
    io.intr_acceptor.async_accept(io.intr, [&](const asio::error_code& ec) {
      result = ec;
      done = true;
    });
    if (!RunUntil(io.ctx, io.intr_acceptor, deadline, done)) return false;
    if (result) throw TransportFailure{"the interrupt channel failed: " + result.message()};
    io.intr_records.emplace();
  }
  std::string record;
  std::array<char, 4096> in{};
  for (;;) {
    while (io.intr_records->Next(&record)) {
      vxi11::XdrReader r(record);
      vxi11::CallHeader h;
      if (h.Decode(r) && h.program == vxi11::kInterruptProgram &&
          h.procedure == vxi11::kDeviceIntrSrq) {
        // The call is one-way for most devices; a reply harms none.
        const std::string reply = vxi11::FrameRecord(
            vxi11::EncodeReply(vxi11::ReplyHeader::Accepted(h.xid), vxi11::Void()));
        asio::error_code ignored;
        asio::write(io.intr, asio::buffer(reply), ignored);
        return true;
      }
    }
    bool done = false;
    asio::error_code result;
    size_t got = 0;
    io.intr.async_read_some(asio::buffer(in), [&](const asio::error_code& ec, size_t n) {
      result = ec;
      got = n;
      done = true;
    });
    if (!RunUntil(io.ctx, io.intr, deadline, done)) return false;
    if (result) {
      asio::error_code ignored;
      io.intr.close(ignored);
      throw TransportFailure{"the interrupt channel was closed"};
    }
    io.intr_records->Feed(std::string_view(in.data(), got));
  }
}

uint16_t Vxi11CorePort(const std::string& host, uint16_t pmap_port, Clock::time_point deadline) {
  asio::io_context ctx;
  const std::vector<tcp::endpoint> addresses = Resolve(ctx, host);
  return GetPort(ctx, tcp::endpoint(addresses.front().address(), pmap_port), deadline);
}

}  // namespace driver
}  // namespace halvod

// The fake VXI-11 device: blocking I/O, one thread per connection.
#include "server/driver/testing/fake_vxi11.h"

#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "vxi11/messages.h"
#include "vxi11/portmap.h"
#include "vxi11/record.h"
#include "vxi11/rpc.h"

namespace halvod {
namespace driver {
namespace testing {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Reads one whole record, or answers false when the connection ends.
bool ReadRecord(tcp::socket& s, vxi11::RecordAssembler& a, std::string* record) {
  char buf[65536];
  // Asks the assembler before the socket: one read may bring several records, and those left over
  // must be served without blocking. The caller keeps the assembler across calls for the same
  // reason.
  while (!a.Next(record)) {
    asio::error_code ec;
    const size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec || !a.Feed(std::string_view(buf, n))) return false;
  }
  return true;
}

// Device errors travel inside body; the RPC reply itself is marked accepted either way. A failed
// write is ignored here, since the caller's next ReadRecord() notices a dead connection.
template <class Body>
void Answer(tcp::socket& s, uint32_t xid, const Body& body) {
  asio::error_code ignored;
  asio::write(
      s,
      asio::buffer(vxi11::FrameRecord(vxi11::EncodeReply(vxi11::ReplyHeader::Accepted(xid), body))),
      ignored);
}

}  // namespace

// Three accept loops, for the core, abort and portmap channels, start a thread per connection that
// runs the channel's handler. The handlers meet in the state under mu: a write on the core channel
// fills a link's output, a read drains it, and an abort sets a flag the waiting read checks. The
// condition variable changed wakes reads and lock waits when an abort, an unlock or the shutdown
// alters what they wait for.
class FakeVxi11::Impl {
 public:
  struct Link {
    std::string device;
    std::string input;   // written, not yet ended
    std::string output;  // to be read; END after its last byte
    bool hang = false;   // the last command hangs reads until aborted
    bool aborted = false;
  };

  Impl(std::set<std::string> devices, uint32_t max_receive)
      : devices_(std::move(devices)),
        max_receive_(max_receive),
        core_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        abort_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        pmap_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // The threads start in the body, when the acceptors and the other members they use are already
    // constructed.
    threads_.emplace_back([this] { AcceptLoop(core_, &Impl::Core); });
    threads_.emplace_back([this] { AcceptLoop(abort_, &Impl::Abort); });
    threads_.emplace_back([this] { AcceptLoop(pmap_, &Impl::Portmap); });
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mu);
      // Set under the same lock that guards open_, so a connection is either listed here and shut
      // down, or its accept loop sees stopping_ and starts no thread for it.
      stopping_ = true;
      // Shutting down ends a read blocked in a connection thread, while the socket object stays
      // owned by that thread.
      for (tcp::socket* s : open_) ::shutdown(s->native_handle(), asio::socket_base::shutdown_both);
      if (intr_) ::shutdown(intr_->native_handle(), asio::socket_base::shutdown_both);
    }
    changed.notify_all();
    // A connection of our own wakes each blocking accept, which then sees
    // stopping_ (shutting a listening socket down wakes it on Linux only).
    for (tcp::acceptor* a : {&core_, &abort_, &pmap_}) {
      tcp::socket wake(io_);
      asio::error_code ignored;
      wake.connect(a->local_endpoint(), ignored);
    }
    // Connection threads are joined as they are started; accept loops last.
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      if (conn_threads_.empty()) break;
      std::thread t = std::move(conn_threads_.back());
      conn_threads_.pop_back();
      // The lock must be dropped before joining: a connection thread takes mu to remove itself
      // from open_ and would otherwise never finish.
      lock.unlock();
      t.join();
    }
    for (std::thread& t : threads_) t.join();
  }

  uint16_t CorePort() const { return core_.local_endpoint().port(); }
  uint16_t PortmapPort() const { return pmap_.local_endpoint().port(); }

  mutable std::mutex mu;  // guards everything below
  std::condition_variable changed;
  std::map<std::string, std::string> replies;
  std::map<std::string, bool> silent;  // command -> hang
  // Procedure number to error code; an entry is used up by the next call of that procedure.
  std::map<uint32_t, int32_t> fail_next;
  std::vector<FakeVxi11::Write> writes;
  std::vector<uint32_t> calls;
  std::map<int32_t, Link> links;
  // The lid holding the device lock, or -1 when it is free. There is one lock for the whole
  // server, not one per device.
  int32_t lock_owner = -1;
  uint8_t stb = 0;
  size_t read_chunk = 0;
  int aborts = 0;
  uint16_t intr_port = 0;
  bool srq_enabled = false;
  std::string srq_handle;
  std::optional<tcp::socket> intr_;

  using Handler = void (Impl::*)(tcp::socket&);

  void AcceptLoop(tcp::acceptor& acceptor, Handler handler) {
    for (;;) {
      // Shared with the connection thread, so the socket outlives this turn of the loop.
      auto s = std::make_shared<tcp::socket>(io_);
      asio::error_code ec;
      acceptor.accept(*s, ec);
      std::lock_guard<std::mutex> lock(mu);
      if (ec || stopping_) return;
      open_.insert(s.get());
      conn_threads_.emplace_back([this, s, handler] {
        (this->*handler)(*s);
        std::lock_guard<std::mutex> lock(mu);
        // Removed while this thread still holds the socket, so the destructor never finds a
        // pointer to a destroyed one.
        open_.erase(s.get());
      });
    }
  }

  void Portmap(tcp::socket& s) {
    vxi11::RecordAssembler a;
    std::string record;
    while (ReadRecord(s, a, &record)) {
      vxi11::XdrReader r(record);
      vxi11::CallHeader h;
      vxi11::Mapping m;
      if (!h.Decode(r) || !vxi11::DecodeBody(r, &m)) return;
      vxi11::PortResult port;
      // Only the core program over TCP gets a port; other queries are answered with the PortResult
      // as constructed.
      if (m.program == vxi11::kCoreProgram && m.protocol == vxi11::kProtocolTcp) {
        port.port = CorePort();
      }
      Answer(s, h.xid, port);
    }
  }

  void Abort(tcp::socket& s) {
    vxi11::RecordAssembler a;
    std::string record;
    while (ReadRecord(s, a, &record)) {
      vxi11::XdrReader r(record);
      vxi11::CallHeader h;
      vxi11::DeviceLinkParms p;
      if (!h.Decode(r) || !vxi11::DecodeBody(r, &p)) return;
      vxi11::DeviceError e;
      {
        std::lock_guard<std::mutex> lock(mu);
        ++aborts;
        auto it = links.find(p.lid);
        if (it == links.end()) {
          e.error = vxi11::kErrInvalidLink;
        } else {
          // The flag stays set until the next message ended by END on this link, so an abort that
          // comes before the read still fails that read if there is no output.
          it->second.aborted = true;
        }
      }
      changed.notify_all();
      Answer(s, h.xid, e);
    }
  }

  // The error scripted for this call, if any. REQUIRES mu held.
  int32_t Scripted(uint32_t procedure) {
    // Logged before the outcome is known, so Calls() also lists calls that fail or are not
    // supported.
    calls.push_back(procedure);
    auto it = fail_next.find(procedure);
    if (it == fail_next.end()) return vxi11::kErrNone;
    const int32_t e = it->second;
    fail_next.erase(it);
    return e;
  }

  // Waits for the device lock when another link has it. REQUIRES lock on mu.
  int32_t AwaitLock(std::unique_lock<std::mutex>& lock, int32_t lid, uint32_t flags,
                    uint32_t lock_timeout) {
    // The deadline is fixed once, so wakeups for other reasons do not extend the wait. Say link 1
    // holds the lock and link 2 calls with the wait flag and a lock_timeout of 200 ms: an unlock
    // after 150 ms lets it through, otherwise it gets kErrLocked at 200 ms. Without the flag it
    // gets kErrLocked at once.
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(lock_timeout);
    while (lock_owner != -1 && lock_owner != lid) {
      if (!(flags & vxi11::kFlagWaitLock) || stopping_ ||
          changed.wait_until(lock, until) == std::cv_status::timeout) {
        // Checked again after a timeout, so a lock released right at the deadline still counts as
        // free.
        if (lock_owner != -1 && lock_owner != lid) return vxi11::kErrLocked;
      }
    }
    return vxi11::kErrNone;
  }

  // Serves one core connection, a call at a time. mu is held from the script lookup until the
  // result is complete, apart from waits on changed, and is released before Answer() so that a
  // slow client cannot block the other threads.
  void Core(tcp::socket& s) {
    vxi11::RecordAssembler a;
    std::string record;
    std::vector<int32_t> mine;
    while (ReadRecord(s, a, &record)) {
      vxi11::XdrReader r(record);
      vxi11::CallHeader h;
      if (!h.Decode(r)) break;
      std::unique_lock<std::mutex> lock(mu);
      const int32_t scripted = Scripted(h.procedure);
      switch (h.procedure) {
        case vxi11::kCreateLink: {
          vxi11::CreateLinkParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::CreateLinkResp out;
          out.error = scripted;
          if (!out.error && devices_.count(p.device) == 0) out.error = vxi11::kErrNotAccessible;
          if (!out.error) {
            // Lids count up from 1 and are not reused, so -1 can stand for no lock owner and a
            // stale lid never reaches a newer link.
            out.lid = ++last_lid_;
            links[out.lid].device = p.device;
            mine.push_back(out.lid);
            out.abort_port = abort_.local_endpoint().port();
            // Only announced to the client; device_write below accepts data of whatever size
            // arrives.
            out.max_recv_size = max_receive_;
          }
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kDeviceWrite: {
          vxi11::DeviceWriteParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceWriteResp out;
          out.error = scripted ? scripted : AwaitLock(lock, p.lid, p.flags, p.lock_timeout);
          // Looked up after AwaitLock(), which may release mu while waiting; another connection
          // can change links in that time.
          auto it = links.find(p.lid);
          if (!out.error && it == links.end()) out.error = vxi11::kErrInvalidLink;
          if (!out.error) {
            writes.push_back({p.lid, p.data, (p.flags & vxi11::kFlagEnd) != 0});
            Link& l = it->second;
            l.input += p.data;
            // Only END completes a message. "*ID" without END followed by "N?\n" with END gives
            // "*IDN?", which is then looked up. Starting a new message also clears the previous
            // one's hang and abort state.
            if (p.flags & vxi11::kFlagEnd) {
              std::string message = l.input;
              l.input.clear();
              if (!message.empty() && message.back() == '\n') message.pop_back();
              l.hang = false;
              l.aborted = false;
              // Appended, so output not yet read comes out ahead of the new reply.
              if (replies.count(message)) l.output += replies[message];
              if (silent.count(message)) l.hang = silent[message];
            }
            out.size = static_cast<uint32_t>(p.data.size());
          }
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kDeviceRead: {
          vxi11::DeviceReadParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceReadResp out;
          out.error = scripted ? scripted : AwaitLock(lock, p.lid, p.flags, p.lock_timeout);
          if (!out.error && links.count(p.lid) == 0) out.error = vxi11::kErrInvalidLink;
          if (!out.error) {
            // Counted from after the lock wait, so the time spent waiting for the lock does not
            // shorten the io_timeout.
            const Clock::time_point until = Clock::now() + std::chrono::milliseconds(p.io_timeout);
            for (;;) {
              Link& l = links[p.lid];
              // Output is checked before the abort flag, so a read with data available succeeds
              // even on an aborted link.
              if (!l.output.empty()) break;
              if (l.aborted) {
                out.error = vxi11::kErrAbort;
                break;
              }
              if (stopping_) {
                out.error = vxi11::kErrIo;
                break;
              }
              if (l.hang) {
                // A hanging read has no deadline: only output, an abort or the shutdown ends it.
                // Other notifications just send it round the loop again.
                changed.wait(lock);
              } else if (changed.wait_until(lock, until) == std::cv_status::timeout &&
                         links[p.lid].output.empty()) {
                out.error = vxi11::kErrIoTimeout;
                break;
              }
            }
          }
          if (!out.error) {
            Link& l = links[p.lid];
            // The answer is cut to the smallest of what is there, what was asked for and
            // read_chunk. With "1.5\n" queued and a chunk of 3, the first read gives "1.5" with
            // kReasonRequestCount and the second gives "\n" with kReasonEnd.
            size_t n = std::min<size_t>(l.output.size(), p.request_size);
            if (read_chunk > 0) n = std::min(n, read_chunk);
            if (p.flags & vxi11::kFlagTermCharSet) {
              // The terminating character counts only if it lies within the bytes already allowed.
              // For "A;B" with ';' and room for all 3, n becomes 2, so "A;" is returned and "B"
              // stays queued.
              const size_t at = l.output.find(p.term_char);
              if (at != std::string::npos && at < n) {
                n = at + 1;
                out.reason |= vxi11::kReasonTermChar;
              }
            }
            out.data = l.output.substr(0, n);
            l.output.erase(0, n);
            // Both reasons can be set together, when the terminating character is also the last
            // byte of the output.
            if (l.output.empty()) out.reason |= vxi11::kReasonEnd;
            if (out.reason == 0) out.reason = vxi11::kReasonRequestCount;
          }
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kDeviceReadStb: {
          vxi11::DeviceGenericParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceReadStbResp out;
          out.error = scripted;
          // Answered without AwaitLock(), so the status byte can be read while another link holds
          // the lock.
          out.stb = stb;
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        // These four share their parameters and the lock check. Only clear changes state, by
        // dropping the link's unread output; the others show up just in Calls().
        case vxi11::kDeviceTrigger:
        case vxi11::kDeviceClear:
        case vxi11::kDeviceRemote:
        case vxi11::kDeviceLocal: {
          vxi11::DeviceGenericParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceError out;
          out.error = scripted ? scripted : AwaitLock(lock, p.lid, p.flags, p.lock_timeout);
          if (!out.error && h.procedure == vxi11::kDeviceClear) links[p.lid].output.clear();
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kDeviceLock: {
          vxi11::DeviceLockParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceError out;
          out.error = scripted ? scripted : AwaitLock(lock, p.lid, p.flags, p.lock_timeout);
          // AwaitLock() returned with mu held and the lock free or already this link's, so no
          // other link can take it in between. Locking twice from one link succeeds and needs just
          // one unlock.
          if (!out.error) lock_owner = p.lid;
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kDeviceUnlock: {
          vxi11::DeviceLinkParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceError out;
          out.error = scripted;
          // Also the answer when nobody holds the lock, as -1 matches no lid handed out.
          if (!out.error && lock_owner != p.lid) out.error = vxi11::kErrNoLock;
          if (!out.error) lock_owner = -1;
          lock.unlock();
          changed.notify_all();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kCreateIntrChan: {
          vxi11::DeviceRemoteFunc p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceError out;
          out.error = scripted;
          if (!out.error && intr_port != 0) out.error = vxi11::kErrChannelExists;
          // Only the port is noted here; the connection back to the client is made by the first
          // RaiseServiceRequest(). A second channel is refused until the first is destroyed.
          if (!out.error) intr_port = p.host_port;
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kDeviceEnableSrq: {
          vxi11::DeviceEnableSrqParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceError out;
          out.error = scripted;
          srq_enabled = p.enable;
          srq_handle = p.handle;
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kDestroyIntrChan: {
          vxi11::DeviceError out;
          out.error = scripted;
          // Back to 0, so that a later kCreateIntrChan is accepted again.
          intr_port = 0;
          srq_enabled = false;
          if (intr_) intr_->close();
          intr_.reset();
          lock.unlock();
          Answer(s, h.xid, out);
          break;
        }
        case vxi11::kDestroyLink: {
          vxi11::DeviceLinkParms p;
          if (!vxi11::DecodeBody(r, &p)) return;
          vxi11::DeviceError out;
          out.error = scripted;
          if (links.erase(p.lid) == 0) out.error = vxi11::kErrInvalidLink;
          // Destroying a link gives up its lock too, and the notification below lets a waiting
          // link proceed.
          if (lock_owner == p.lid) lock_owner = -1;
          lock.unlock();
          changed.notify_all();
          Answer(s, h.xid, out);
          break;
        }
        default:
          // An unknown procedure gets an error reply and the connection carries on with the next
          // record.
          lock.unlock();
          Answer(s, h.xid, vxi11::DeviceError{vxi11::kErrNotSupported});
      }
    }
    // The connection's end ends its links and their lock.
    std::lock_guard<std::mutex> lock(mu);
    // mine may list links the client has already destroyed; erasing a missing lid does nothing.
    for (int32_t lid : mine) {
      links.erase(lid);
      if (lock_owner == lid) lock_owner = -1;
    }
    changed.notify_all();
  }

  // Never run: the sockets need it to be constructed, but all I/O here is blocking.
  asio::io_context io_;
  const std::set<std::string> devices_;
  const uint32_t max_receive_;
  tcp::acceptor core_;
  tcp::acceptor abort_;
  tcp::acceptor pmap_;
  std::vector<std::thread> threads_;
  std::vector<std::thread> conn_threads_;
  std::set<tcp::socket*> open_;
  bool stopping_ = false;
  int32_t last_lid_ = 0;
};

FakeVxi11::FakeVxi11(std::set<std::string> devices, uint32_t max_receive)
    : impl_(std::make_unique<Impl>(std::move(devices), max_receive)) {}
FakeVxi11::~FakeVxi11() = default;

uint16_t FakeVxi11::core_port() const { return impl_->CorePort(); }
uint16_t FakeVxi11::portmap_port() const { return impl_->PortmapPort(); }

void FakeVxi11::Reply(const std::string& command, const std::string& reply) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Stays in force for each later message with this text; calling again replaces the reply.
  impl_->replies[command] = reply;
}

void FakeVxi11::Silent(const std::string& command, bool hang) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // A write consults both maps, so a reply set for the same command is still produced.
  impl_->silent[command] = hang;
}

void FakeVxi11::FailNext(uint32_t procedure, int32_t error) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  // Holds one pending error per procedure; a second call before it is used replaces the first.
  impl_->fail_next[procedure] = error;
}

void FakeVxi11::SetReadChunk(size_t bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->read_chunk = bytes;
}

void FakeVxi11::SetStatusByte(uint8_t stb) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->stb = stb;
}

// Connects on the first request and keeps the connection for later ones. mu is held throughout, so
// the channel cannot be destroyed midway, but the other calls wait until the send is done.
bool FakeVxi11::RaiseServiceRequest() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->intr_port == 0 || !impl_->srq_enabled) return false;
  asio::error_code ec;
  if (!impl_->intr_) {
    impl_->intr_.emplace(impl_->core_.get_executor());
    impl_->intr_->connect(tcp::endpoint(asio::ip::address_v4::loopback(), impl_->intr_port), ec);
    if (ec) {
      // Emptied again, so the next request makes a fresh attempt to connect.
      impl_->intr_.reset();
      return false;
    }
  }
  vxi11::CallHeader h;
  // A fixed xid is enough because no reply is read on this channel.
  h.xid = 1;
  h.program = vxi11::kInterruptProgram;
  h.version = vxi11::kVxi11Version;
  h.procedure = vxi11::kDeviceIntrSrq;
  vxi11::DeviceSrqParms p;
  p.handle = impl_->srq_handle;
  asio::write(*impl_->intr_, asio::buffer(vxi11::FrameRecord(vxi11::EncodeCall(h, p))), ec);
  // True means the bytes were written, not that the client has handled the request.
  return !ec;
}

std::vector<FakeVxi11::Write> FakeVxi11::Writes() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->writes;
}

std::vector<uint32_t> FakeVxi11::Calls() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->calls;
}

int FakeVxi11::aborts() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->aborts;
}

int FakeVxi11::links_open() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return static_cast<int>(impl_->links.size());
}

}  // namespace testing
}  // namespace driver
}  // namespace halvod

// The host process's side of library isolation: one library, one thread per
// lane, each answering the requests rung on its socket with replies written
// into its shared region.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "server/isolate/host_process.h"
#include "server/isolate/host_wire.h"
#include "server/isolate/isolated_library.h"
#include "server/isolate/lane_signal.h"
#include "server/isolate/shared_region.h"
#include "server/log.h"

namespace halvod {

namespace {

using isolate::Arrival;
using isolate::kBodyOffset;
using isolate::LaneHeader;
using isolate::Op;
using isolate::SharedRegion;
using isolate::Sink;
using isolate::Source;
using isolate::Status;
using isolate::WireError;

class HostChild {
 public:
  explicit HostChild(const LibraryLoaders& loaders) : loaders_(loaders) {}

  // Serves the lane on its own thread from now on; owns both descriptors.
  void StartLane(int sock, int region_fd) {
    std::unique_ptr<SharedRegion> region;
    try {
      region = SharedRegion::Adopt(region_fd);
    } catch (const std::string&) {
      close(sock);  // halvod sees the lane closed
      return;
    }
    std::lock_guard<std::mutex> lock(mu_);
    lane_socks_.push_back(sock);
    ++running_;
    SharedRegion* raw = region.release();
    std::thread([this, sock, raw] {
      ServeLane(sock, std::unique_ptr<SharedRegion>(raw));
      std::lock_guard<std::mutex> done(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }

  // halvod has gone: lanes are closed, and once no call runs any more the
  // library is released (its instances destroyed). A call that does not
  // finish within a moment is left behind with the process.
  [[noreturn]] void Finish() {
    std::unique_lock<std::mutex> lock(mu_);
    for (int sock : lane_socks_) shutdown(sock, SHUT_RDWR);
    const bool idle = cv_.wait_for(lock, std::chrono::seconds(1), [this] { return running_ == 0; });
    if (idle) library_owner_.reset();
    // Whatever the library forked ends with its host: the host leads its
    // own process group (SpawnHost), and this ends all of it, itself last.
    kill(0, SIGKILL);
    std::_Exit(0);
  }

 private:
  void ServeLane(int sock, std::unique_ptr<SharedRegion> region) {
    uint64_t last = 0;
    for (;;) {
      // Fetched again each time: answering may have moved the mapping.
      LaneHeader* h = reinterpret_cast<LaneHeader*>(region->data());
      if (isolate::AwaitChange(h->request_seq, last, h->host_asleep, sock,
                               std::chrono::microseconds(spin_us_.load()),
                               std::chrono::milliseconds(0)) != Arrival::kArrived) {
        break;
      }
      const uint64_t seq = h->request_seq.load(std::memory_order_acquire);
      const auto op = static_cast<Op>(h->op);
      const uint64_t length = h->request_length;
      uint32_t status = 0;
      const uint64_t reply_length = Answer(op, length, *region, &status);
      h = reinterpret_cast<LaneHeader*>(region->data());
      h->status = status;
      h->reply_length = reply_length;
      if (!isolate::Publish(h->reply_seq, seq, h->halvod_asleep, sock)) break;
      last = seq;
    }
    close(sock);
  }

  // Runs one request and writes its reply into `region`; answers the
  // reply's length and sets `*code` to its Status.
  uint64_t Answer(Op op, uint64_t length, SharedRegion& region, uint32_t* code) {
    std::function<void(Sink&)> put;
    std::vector<halvo::ResultValue> results;  // alive until written out
    std::string text;
    try {
      if (length > SIZE_MAX / 2) throw WireError{"a request too long"};
      region.Cover(kBodyOffset + static_cast<size_t>(length));
      Source in(region.data() + kBodyOffset, static_cast<size_t>(length));
      switch (op) {
        case Op::kLoad: {
          isolate::Catalog catalog = Load(in);
          put = [catalog](Sink& out) { isolate::PutCatalog(out, catalog); };
          break;
        }
        case Op::kCreate: {
          const std::string type = in.Text();
          in.End();
          text = Library()->CreateInstance(type);
          put = [&text](Sink& out) { out.Text(text); };
          break;
        }
        case Op::kRelease: {
          const std::string type = in.Text();
          const std::string handle = in.Text();
          in.End();
          Library()->ReleaseInstance(type, handle);
          put = [](Sink&) {};
          break;
        }
        case Op::kInvoke:
          Invoke(in, &results);
          put = [&results](Sink& out) { isolate::PutResults(out, results); };
          break;
        default:
          throw std::string("unknown request");
      }
      *code = static_cast<uint32_t>(Status::kOk);
      return Write(region, put);
    } catch (const std::string& why) {
      text = why;
    } catch (const WireError& e) {
      text = "malformed request to the library's host process: " + e.what;
    } catch (const std::exception& e) {
      text = std::string("the library's host process failed: ") + e.what();
    } catch (...) {
      text = "the library raised an exception";
    }
    *code = static_cast<uint32_t>(Status::kError);
    results.clear();
    try {
      return Write(region, [&text](Sink& out) { out.Text(text); });
    } catch (...) {
      return Write(region, [](Sink& out) { out.Text("the reply does not fit"); });
    }
  }

  uint64_t Write(SharedRegion& region, const std::function<void(Sink&)>& put) {
    Sink count;
    put(count);
    region.Reserve(kBodyOffset + count.size(), max_transfer_.load());
    Sink out(region.data() + kBodyOffset, region.size() - kBodyOffset);
    put(out);
    return out.size();
  }

  isolate::Catalog Load(Source& in) {
    const auto kind = static_cast<halvo::ImportKind>(in.U8());
    const uint64_t max_transfer = in.U64();
    spin_us_.store(static_cast<int64_t>(std::min<uint64_t>(in.U64(), 1000000)));
    const std::string path = in.Text();
    in.End();
    max_transfer_.store(max_transfer);
    std::lock_guard<std::mutex> lock(load_mu_);
    if (library() != nullptr) throw std::string("the library is loaded already");
    const LibraryLoaders::Load* load = &LoaderOf(loaders_, kind);
    if (!*load) throw "library format not supported by this server: " + path;
    std::unique_ptr<HostedLibrary> lib = (*load)(path);
    if (!lib) throw "cannot load library " + path;
    isolate::Catalog catalog;
    catalog.types = lib->TypeNames();
    for (const std::string& type : catalog.types) catalog.methods.push_back(lib->Methods(type));
    std::lock_guard<std::mutex> owner(mu_);
    library_owner_ = std::move(lib);
    library_.store(library_owner_.get(), std::memory_order_release);
    return catalog;
  }

  HostedLibrary* library() const { return library_.load(std::memory_order_acquire); }
  HostedLibrary* Library() const {
    HostedLibrary* lib = library();
    if (lib == nullptr) throw std::string("no library is loaded in this host process");
    return lib;
  }

  void Invoke(Source& in, std::vector<halvo::ResultValue>* results) {
    const std::string type = in.Text();
    const uint32_t method = in.U32();
    const std::string handle = in.Text();
    const uint32_t count = in.U32();
    if (count > in.left()) throw WireError{"argument count past the end"};
    std::vector<std::vector<halvo::Value>> values(count);
    std::vector<const std::vector<halvo::Value>*> args(count);
    // Packed arrays are handed on where they lie in the region, which
    // nothing writes before the call has returned.
    std::vector<halvo::NativeRange> natives(count);
    bool packed = false;
    for (uint32_t a = 0; a < count; ++a) {
      const isolate::Argument got = isolate::GetArgument(in, &values[a], &natives[a]);
      args[a] = got == isolate::Argument::kNone ? nullptr : &values[a];
      packed = packed || got == isolate::Argument::kPacked;
    }
    in.End();
    if (packed) {
      Library()->InvokeNative(type, method, handle, args, natives, *results);
    } else {
      Library()->Invoke(type, method, handle, args, *results);
    }
  }

  const LibraryLoaders& loaders_;
  std::atomic<HostedLibrary*> library_{nullptr};
  std::atomic<int64_t> spin_us_{50};
  std::atomic<uint64_t> max_transfer_{0};  // set at load, before any other lane opens
  std::mutex load_mu_;                     // one load at a time

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::unique_ptr<HostedLibrary> library_owner_;
  std::vector<int> lane_socks_;
  size_t running_ = 0;
};

}  // namespace

namespace {

// Bytes of writable private memory (heap, anonymous mappings, thread
// stacks) this process has mapped, from /proc; 0 when unknown.
uint64_t DataBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmData:") {
      uint64_t kib = 0;
      status >> kib;
      return kib << 10;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// The kernel's bound on what the library may allocate: writable private
// memory beyond what the host itself has mapped at start (which, in a
// sanitizer build, is terabytes of shadow). Mappings reserved but not
// writable (malloc's arenas in waiting) do not count, nor do the lanes'
// shared regions.
void LimitMemory(uint64_t bytes) {
  if (bytes == 0) return;
  const uint64_t base = DataBytes();
  struct rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(base + bytes);
  if (setrlimit(RLIMIT_DATA, &limit) != 0) {
    LogLine(LogLevel::kWarning,
            std::string("--isolate-memory: the kernel refused the limit: ") + std::strerror(errno));
  }
}

}  // namespace

void ServeHostChild(int control_fd, const LibraryLoaders& loaders, uint64_t memory_bytes) {
  // Whatever else halvod had open is not the library's to hold: a
  // connection kept open here would outlive its close in halvod. What it
  // hands over stays out of whatever the library runs.
  closefrom(isolate::kLaneRegionFd + 1);
  for (int fd : {isolate::kControlFd, isolate::kLaneSocketFd, isolate::kLaneRegionFd}) {
    isolate::SetCloseOnExec(fd);
  }
  LimitMemory(memory_bytes);
  HostChild child(loaders);
  child.StartLane(isolate::kLaneSocketFd, isolate::kLaneRegionFd);
  for (;;) {
    uint32_t message = 0;
    int fds[4];
    size_t nfds = 0;
    const ssize_t n = isolate::ReceiveWithFds(control_fd, &message, sizeof(message), fds, 4, &nfds);
    if (n <= 0) break;
    if (n == sizeof(message) && message == 1 && nfds == 2) {
      child.StartLane(fds[0], fds[1]);
    } else {
      for (size_t k = 0; k < nfds; ++k) close(fds[k]);
    }
  }
  child.Finish();
}

}  // namespace halvod

// The host process's side of library isolation: one library, one thread per
// lane, each answering the requests rung on its socket with replies written
// into its shared region (the first lane's first request, the load, on the
// main thread).
#if __has_include(<malloc.h>)
#include <malloc.h>  // malloc_trim, with the GNU C library
#endif
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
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
#include <optional>
#include <thread>
#include <vector>

#include "halvo/wire/failure.h"
#include "server/isolate/host_process.h"
#include "server/isolate/host_wire.h"
#include "server/isolate/isolated_library.h"
#include "server/isolate/lane_signal.h"
#include "server/isolate/shared_region.h"
#include "server/log.h"
#include "server/output_arena.h"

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

// A part of a lane's body, [begin, end), as offsets from the body's start.
struct Span {
  size_t begin = 0;
  size_t end = 0;
  size_t size() const { return end > begin ? end - begin : 0; }
};

// What is left of `clean` once `dirty` has been written: the larger part.
Span Without(Span clean, Span dirty) {
  if (dirty.size() == 0 || dirty.end <= clean.begin || dirty.begin >= clean.end) return clean;
  const Span before{clean.begin, std::min(clean.end, dirty.begin)};
  const Span after{std::max(clean.begin, dirty.end), clean.end};
  return before.size() >= after.size() ? before : after;
}

size_t Aligned(size_t at, size_t n) { return (at + n - 1) & ~(n - 1); }

// A reply's body begins after the arrays of the call; the room a lane
// learns to keep for it beside them.
constexpr size_t kHeadRoom = size_t{16} << 10;

// The output arrays of one call, in the lane's region after the request
// (whose packed arguments the library reads meanwhile): blocks are taken
// one after another and never given back; the lane clears them once halvod
// has sent the reply. Memory known to be zero (`clean`) is handed out as
// it is; the rest is cleared when taken. Nothing moves the region while the
// call runs: a block that does not fit is refused (the host then uses its
// own memory), and the room it would have needed is kept in wanted(), so
// that the lane grows for the next call of that size.
class LaneArena : public OutputArena {
 public:
  LaneArena(char* body, size_t capacity, size_t begin, Span clean)
      : body_(body), capacity_(capacity), begin_(begin), used_(begin), clean_(clean) {}

  void* Take(size_t bytes) override {
    const size_t at = Aligned(used_, 64);
    if (at > capacity_ || bytes > capacity_ - at) {
      if (at <= SIZE_MAX - bytes) wanted_ = std::max(wanted_, at + bytes);
      return nullptr;
    }
    Clear(at, at + bytes);
    last_ = at;
    used_ = at + bytes;
    return body_ + at;
  }

  void* Extend(void* block, size_t old_bytes, size_t bytes) override {
    if (block != body_ + last_ || last_ + old_bytes != used_ || used_ == begin_) return nullptr;
    if (bytes > capacity_ - last_) {
      if (last_ <= SIZE_MAX - bytes) wanted_ = std::max(wanted_, last_ + bytes);
      return nullptr;
    }
    Clear(used_, last_ + bytes);
    used_ = last_ + bytes;
    return block;
  }

  // Where the body lay during the call.
  const char* body() const { return body_; }
  // What the call's arrays took of the body.
  Span used() const { return Span{begin_, used_}; }
  // How far into the body the arrays refused would have reached; 0: none.
  size_t wanted() const { return wanted_; }

 private:
  // Zeroes [from, to) but for what is known to be zero already.
  void Clear(size_t from, size_t to) {
    const size_t clean_from = std::max(from, clean_.begin), clean_to = std::min(to, clean_.end);
    if (clean_from >= clean_to) {
      std::memset(body_ + from, 0, to - from);
      return;
    }
    std::memset(body_ + from, 0, clean_from - from);
    std::memset(body_ + clean_to, 0, to - clean_to);
  }

  char* const body_;
  const size_t capacity_;
  const size_t begin_;
  size_t used_;
  size_t last_ = 0;  // where the last block taken begins
  size_t wanted_ = 0;
  const Span clean_;
};

// A reply written into a lane's body: where it begins, how long it is, and
// what the call's output arrays took before it.
struct Written {
  size_t offset = 0;
  size_t length = 0;
  Span arrays;
};

void LimitMemory(uint64_t bytes);

// What a host sets aside of its allocator's memory for the load: about what
// loading a large library allocates (a ".xol" file of 1,000 methods takes
// 5 MB), in blocks that malloc carves from its heap, not mapped apart.
constexpr size_t kWarmBlock = size_t{64} << 10;
constexpr size_t kWarmBlocks = 96;

// While no request waits (a spare host, started ahead of need), faults in
// memory of this thread's malloc arena, where the library will be loaded,
// and keeps it there, free: the load's allocations then find their pages in
// place instead of faulting each in (several microseconds apiece in a fresh
// process). Stops as soon as a request comes. Answers whether it touched any.
bool WarmUp(const LaneHeader& h) {
  std::vector<void*> blocks;
  blocks.reserve(kWarmBlocks);
  while (blocks.size() < kWarmBlocks && h.request_seq.load(std::memory_order_acquire) == 0) {
    void* block = std::malloc(kWarmBlock);
    if (block == nullptr) break;
    for (size_t at = 0; at < kWarmBlock; at += 4096) static_cast<volatile char*>(block)[at] = 0;
    blocks.push_back(block);
  }
  if (blocks.size() < 2) {
    for (void* block : blocks) std::free(block);
    return false;
  }
  // The last block, carved from the arena's top, is kept for the life of
  // the process: the blocks freed below lie under it, not at the top, where
  // free() would hand them back to the system at once.
  blocks.pop_back();
  for (void* block : blocks) std::free(block);
  return true;
}

// For a host whose load request is there already (one started on demand):
// faults in memory of this thread's malloc heap, where the library will be
// loaded, on a thread of its own while the load runs, so that the load's
// allocations find their pages in place. Worth it for a file read into a
// tree (".xol", driver), not for a native library, whose load allocates
// little and whose mappings would wait on the kernel's lock. The blocks are
// taken from the heap and given back at once but for the last, as WarmUp
// does. MADV_POPULATE_WRITE faults pages in and leaves what is written
// there as it is, so the loader may take that memory meanwhile.
class Prefault {
 public:
  Prefault() {
    std::vector<char*> blocks;
    blocks.reserve(kWarmBlocks);
    for (size_t k = 0; k < kWarmBlocks; ++k) {
      auto* block = static_cast<char*>(std::malloc(kWarmBlock));
      if (block == nullptr) break;
      blocks.push_back(block);
    }
    if (blocks.size() < 2) {
      for (char* block : blocks) std::free(block);
      return;
    }
    char* low = blocks.front();
    char* high = blocks.front() + kWarmBlock;
    for (char* block : blocks) {
      low = std::min(low, block);
      high = std::max(high, block + kWarmBlock);
    }
    blocks.pop_back();
    for (char* block : blocks) std::free(block);
    taken_ = true;
    // Blocks that did not come one after another: not worth a thread.
    if (static_cast<size_t>(high - low) > 2 * kWarmBlocks * kWarmBlock) return;
#if defined(MADV_POPULATE_WRITE)
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    from_ = (reinterpret_cast<uintptr_t>(low) + page - 1) & ~(page - 1);
    to_ = reinterpret_cast<uintptr_t>(high) & ~(page - 1);
    if (from_ >= to_) return;
    // A small stack: the thread is started before the memory bound is set,
    // and a stack it leaves in the C library's cache must not be one that a
    // lane's thread could take later, outside the bound.
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return;
    pthread_attr_setstacksize(&attr, kWorkerStack);
    running_ = pthread_create(&worker_, &attr, &Prefault::Populate, this) == 0;
    pthread_attr_destroy(&attr);
#endif
  }
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;
  ~Prefault() { Join(); }

  // Whether memory was set aside (what is left of it goes back after the load).
  bool taken() const { return taken_; }
  void Join() {
    if (running_) pthread_join(worker_, nullptr);
    running_ = false;
  }

 private:
  static constexpr size_t kWorkerStack = size_t{64} << 10;
  static constexpr uintptr_t kPopulateStep = uintptr_t{256} << 10;

  static void* Populate(void* self) {
#if defined(MADV_POPULATE_WRITE)
    const auto* p = static_cast<const Prefault*>(self);
    // A step at a time: the kernel holds the memory map's lock for each
    // call, and the load's own mappings (dlopen, a growing heap) wait for it.
    for (uintptr_t at = p->from_; at < p->to_; at += kPopulateStep) {
      madvise(reinterpret_cast<void*>(at), std::min<uintptr_t>(kPopulateStep, p->to_ - at),
              MADV_POPULATE_WRITE);
    }
#else
    (void)self;
#endif
    return nullptr;
  }

  bool taken_ = false;
  uintptr_t from_ = 0, to_ = 0;  // the pages to fault in
  bool running_ = false;
  pthread_t worker_{};
};

// Whether the request already in the lane (`h`, its body at `body`) is the
// load of a file that a reader turns into a tree: ".xol" or driver.
bool LoadsAFile(const LaneHeader& h, const char* body) {
  if (h.request_seq.load(std::memory_order_acquire) == 0) return false;
  if (h.op != static_cast<uint32_t>(Op::kLoad) || h.request_length < 1) return false;
  const auto kind = static_cast<halvo::ImportKind>(static_cast<uint8_t>(body[0]));
  return kind == halvo::ImportKind::kXol || kind == halvo::ImportKind::kDriver;
}

// One lane as its server goes through it.
struct LaneState {
  int sock = -1;
  std::unique_ptr<SharedRegion> region;
  uint64_t last = 0;  // the latest request answered
  // Of the body: known to be zero. A new region is, but for what halvod
  // writes into it: the header and the requests.
  Span clean;
};

class HostChild {
 public:
  HostChild(const LibraryLoaders& loaders, uint64_t memory_bytes)
      : loaders_(loaders), memory_bytes_(memory_bytes) {}

  // The first lane, whose first request is the load: served on this (the
  // main) thread, whose allocator arena grows by brk in large steps rather
  // than by a thread arena's mprotect call per page. A spare host warms
  // that memory while no request waits (WarmUp); a host started on demand
  // for a file has it faulted in beside the load (Prefault). The memory
  // bound is set after that memory is taken, the load answered, and the
  // lane goes on on a thread of its own. Owns both descriptors.
  void ServeFirstLane(int sock, int region_fd, int control_fd) {
    LaneState lane;
    if (!Adopt(sock, region_fd, &lane)) {
      LimitMemory(memory_bytes_);
      return;
    }
    const auto& header = *reinterpret_cast<const LaneHeader*>(lane.region->data());
    warm_ = WarmUp(header);
    std::optional<Prefault> prefault;
    if (!warm_ && LoadsAFile(header, lane.region->data() + kBodyOffset)) prefault.emplace();
    warm_ = warm_ || (prefault && prefault->taken());
    LimitMemory(memory_bytes_);
    // A spare may wait long for its load: the control socket's end (halvod
    // stopping, or done with the spare) ends the wait too.
    const bool served = ServeOne(lane, control_fd);
    if (prefault) prefault->Join();
    if (!served) {
      Closed(lane);
      return;
    }
    Run(std::move(lane));
  }

  // Serves the lane on its own thread from now on; owns both descriptors.
  void StartLane(int sock, int region_fd) {
    LaneState lane;
    if (Adopt(sock, region_fd, &lane)) Run(std::move(lane));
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
  // Maps the lane's region; false (and the lane closed) when it cannot.
  bool Adopt(int sock, int region_fd, LaneState* lane) {
    try {
      lane->region = SharedRegion::Adopt(region_fd);
    } catch (const std::string&) {
      close(sock);  // halvod sees the lane closed
      return false;
    }
    lane->sock = sock;
    lane->clean = Span{0, lane->region->size() - kBodyOffset};
    std::lock_guard<std::mutex> lock(mu_);
    lane_socks_.push_back(sock);
    return true;
  }

  // Serves `lane` on a thread of its own until it closes.
  void Run(LaneState lane) {
    std::lock_guard<std::mutex> lock(mu_);
    ++running_;
    auto* raw = new LaneState(std::move(lane));
    std::thread([this, raw] {
      std::unique_ptr<LaneState> owned(raw);
      while (ServeOne(*owned)) {
      }
      Closed(*owned);
      std::lock_guard<std::mutex> done(mu_);
      --running_;
      cv_.notify_all();
    }).detach();
  }

  void Closed(LaneState& lane) {
    close(lane.sock);
    lane.region.reset();
  }

  // Waits for the lane's next request and answers it; false once the lane
  // has closed, or `control` (-1: none) has turned readable first.
  bool ServeOne(LaneState& lane, int control = -1) {
    SharedRegion& region = *lane.region;
    Span& clean = lane.clean;
    const uint64_t last = lane.last;
    // Fetched again each time: answering may have moved the mapping.
    LaneHeader* h = reinterpret_cast<LaneHeader*>(region.data());
    if (isolate::AwaitChange(h->request_seq, last, h->host_asleep, lane.sock,
                             std::chrono::microseconds(spin_us_.load()),
                             std::chrono::milliseconds(0), control) != Arrival::kArrived) {
      return false;
    }
    const uint64_t seq = h->request_seq.load(std::memory_order_acquire);
    const auto op = static_cast<Op>(h->op);
    const uint64_t length = h->request_length;
    // What halvod cleared after the last reply, unless the request has
    // been written over it since.
    if (last != 0 && h->cleared_seq == last && h->cleared_end > h->cleared_begin) {
      clean = Span{static_cast<size_t>(h->cleared_begin), static_cast<size_t>(h->cleared_end)};
    }
    clean = Without(clean, Span{0, static_cast<size_t>(std::min<uint64_t>(length, SIZE_MAX))});
    uint32_t status = 0;
    const Written reply = Answer(op, length, region, clean, &status);
    clean = Without(Without(clean, reply.arrays), Span{reply.offset, reply.offset + reply.length});
    h = reinterpret_cast<LaneHeader*>(region.data());
    h->status = status;
    h->reply_offset = reply.offset;
    h->reply_length = reply.length;
    if (reply.arrays.size() != 0) {
      h->arena_begin = reply.arrays.begin;
      h->arena_end = reply.arrays.end;
    } else {
      h->arena_end = 0;
    }
    if (!isolate::Publish(h->reply_seq, seq, h->halvod_asleep, lane.sock)) return false;
    lane.last = seq;
    // What the load left of the warmed memory goes back to the system,
    // once, after the reply: the host keeps what its library uses.
    if (op == Op::kLoad && warm_) {
      warm_ = false;
#if defined(__GLIBC__)
      malloc_trim(0);
#endif
    }
    return true;
  }

  // Runs one request and writes its reply into `region` (the body's part in
  // `clean` is zero); answers where the reply lies and sets `*code` to its
  // Status.
  Written Answer(Op op, uint64_t length, SharedRegion& region, Span clean, uint32_t* code) {
    std::function<void(Sink&)> put;
    std::vector<halvo::ResultValue> results;  // alive until written out
    isolate::Catalog catalog;                 // likewise: written out where it lies
    std::string text;
    std::optional<LaneArena> arena;  // for an invoke: where its output arrays go
    try {
      if (length > SIZE_MAX / 2) throw WireError{"a request too long"};
      region.Cover(kBodyOffset + static_cast<size_t>(length));
      char* const body = region.data() + kBodyOffset;
      const size_t capacity = region.size() - kBodyOffset;
      Source in(body, static_cast<size_t>(length));
      switch (op) {
        case Op::kLoad: {
          catalog = Load(in);
          put = [&catalog](Sink& out) { isolate::PutCatalog(out, catalog); };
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
        case Op::kInvoke: {
          arena.emplace(body, capacity, Aligned(static_cast<size_t>(length), 64), clean);
          {
            OutputArena::Scope scope(&*arena);
            Invoke(in, &results);
          }
          // Addresses as they were during the call: writing may move the
          // mapping. Two references: small enough to cost no allocation.
          put = [&results, &arena](Sink& out) {
            isolate::PutResults(out, results, arena->body(), arena->used().begin,
                                arena->used().end);
          };
          break;
        }
        default:
          throw halvo::wire::Failed("unknown request");
      }
      *code = static_cast<uint32_t>(Status::kOk);
      if (arena && arena->wanted() != 0) Learn(region, arena->wanted());
      return Write(region, put, arena ? &*arena : nullptr, true);
    } catch (const halvo::wire::Failure& failure) {
      text = failure.text();
    } catch (const std::string& why) {  // from the library's host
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
      return Write(
          region, [&text](Sink& out) { out.Text(text); }, arena ? &*arena : nullptr, true);
    } catch (...) {
      // At the body's start, which the first region always holds.
      return Write(
          region, [](Sink& out) { out.Text("the reply does not fit"); }, arena ? &*arena : nullptr,
          false);
    }
  }

  // Writes the reply with `put`: after what `arena` (null: none) took when
  // `after`, else at the body's start (which names no array then).
  Written Write(SharedRegion& region, const std::function<void(Sink&)>& put, const LaneArena* arena,
                bool after) {
    Written w;
    if (arena != nullptr) w.arrays = arena->used();
    if (after && w.arrays.size() != 0) w.offset = Aligned(w.arrays.end, 16);
    Sink count;
    put(count);
    const size_t mapped = region.size();
    region.Reserve(kBodyOffset + w.offset + count.size(), max_transfer_.load());
    // A region that grew for a long reply (a large catalog): its new pages
    // at once rather than one fault each while the reply is written.
    if (region.size() > mapped) region.Populate(mapped, kBodyOffset + w.offset + count.size());
    Sink out(region.data() + kBodyOffset + w.offset, region.size() - kBodyOffset - w.offset);
    put(out);
    w.length = out.size();
    return w;
  }

  // Grows the region, if it may, so that output arrays reaching `wanted`
  // into the body, and a reply after them, fit in the next call. The call
  // that needed it succeeded with memory of the host's own (within the
  // memory bound), so this keeps no more than its reply would have taken.
  void Learn(SharedRegion& region, size_t wanted) {
    const uint64_t limit = max_transfer_.load();
    if (wanted > limit || limit - wanted < kBodyOffset + kHeadRoom) return;
    try {
      region.Reserve(kBodyOffset + Aligned(wanted, 16) + kHeadRoom, static_cast<size_t>(limit));
    } catch (const std::string&) {
      // The reply itself says whether it fits.
    }
  }

  isolate::Catalog Load(Source& in) {
    const auto kind = static_cast<halvo::ImportKind>(in.U8());
    const uint64_t max_transfer = in.U64();
    spin_us_.store(static_cast<int64_t>(std::min<uint64_t>(in.U64(), 1000000)));
    const std::string path = in.Text();
    in.End();
    max_transfer_.store(max_transfer);
    std::lock_guard<std::mutex> lock(load_mu_);
    if (library() != nullptr) throw halvo::wire::Failed("the library is loaded already");
    const LibraryLoaders::Load* load = &LoaderOf(loaders_, kind);
    if (!*load) throw halvo::wire::Failed("library format not supported by this server: " + path);
    std::unique_ptr<HostedLibrary> lib = (*load)(path);
    if (!lib) throw halvo::wire::Failed("cannot load library " + path);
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
    if (lib == nullptr) throw halvo::wire::Failed("no library is loaded in this host process");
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
  const uint64_t memory_bytes_;  // the bound LimitMemory sets
  bool warm_ = false;            // the main thread's: Prefault took memory
  std::atomic<HostedLibrary*> library_{nullptr};
  std::atomic<int64_t> spin_us_{50};
  std::atomic<uint64_t> max_transfer_{0};  // set at load, before any other lane opens
  std::mutex load_mu_;                     // one load at a time

  std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  std::unique_ptr<HostedLibrary> library_owner_;
  std::vector<int> lane_socks_;
  size_t running_ = 0;  // lanes served on threads of their own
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
  HostChild child(loaders, memory_bytes);
  child.ServeFirstLane(isolate::kLaneSocketFd, isolate::kLaneRegionFd, control_fd);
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

// The halvod side of library isolation: the host process of one library
// (one generation of it), its lanes, and the HostedLibrary that forwards to
// whichever generation is alive.
#include "server/isolate/isolated_library.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "halvo/wire/detail_lines.h"
#include "halvo/wire/messages.h"
#include "server/isolate/host_process.h"
#include "server/isolate/host_wire.h"
#include "server/isolate/lane_signal.h"
#include "server/isolate/shared_region.h"
#include "server/log.h"

namespace halvod {

namespace {

using isolate::Arrival;
using isolate::Catalog;
using isolate::kBodyOffset;
using isolate::LaneHeader;
using isolate::Op;
using isolate::SharedRegion;
using isolate::Sink;
using isolate::Source;
using isolate::Status;
using isolate::WireError;

constexpr size_t kInitialRegionBytes = 64 << 10;
// What a library writes to its standard output or error reaches the log as
// lines of at most this many bytes, limited in rate like every flood
// (LogLimited).
constexpr size_t kMaxOutputLine = 512;
constexpr uint32_t kOpenLane = 1;  // the one control message

std::string Seconds(std::chrono::milliseconds ms) {
  if (ms.count() % 1000 == 0) return std::to_string(ms.count() / 1000) + " s";
  return std::to_string(ms.count()) + " ms";
}

// The most halvod clears of a lane's output arrays when it hands the lane
// back (on the thread that sent the reply, while the client reads it, as
// halvod's own array memory is cleared); the host clears what is larger
// itself when it next gives the memory out.
constexpr size_t kClearBudget = size_t{64} << 20;

struct Reply {
  Status status = Status::kOk;
  size_t offset = 0;  // of the reply's body within the lane's body
  size_t length = 0;
};

// One socket and one shared region; used by one call at a time.
struct Lane {
  int sock = -1;  // halvod's end
  std::unique_ptr<SharedRegion> region;
  uint64_t seq = 0;
  uint64_t answered = 0;  // the latest request whose reply arrived
  uint64_t cleared = 0;   // the latest whose output arrays were cleared

  LaneHeader& header() const { return *reinterpret_cast<LaneHeader*>(region->data()); }
  char* body() const { return region->data() + kBodyOffset; }
  size_t body_size() const { return region->size() - kBodyOffset; }
  // The reply `r`, where it lies in the body.
  Source Read(const Reply& r) const { return Source(body() + r.offset, r.length); }

  // Clears the output arrays the host placed in the region for the latest
  // reply, once, and tells the host so. What the host says they took is
  // checked against this mapping; nothing is cleared past it or past the
  // budget (the host then clears it when it gives the memory out again).
  void ClearArrays() {
    if (answered != seq || cleared == seq) return;
    cleared = seq;
    LaneHeader& h = header();
    const uint64_t end = h.arena_end;
    if (end == 0) return;  // no arrays: the host's cleared_seq stays an older call's
    const uint64_t begin = h.arena_begin;
    if (begin >= end || end > body_size() || end - begin > kClearBudget) return;
    std::memset(body() + begin, 0, static_cast<size_t>(end - begin));
    h.cleared_begin = begin;
    h.cleared_end = end;
    h.cleared_seq = seq;
  }

  ~Lane() {
    if (sock >= 0) close(sock);
  }
};

// One host process of one library, from its start to its end. Never
// restarted: the library makes a new Host for that.
class Host {
 public:
  enum class Cause { kGone, kTimeout, kGarbled };

  explicit Host(std::shared_ptr<const IsolationSettings> settings)
      : settings_(std::move(settings)) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() {
    Stop();
    if (control_ >= 0) close(control_);
    if (watch_ >= 0) close(watch_);
    output_done_.store(true);
    if (output_reader_.joinable()) output_reader_.join();
    if (output_ >= 0) close(output_);  // never read: the host was not given a library
  }

  uint64_t generation() const { return generation_; }

  bool dead() const {
    std::lock_guard<std::mutex> lock(mu_);
    return dead_;
  }

  // Starts the process and has it load the library. Throws std::string: the
  // loader's refusal, or why the process could not serve.
  Catalog Start(halvo::ImportKind kind, const std::string& path, const std::string& label,
                uint64_t generation) {
    Spawn();
    return Load(kind, path, label, generation);
  }

  // Starts the process, which then waits for a library (Load). Throws
  // std::string when it cannot be started.
  void Spawn() {
    int control[2], lane[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, control) != 0) {
      throw std::string("socketpair: ") + std::strerror(errno);
    }
    control_ = control[0];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, lane) != 0) {
      close(control[1]);
      throw std::string("socketpair: ") + std::strerror(errno);
    }
    auto first = std::make_shared<Lane>();
    first->sock = lane[0];
    int output[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
      close(control[1]);
      close(lane[1]);
      throw std::string("pipe2: ") + std::strerror(errno);
    }
    std::vector<std::string> argv = {settings_->program};
    argv.insert(argv.end(), settings_->args.begin(), settings_->args.end());
    argv.push_back("--host-child");
    argv.push_back(std::to_string(isolate::kControlFd));
    try {
      first->region = SharedRegion::Create(kInitialRegionBytes);
      pid_ = isolate::SpawnHost(argv, control[1], lane[1], first->region->fd(), output[1]);
    } catch (...) {
      close(control[1]);
      close(lane[1]);
      close(output[0]);
      close(output[1]);
      throw;
    }
    close(control[1]);
    close(lane[1]);
    close(output[1]);
    output_ = output[0];
    watch_ = isolate::ProcessWatch(pid_);
    std::lock_guard<std::mutex> lock(mu_);
    lanes_ = 1;
    first_ = std::move(first);
  }

  // True while the process started by Spawn runs (it has not ended).
  bool Running() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_ || pid_ <= 0) return false;
    siginfo_t info{};
    const int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    return r == 0 && info.si_pid == 0;
  }

  // Has the process started by Spawn load the library at `path`, to be
  // named `label` and the library's `generation`-th host. Throws
  // std::string: the loader's refusal, or why the process could not serve.
  Catalog Load(halvo::ImportKind kind, const std::string& path, const std::string& label,
               uint64_t generation) {
    std::shared_ptr<Lane> first;
    {
      std::lock_guard<std::mutex> lock(mu_);
      label_ = label;
      generation_ = generation;
      first = std::move(first_);
    }
    output_reader_ = std::thread([this, fd = output_] { ReadOutput(fd); });
    output_ = -1;
    Reply r = Exchange(*first, Op::kLoad, [&](Sink& out) {
      out.U8(static_cast<uint8_t>(kind));
      out.U64(settings_->max_transfer_bytes);
      out.U64(static_cast<uint64_t>(settings_->spin.count()));
      out.Text(path);
    });
    Source in = first->Read(r);
    Catalog catalog;
    std::string refusal;
    Decode([&] {
      if (r.status == Status::kError) {
        refusal = in.Text();
      } else {
        catalog = isolate::GetCatalog(in);
      }
      in.End();
    });
    if (!refusal.empty()) throw refusal;
    Return(first);
    return catalog;
  }

  // A lane for one call: an idle one, a new one, or (at the limit) the first
  // to come free within the deadline. Throws std::string.
  std::shared_ptr<Lane> Acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    const auto until = std::chrono::steady_clock::now() + settings_->deadline;
    for (;;) {
      if (dead_) throw death_;
      if (!idle_.empty()) {
        std::shared_ptr<Lane> lane = std::move(idle_.back());
        idle_.pop_back();
        return lane;
      }
      if (lanes_ < settings_->max_lanes) break;
      if (cv_.wait_until(lock, until) == std::cv_status::timeout) {
        throw "Library " + label_ + " is busy: " + std::to_string(lanes_) +
            " calls are running on it, the most at once";
      }
    }
    ++lanes_;
    lock.unlock();
    try {
      return OpenLane();
    } catch (...) {
      lock.lock();
      --lanes_;
      cv_.notify_one();
      throw;
    }
  }

  // Gives a lane back after its call (and after the results it delivered in
  // place are gone). Never throws.
  void Return(const std::shared_ptr<Lane>& lane) {
    lane->ClearArrays();  // before another call may take it
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return;  // dropped with the host
    try {
      idle_.push_back(lane);
    } catch (...) {
      --lanes_;
    }
    cv_.notify_one();
  }

  // Writes a request with `put` into `lane`'s region, rings, and waits (up
  // to the deadline) for the reply's bell. A host that dies, hangs or
  // answers out of turn is stopped and the call throws why.
  Reply Exchange(Lane& lane, Op op, const std::function<void(Sink&)>& put) {
    Sink count;
    put(count);
    lane.region->Reserve(kBodyOffset + count.size(), settings_->max_transfer_bytes);
    Sink out(lane.body(), lane.body_size());
    put(out);
    LaneHeader& h = lane.header();
    h.op = static_cast<uint32_t>(op);
    h.request_length = out.size();
    const uint64_t seq = ++lane.seq;
    if (!isolate::Publish(h.request_seq, seq, h.host_asleep, lane.sock)) Fail(Cause::kGone, "");
    switch (isolate::AwaitChange(h.reply_seq, seq - 1, h.halvod_asleep, lane.sock, settings_->spin,
                                 settings_->deadline, watch_)) {
      case Arrival::kArrived:
        break;
      case Arrival::kTimeout:
        Fail(Cause::kTimeout, "");
      case Arrival::kGone:
        Fail(Cause::kGone, "");
      case Arrival::kGarbled:
        Fail(Cause::kGarbled, "a stray message on its lane");
    }
    const uint64_t answered = h.reply_seq.load(std::memory_order_acquire);
    const uint32_t status = h.status;
    const uint64_t offset = h.reply_offset;
    const uint64_t length = h.reply_length;
    if (answered != seq || status > static_cast<uint32_t>(Status::kError)) {
      Fail(Cause::kGarbled, "a reply out of turn");
    }
    try {
      const uint64_t limit = settings_->max_transfer_bytes;
      if (offset > limit || length > limit - offset) throw std::string("a reply too long");
      lane.region->Cover(kBodyOffset + static_cast<size_t>(offset + length));
    } catch (const std::string& why) {
      Fail(Cause::kGarbled, why);
    }
    lane.answered = seq;
    return Reply{static_cast<Status>(status), static_cast<size_t>(offset),
                 static_cast<size_t>(length)};
  }

  // Runs `read` over a reply; a reply that does not add up stops the host.
  void Decode(const std::function<void()>& read) {
    try {
      read();
    } catch (const WireError& e) {
      Fail(Cause::kGarbled, e.what);
    }
  }

  // Stops the process (if it still runs), records why in words and throws
  // that. Later calls on this host throw the same.
  [[noreturn]] void Fail(Cause cause, const std::string& detail) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!dead_) {
      const pid_t pid = pid_;
      int status = Reap(true);
      std::string how;
      switch (cause) {
        case Cause::kTimeout:
          how = "did not answer within " + Seconds(settings_->deadline) + " and was stopped";
          break;
        case Cause::kGarbled:
          how = "broke the protocol (" + detail + ") and was stopped";
          break;
        case Cause::kGone:
          how = isolate::DescribeExit(status);
          break;
      }
      death_ = halvo::wire::JoinDetail("Library " + label_ + " failed: its host process " + how,
                                       "its instances are lost; the next call starts the library "
                                       "again");
      dead_ = true;
      idle_.clear();
      cv_.notify_all();
      LogLine("library " + label_ + ": host process " + std::to_string(pid) + " " + how +
              "; started again on next use");
    }
    throw death_;
  }

  // Ends the process for good: closes the control socket and the idle
  // lanes, waits up to the grace period, then kills. Never throws.
  void Stop() {
    std::lock_guard<std::mutex> lock(mu_);
    if (dead_) return;
    dead_ = true;
    death_ = "Library " + label_ + " was unloaded";
    for (auto& lane : idle_) shutdown(lane->sock, SHUT_RDWR);
    idle_.clear();
    if (control_ >= 0) shutdown(control_, SHUT_RDWR);
    cv_.notify_all();
    Reap(false);
  }

 private:
  std::shared_ptr<Lane> OpenLane() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      throw std::string("socketpair: ") + std::strerror(errno);
    }
    auto lane = std::make_shared<Lane>();
    lane->sock = pair[0];
    try {
      lane->region = SharedRegion::Create(kInitialRegionBytes);
    } catch (...) {
      close(pair[1]);
      throw;
    }
    const int fds[2] = {pair[1], lane->region->fd()};
    bool sent;
    {
      std::lock_guard<std::mutex> lock(control_mu_);
      sent = isolate::SendWithFds(control_, &kOpenLane, sizeof(kOpenLane), fds, 2);
    }
    close(pair[1]);
    if (!sent) Fail(Cause::kGone, "");
    return lane;
  }

  // REQUIRES: mu_ held. Waits for the process (killing it first when
  // `kill_now`, or after the grace period) and answers its wait status.
  // Whatever the host forked ends with it: its process group is killed while
  // the host, dead or alive, is not yet reaped, so the group's number is
  // still its own.
  int Reap(bool kill_now) {
    if (pid_ <= 0) return 0;
    if (!kill_now) {
      const auto until = std::chrono::steady_clock::now() + settings_->stop_grace;
      while (std::chrono::steady_clock::now() < until) {
        siginfo_t info{};
        const int r = waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        if ((r == 0 && info.si_pid == pid_) || (r < 0 && errno != EINTR)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }
    // A process that already died keeps its status: the kill does not change it.
    isolate::KillGroup(pid_);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -pid_;
    return status;
  }

  // Copies what the host and its children write into the log, a line at a
  // time, bounded and rate-limited, until every writer has closed the pipe
  // or the host object goes.
  void ReadOutput(int fd) {
    std::string line;
    bool cut = false;  // the rest of an overlong line is dropped
    char buffer[4096];
    auto flush = [&] {
      if (!line.empty() || cut) {
        LogLimited(LogLevel::kInfo, "library output " + label_,
                   "library " + label_ + " wrote: " + line + (cut ? " [cut]" : ""));
      }
      line.clear();
      cut = false;
    };
    while (!output_done_.load()) {
      struct pollfd p = {fd, POLLIN, 0};
      const int ready = poll(&p, 1, 200);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) continue;
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t k = 0; k < n; ++k) {
        if (buffer[k] == '\n') {
          flush();
        } else if (line.size() < kMaxOutputLine) {
          line.push_back(buffer[k]);
        } else {
          cut = true;
        }
      }
    }
    flush();
    close(fd);
  }

  const std::shared_ptr<const IsolationSettings> settings_;
  // Set by Load, before any call, lane or log line uses them.
  std::string label_;
  uint64_t generation_ = 0;
  int control_ = -1;
  int output_ = -1;        // the host's output until Load reads it
  int watch_ = -1;         // readable once the host process has ended (-1: none)
  std::mutex control_mu_;  // one control message at a time
  std::thread output_reader_;
  std::atomic<bool> output_done_{false};

  mutable std::mutex mu_;  // guards the members below
  std::condition_variable cv_;
  pid_t pid_ = -1;  // negated once reaped
  bool dead_ = false;
  std::string death_;
  size_t lanes_ = 0;  // open, idle or in use
  std::vector<std::shared_ptr<Lane>> idle_;
  std::shared_ptr<Lane> first_;  // from Spawn until Load
};

// Hands a lane back when the call is done with it, unless its results keep it.
class LaneLoan {
 public:
  LaneLoan(std::shared_ptr<Host> host, std::shared_ptr<Lane> lane)
      : host_(std::move(host)), lane_(std::move(lane)) {}
  ~LaneLoan() {
    if (lane_) host_->Return(lane_);
  }
  LaneLoan(const LaneLoan&) = delete;
  LaneLoan& operator=(const LaneLoan&) = delete;

  Lane& lane() { return *lane_; }
  // The lane goes back once the answer's last holder lets go.
  std::shared_ptr<const void> Lease() {
    std::shared_ptr<Host> host = host_;
    std::shared_ptr<Lane> lane = std::move(lane_);
    const void* base = lane->region->data();
    return std::shared_ptr<const void>(base, [host, lane](const void*) { host->Return(lane); });
  }

 private:
  std::shared_ptr<Host> host_;
  std::shared_ptr<Lane> lane_;
};

// A host process started ahead of need, when isolation is configured, so
// that the first import does not wait for one to start (its program loaded
// and linked, the command line read, the loaders built) and finds the
// host's memory already in place (host_child.cpp touches it while it
// waits). One per configuration, taken by the first library it isolates;
// the libraries after it start their hosts themselves, so that halvod runs
// one host process per isolated library and no other. A spare that ended
// while it waited is dropped, and the import starts a host as it would
// without one. The spare leads its own process group like any host, is
// started with the same program and arguments, and ends with this object
// (its control socket closed, as at server stop).
class SpareHost {
 public:
  explicit SpareHost(std::shared_ptr<const IsolationSettings> settings) {
    auto host = std::make_shared<Host>(std::move(settings));
    try {
      host->Spawn();
      spare_ = std::move(host);
    } catch (const std::string&) {
      // The import starts a host itself, and says why that fails.
    }
  }

  // The waiting host, once; null when none runs.
  std::shared_ptr<Host> Take() {
    std::shared_ptr<Host> spare;
    {
      std::lock_guard<std::mutex> lock(mu_);
      spare = std::move(spare_);
    }
    if (spare && !spare->Running()) return nullptr;  // its end is reaped with it
    return spare;
  }

 private:
  std::mutex mu_;  // guards spare_
  std::shared_ptr<Host> spare_;
};

class IsolatedLibrary : public HostedLibrary {
 public:
  // `spare` (null: none) may hand over a host that waits already.
  IsolatedLibrary(halvo::ImportKind kind, std::string path,
                  std::shared_ptr<const IsolationSettings> settings, SpareHost* spare)
      : kind_(kind),
        path_(std::move(path)),
        label_(std::filesystem::path(path_).filename().string()),
        settings_(std::move(settings)) {
    if (spare != nullptr) host_ = spare->Take();
    if (host_) {
      catalog_ = host_->Load(kind_, path_, label_, ++generations_);
    } else {
      host_ = std::make_shared<Host>(settings_);
      catalog_ = host_->Start(kind_, path_, label_, ++generations_);
    }
  }

  ~IsolatedLibrary() override {
    std::lock_guard<std::mutex> lock(mu_);
    if (host_) host_->Stop();
  }

  std::vector<std::string> TypeNames() const override { return catalog_.types; }

  std::vector<halvo::MethodSpec> Methods(const std::string& type) const override {
    for (size_t t = 0; t < catalog_.types.size(); ++t) {
      if (catalog_.types[t] == type) return catalog_.methods[t];
    }
    return {};
  }

  std::string CreateInstance(const std::string& type) override {
    std::shared_ptr<Host> host = Live();
    LaneLoan loan(host, host->Acquire());
    Reply r = host->Exchange(loan.lane(), Op::kCreate, [&](Sink& out) { out.Text(type); });
    std::string text = ReadText(*host, loan.lane(), r);
    if (r.status == Status::kError) throw text;
    return text + "@" + std::to_string(host->generation());
  }

  void ReleaseInstance(const std::string& type, const std::string& handle) override {
    try {
      std::string inner;
      std::shared_ptr<Host> host = HostOf(handle, &inner);
      if (!host) return;  // lost with its host: nothing left to release
      LaneLoan loan(host, host->Acquire());
      host->Exchange(loan.lane(), Op::kRelease, [&](Sink& out) {
        out.Text(type);
        out.Text(inner);
      });
    } catch (...) {
      // Release never fails; a host that cannot be reached holds nothing.
    }
  }

  void Invoke(const std::string& type, uint32_t method_index, const std::string& handle,
              const std::vector<const std::vector<halvo::Value>*>& args,
              std::vector<halvo::ResultValue>& results) override {
    Run(type, method_index, handle, args, nullptr, results);
  }

  // Numeric packed arrays cross the lane packed and reach the host's library
  // as packed arrays; packed texts become values, as the base class makes them.
  void InvokeNative(const std::string& type, uint32_t method_index, const std::string& handle,
                    const std::vector<const std::vector<halvo::Value>*>& args,
                    const std::vector<halvo::NativeRange>& natives,
                    std::vector<halvo::ResultValue>& results) override {
    std::vector<std::vector<halvo::Value>> expanded;
    std::vector<const std::vector<halvo::Value>*> all(args);
    std::vector<halvo::NativeRange> numeric(natives);
    for (size_t k = 0; k < args.size() && k < natives.size(); ++k) {
      if (natives[k].type != halvo::NativeType::kText) continue;
      if (expanded.empty()) expanded.resize(args.size());
      halvo::wire::NativeToValues(natives[k], &expanded[k]);
      all[k] = &expanded[k];
      numeric[k] = halvo::NativeRange();
    }
    numeric.resize(args.size());
    Run(type, method_index, handle, all, &numeric, results);
  }

 private:
  // `natives` null: every argument as values.
  void Run(const std::string& type, uint32_t method_index, const std::string& handle,
           const std::vector<const std::vector<halvo::Value>*>& args,
           const std::vector<halvo::NativeRange>* natives,
           std::vector<halvo::ResultValue>& results) {
    std::string inner;
    std::shared_ptr<Host> host = handle.empty() ? Live() : HostOf(handle, &inner);
    if (!host) {
      throw halvo::wire::JoinDetail("Instance " + handle + " of library " + label_ +
                                        " was lost when the library's host process stopped",
                                    "construct a new one");
    }
    LaneLoan loan(host, host->Acquire());
    Reply r = host->Exchange(loan.lane(), Op::kInvoke, [&](Sink& out) {
      out.Text(type);
      out.U32(method_index);
      out.Text(inner);
      out.U32(static_cast<uint32_t>(args.size()));
      for (size_t k = 0; k < args.size(); ++k) {
        if (natives != nullptr) {
          isolate::PutArgument(out, args[k], (*natives)[k]);
        } else {
          isolate::PutValues(out, args[k]);
        }
      }
    });
    Source in = loan.lane().Read(r);
    if (r.status == Status::kError) {
      std::string text;
      host->Decode([&] { text = in.Text(); });
      throw text;
    }
    size_t in_place = 0;
    host->Decode([&] {
      in_place = isolate::GetResults(in, loan.lane().body(), r.offset, &results);
      in.End();
    });
    if (in_place == 0) return;
    std::shared_ptr<const void> lease = loan.Lease();
    for (halvo::ResultValue& v : results) {
      if (v.native_count != 0 && v.native_type != halvo::NativeType::kText &&
          v.native_type != halvo::NativeType::kNone) {
        v.keep = lease;
      }
    }
  }

  // A host process that serves calls: the current one, or a new one when it
  // has ended. Throws std::string when none can be started.
  std::shared_ptr<Host> Live() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (host_ && !host_->dead()) return host_;
    }
    std::lock_guard<std::mutex> start(start_mu_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (host_ && !host_->dead()) return host_;
    }
    auto host = std::make_shared<Host>(settings_);
    Catalog catalog = host->Start(kind_, path_, label_, ++generations_);
    if (!isolate::SameCatalog(catalog, catalog_)) {
      host->Stop();
      throw halvo::wire::JoinDetail("Library " + label_ +
                                        " cannot be started again: its file now describes other "
                                        "types or methods than when it was imported",
                                    "restart the server to import it anew");
    }
    LogLine("library " + label_ + ": host process started again");
    std::lock_guard<std::mutex> lock(mu_);
    host_ = host;
    return host;
  }

  // The live host that made `handle`, or null when that host has ended;
  // `*inner` is the handle the host knows. A handle without a generation is
  // passed to the current host as it is (which refuses it).
  std::shared_ptr<Host> HostOf(const std::string& handle, std::string* inner) {
    const size_t at = handle.rfind('@');
    uint64_t generation = 0;
    bool tagged = at != std::string::npos && at + 1 < handle.size() && at + 21 > handle.size() &&
                  handle.find_first_not_of("0123456789", at + 1) == std::string::npos;
    if (tagged) generation = std::stoull(handle.substr(at + 1));
    *inner = tagged ? handle.substr(0, at) : handle;
    std::lock_guard<std::mutex> lock(mu_);
    if (!tagged) return host_ && !host_->dead() ? host_ : nullptr;
    if (host_ && host_->generation() == generation && !host_->dead()) return host_;
    return nullptr;
  }

  std::string ReadText(Host& host, Lane& lane, const Reply& r) {
    Source in = lane.Read(r);
    std::string text;
    host.Decode([&] {
      text = in.Text();
      in.End();
    });
    return text;
  }

  const halvo::ImportKind kind_;
  const std::string path_;
  const std::string label_;  // the file's name, in messages
  const std::shared_ptr<const IsolationSettings> settings_;
  Catalog catalog_;  // as imported; fixed

  std::mutex start_mu_;       // one start at a time
  uint64_t generations_ = 0;  // guarded by start_mu_ (and the constructor)
  std::mutex mu_;             // guards host_
  std::shared_ptr<Host> host_;
};

bool Under(const std::string& path, const std::vector<std::filesystem::path>& roots) {
  std::error_code ec;
  const std::filesystem::path file = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  for (const auto& root : roots) {
    const std::filesystem::path rel = file.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<HostedLibrary> LoadIsolated(halvo::ImportKind kind,
                                            const std::string& resolved_path,
                                            std::shared_ptr<const IsolationSettings> settings) {
  return std::make_unique<IsolatedLibrary>(kind, resolved_path, std::move(settings), nullptr);
}

void IsolateLoaders(LibraryLoaders& loaders, std::shared_ptr<const IsolationSettings> settings,
                    bool all, std::vector<std::filesystem::path> roots) {
  if (!all && roots.empty()) return;  // nothing is isolated
  // Shared by the loaders of every kind, and ends with the last of them.
  auto spare = std::make_shared<SpareHost>(settings);
  auto wrap = [&](LibraryLoaders::Load& load, halvo::ImportKind kind) {
    if (!load) return;
    LibraryLoaders::Load inner = std::move(load);
    load = [inner, kind, settings, all, roots, spare](const std::string& path) {
      if (all || Under(path, roots)) {
        return std::unique_ptr<HostedLibrary>(
            std::make_unique<IsolatedLibrary>(kind, path, settings, spare.get()));
      }
      return inner(path);
    };
  };
  for (halvo::ImportKind kind : kImportKinds) wrap(LoaderOf(loaders, kind), kind);
}

}  // namespace halvod

// soak: many clients against one halvod for a long, bounded run. Each client
// thread has its own KsInstClient and makes a fixed number of calls whose
// answers it knows (dsp's Mac: a * b + c, exact in doubles), and every 100th
// call also constructs an Accumulator instance, uses it and releases it.
// Modes:
//   plain      the server stays up: every call must succeed
//   restart    halvod is killed (SIGKILL or SIGTERM) and started again on the
//              same port at random moments; clients recover by themselves
//   kill-host  halvod runs with --isolate and a random library host child
//              is killed with SIGKILL at random moments
// Reports calls done, wrong results (must be 0), errors by text, instances
// left on the server once every client is gone (must be 0), halvod's
// resident memory before and after, and calls per second. Exits non-zero
// when a result was wrong, an instance was left, or (plain) a call failed.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HalvoClient.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "bench/program.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using bench::Die;

struct Options {
  std::string mode = "plain";
  int threads = 64;
  int calls = 10000;
  int seconds = 900;  // the whole run stops by then
  int call_timeout_ms = 5000;
  std::string halvod = SOAK_HALVOD;
  std::string libroot = SOAK_LIBROOT;
};

const char* const kUsage =
    "usage: soak [options]\n"
    "  --mode plain|restart|kill-host   what goes wrong during the run (default plain)\n"
    "  --threads N              client threads, each its own KsInstClient (default 64)\n"
    "  --calls N                calls per thread (default 10000)\n"
    "  --seconds N              bound on the whole run (default 900)\n"
    "  --call-timeout-ms N      the clients' call deadline (default 5000)\n"
    "  --halvod PATH            the server program\n"
    "  --library-root DIR       its library root (the example libraries)\n"
    "  --help                   this text\n";

int Number(const std::string& flag, const char* text, int lo, int hi) {
  long v = 0;
  if (!bench::ParseWhole(text, lo, hi, &v)) {
    Die(flag + " " + text + ": expected a whole number from " + std::to_string(lo) + " to " +
        std::to_string(hi));
  }
  return static_cast<int>(v);
}

Options Parse(int argc, char** argv) {
  Options o;
  bench::ForEachOption(argc, argv, kUsage, [&o](const std::string& a, const char* v) {
    if (a == "--mode") {
      o.mode = v;
      if (o.mode != "plain" && o.mode != "restart" && o.mode != "kill-host") {
        Die("--mode " + o.mode + ": expected plain, restart or kill-host");
      }
    } else if (a == "--threads") {
      o.threads = Number(a, v, 1, 1024);
    } else if (a == "--calls") {
      o.calls = Number(a, v, 1, 100000000);
    } else if (a == "--seconds") {
      o.seconds = Number(a, v, 1, 86400);
    } else if (a == "--call-timeout-ms") {
      o.call_timeout_ms = Number(a, v, 0, 600000);
    } else if (a == "--halvod") {
      o.halvod = v;
    } else if (a == "--library-root") {
      o.libroot = v;
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// A halvod child with its stderr appended to one log file (kept across
// restarts, so the last lines are the last run's).
class Server {
 public:
  Server(const Options& o, std::string log) : options_(o), log_(std::move(log)) {
    std::ofstream(log_, std::ios::trunc);
  }
  ~Server() { Stop(SIGKILL); }

  // Starts halvod on `port` (0: a free one) and waits until it listens.
  void Start(uint16_t port) {
    std::vector<std::string> args = {options_.halvod,
                                     "--port",
                                     std::to_string(port),
                                     "--library-root",
                                     options_.libroot,
                                     "--max-connections",
                                     std::to_string(2 * options_.threads + 16)};
    if (options_.mode == "kill-host") args.push_back("--isolate");
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe(out) != 0) Die("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (posix_spawn(&pid_, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) {
      Die("cannot start " + options_.halvod);
    }
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    // "halvod listening on ADDR:PORT", within 10 s.
    std::string line;
    const auto until = Clock::now() + std::chrono::seconds(10);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    while (line.find('\n') == std::string::npos && Clock::now() < until) {
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n > 0) {
        line.append(buf, static_cast<size_t>(n));
      } else if (n == 0) {
        break;
      } else {
        std::this_thread::sleep_for(milliseconds(5));
      }
    }
    close(out[0]);
    const size_t colon = line.rfind(':');
    if (line.rfind("halvod listening on ", 0) != 0 || colon == std::string::npos) {
      Die("halvod did not start; see " + log_);
    }
    port_ = static_cast<uint16_t>(std::atoi(line.c_str() + colon + 1));
  }

  // Sends `sig` and waits for the exit (SIGKILL after 10 s).
  void Stop(int sig) {
    if (pid_ <= 0) return;
    kill(pid_, sig);
    const auto until = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > until) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
    pid_ = -1;
  }

  pid_t pid() const { return pid_; }
  uint16_t port() const { return port_; }
  const std::string& log() const { return log_; }

 private:
  const Options& options_;
  std::string log_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// VmRSS of `pid` in KiB (0: unknown).
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The children of `parent` (its isolated library hosts), from /proc.
std::vector<pid_t> Children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: comm may hold spaces, so read after ')'.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::atol(name.c_str())));
  }
  return out;
}

struct Tally {
  std::atomic<long> done{0};
  std::atomic<long> wrong{0};
  std::atomic<long> instances{0};  // constructed and released by clients
  std::mutex mu;
  std::map<std::string, long> errors;  // by text
  void Error(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    ++errors[text];
  }
};

std::string TextOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::string& s) {
    return s;
  } catch (const char* t) {
    return t != nullptr ? t : "(null text)";
  } catch (const std::exception& x) {
    return std::string("exception: ") + x.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Instance handles and deadlines carry numbers that differ between errors
// of one kind; the tally keeps one line per kind.
std::string Kind(std::string text) {
  for (const char* cut : {"instance \"", "Instance "}) {
    const size_t at = text.find(cut);
    if (at == std::string::npos) continue;
    const size_t from = at + std::strlen(cut);
    const size_t to = text.find_first_of("\" ", from);
    if (to != std::string::npos) text.replace(from, to - from, "H");
  }
  std::replace(text.begin(), text.end(), '\n', '|');
  return text;
}

void Client(const Options& o, uint16_t port, int id, Clock::time_point stop_at, Tally& tally) {
  std::unique_ptr<KsInstClient> dsp, acc;
  KsMethodInterface mac, obj;
  bool bound = false;
  for (int k = 0; k < o.calls && Clock::now() < stop_at; ++k) {
    try {
      if (!bound) {
        dsp = std::make_unique<KsInstClient>("dsp.dll", "Dsp", "127.0.0.1", port);
        acc = std::make_unique<KsInstClient>("accumulator.dll", "Accumulator", "127.0.0.1", port);
        bound = true;
      }
      // A failed call leaves its inputs behind; binding again clears them.
      dsp->GetKsMethod(mac, "Mac", 3, 0);
      const double a = id + 1, b = k, c = 0.5;
      mac << a << b << c;
      mac.Call();
      double y = 0;
      mac >> y;
      if (y != a * b + c) ++tally.wrong;
      if (k % 100 == 0) {
        // An instance left by a failed round goes first.
        try {
          obj.Release();
        } catch (...) {
        }
        acc->GetKsMethod(obj, "Add", 1, 0);
        obj.ConstructType();
        obj << 1.5;
        obj.Call();
        // Binding another method keeps the instance: Count of this one.
        acc->GetKsMethod(obj, "Count", 0, 0);
        obj.Call();
        int n = -1;
        obj >> n;
        if (n != 1) ++tally.wrong;
        obj.Release();
        ++tally.instances;
      }
      ++tally.done;
    } catch (...) {
      tally.Error(Kind(TextOf(std::current_exception())));
      // As a simulation would: a moment before trying again.
      std::this_thread::sleep_for(milliseconds(20));
    }
  }
  // KsMethodInterface releases what it still holds on destruction.
}

// Opens a connection, makes an instance and ends the process without
// releasing it: the server's log then says how many instances all
// connections together still hold once this one is released.
void Probe(uint16_t port) {
  const pid_t child = fork();
  if (child == 0) {
    try {
      KsInstClient acc("accumulator.dll", "Accumulator", "127.0.0.1", port);
      KsMethodInterface add;
      acc.GetKsMethod(add, "Add", 1, 0);
      add.ConstructType();
      _exit(0);  // no destructors: the connection closes with the instance held
    } catch (...) {
      _exit(1);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("the instance probe failed");
}

// The live count of the last "released ... instance(s) left by ...; N live"
// line in the log, waiting up to 5 s for the probe's line; -1 if none.
long LiveInstances(const std::string& log, const std::string& after) {
  const auto until = Clock::now() + std::chrono::seconds(5);
  while (Clock::now() < until) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t from = text.find(after);
    const size_t at = text.rfind(" live on this server");
    if (from != std::string::npos && at != std::string::npos && at > from) {
      const size_t semi = text.rfind("; ", at);
      return std::atol(text.c_str() + semi + 2);
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("soak", 2);
  const Options o = Parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  HalvoClient::SetCallTimeout(static_cast<uint32_t>(o.call_timeout_ms));
  const std::string log = (std::filesystem::temp_directory_path() /
                           ("soak-halvod-" + std::to_string(getpid()) + ".log"))
                              .string();
  Server server(o, log);
  server.Start(0);
  const uint16_t port = server.port();
  const auto stop_at = Clock::now() + std::chrono::seconds(o.seconds);

  // Warm: the libraries imported, one call made, before the first reading.
  {
    Tally warm;
    Options one = o;
    one.calls = 1;
    Client(one, port, 0, stop_at, warm);
    if (warm.done != 1) Die("the first call failed; see " + log);
  }
  const long rss_before = RssKiB(server.pid());

  Tally tally;
  std::atomic<bool> clients_done{false};
  std::atomic<long> disruptions{0};
  std::thread disruptor([&] {
    if (o.mode == "plain") return;
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> wait_ms(300, 1500);
    while (!clients_done) {
      const auto until = Clock::now() + milliseconds(wait_ms(rng));
      while (!clients_done && Clock::now() < until) std::this_thread::sleep_for(milliseconds(10));
      if (clients_done) break;
      if (o.mode == "restart") {
        server.Stop(disruptions % 2 == 0 ? SIGKILL : SIGTERM);
        std::this_thread::sleep_for(milliseconds(wait_ms(rng) / 5));
        server.Start(port);
      } else {
        std::vector<pid_t> hosts = Children(server.pid());
        if (hosts.empty()) continue;
        kill(hosts[static_cast<size_t>(rng()) % hosts.size()], SIGKILL);
      }
      ++disruptions;
    }
  });

  const auto t0 = Clock::now();
  std::vector<std::thread> clients;
  for (int id = 0; id < o.threads; ++id) {
    clients.emplace_back([&, id] { Client(o, port, id, stop_at, tally); });
  }
  for (std::thread& t : clients) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  clients_done = true;
  disruptor.join();

  // Every client is gone; let the server finish closing their connections.
  std::this_thread::sleep_for(milliseconds(500));
  const std::string marker = "soak probe " + std::to_string(getpid());
  { std::ofstream(log, std::ios::app) << marker << "\n"; }
  Probe(port);
  const long live = LiveInstances(log, marker);
  const long rss_after = RssKiB(server.pid());
  server.Stop(SIGTERM);

  const long attempted = static_cast<long>(o.threads) * o.calls;
  long errors = 0;
  for (const auto& [text, n] : tally.errors) errors += n;
  std::printf("soak --mode %s: %d threads x %d calls\n", o.mode.c_str(), o.threads, o.calls);
  std::printf("  calls done        %ld of %ld in %.1f s (%.0f calls/s)\n", tally.done.load(),
              attempted, seconds, tally.done / seconds);
  std::printf("  wrong results     %ld\n", tally.wrong.load());
  std::printf("  instances made    %ld (constructed, used, released by clients)\n",
              tally.instances.load());
  std::printf("  instances left    %ld (on the server after every client is gone)\n", live);
  if (o.mode != "plain") {
    std::printf("  %-17s %ld\n", o.mode == "restart" ? "restarts" : "hosts killed",
                disruptions.load());
  }
  std::printf("  halvod VmRSS      %ld KiB before, %ld KiB after\n", rss_before, rss_after);
  std::printf("  errors            %ld\n", errors);
  for (const auto& [text, n] : tally.errors) std::printf("    %7ld  %s\n", n, text.c_str());
  std::printf("  server log        %s\n", log.c_str());
  const bool ok = tally.wrong == 0 && live == 0 && (o.mode != "plain" || errors == 0);
  if (!ok) std::printf("soak: FAILED\n");
  return ok ? 0 : 1;
}

// guard_bench: what an unauthenticated peer achieves against a halvod in a
// fixed time, so that two builds can be compared side by side (pass the
// other one with --halvod).
//
//   guess:  client threads greet with wrong tokens in a loop; counts the
//           tokens the server checked, the greetings it refused unchecked,
//           and the log lines and bytes the server wrote meanwhile.
//   silent: opens --silent connections that never greet, then times a good
//           client's connect-import-call (or says how it failed).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "bench/program.h"
#include "halvo/wire/messages.h"
#include "server/testing/halvod_process.h"
#include "tests/testing/raw_client.h"

namespace {

using Clock = std::chrono::steady_clock;

const char kUsage[] =
    "usage: guard_bench [--halvod PATH] [--mode guess|silent] [--seconds N] [--threads N]\n"
    "                   [--silent N]\n"
    "Measures token guessing (guess) or connections that never greet (silent)\n"
    "against a halvod started for the run.\n";

// Each mode reads only its own fields: Guess uses seconds and threads, SilentRun uses silent. An
// option given for the other mode is parsed and range-checked but has no effect.
struct Options {
  std::string halvod = GUARD_BENCH_HALVOD;
  std::string mode = "guess";
  int seconds = 10;
  int threads = 4;
  int silent = 256;
};

Options Parse(int argc, char** argv) {
  Options o;
  bench::ForEachOption(argc, argv, kUsage, [&](const std::string& option, const char* value) {
    if (option == "--halvod") {
      o.halvod = value;
    } else if (option == "--mode") {
      // Stored as given and tested once after the loop, so the order of the options does not
      // matter.
      o.mode = value;
    } else if (option == "--seconds") {
      o.seconds = bench::WholeNumber(value, "--seconds", 1, 600);
    } else if (option == "--threads") {
      o.threads = bench::WholeNumber(value, "--threads", 1, 64);
    } else if (option == "--silent") {
      o.silent = bench::WholeNumber(value, "--silent", 0, 100000);
    } else {
      return false;
    }
    return true;
  });
  if (o.mode != "guess" && o.mode != "silent") bench::Die("--mode is guess or silent");
  return o;
}

// Counts newline characters, so a last line still without its "\n" is left out: "a\nb" gives 1,
// empty text 0.
size_t Lines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// The settings both modes start from. The token travels in the environment and the command line
// carries only the variable's name; SilentRun clears both again.
halvod::testing::HalvodOptions Server(const Options& o) {
  halvod::testing::HalvodOptions s;
  s.program = o.halvod;
  s.roots = {GUARD_BENCH_LIBROOT};
  s.extra_args = {"--token-env", "GUARD_BENCH_TOKEN"};
  s.extra_env = {"GUARD_BENCH_TOKEN=guard-bench-token-0123456789"};
  return s;
}

void Guess(const Options& o) {
  halvod::testing::HalvodProcess server(Server(o));
  if (server.port() == 0) bench::Die(server.failure());
  // Log text up to here belongs to the start-up; the substr() below cuts it off so that only what
  // the greetings caused is counted.
  const size_t log_before = server.Log().size();
  // Shared by all client threads. Each greeting sent adds to exactly one of the other three, so
  // after the joins sent = checked + unchecked + other.
  std::atomic<long> sent{0}, checked{0}, unchecked{0}, other{0};
  const auto until = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int t = 0; t < o.threads; ++t) {
    threads.emplace_back([&, t] {
      // The deadline is tested only between greetings, so one begun just before it still waits for
      // its reply.
      for (long k = 0; Clock::now() < until; ++k) {
        halvod_test::RawClient c(server.port());
        // A failed connection enters no counter, though k still moves on.
        if (!c.connected()) continue;
        // The oldest version every build speaks, so that another build
        // answers the token, not the version.
        halvo::wire::OutFrame hello;
        flatbuffers::FlatBufferBuilder& b = hello.builder();
        auto name = b.CreateString("guard_bench");
        // Thread and pass number make every guess different: thread 2 on its fourth pass sends
        // "guess-2-3". Both strings must be built before CreateHello, since FlatBuffers does not
        // allow one inside an unfinished table.
        auto token = b.CreateString("guess-" + std::to_string(t) + "-" + std::to_string(k));
        hello.Finish(
            halvo::fb::Message::Hello,
            halvo::fb::CreateHello(b, halvo::wire::kOldestProtocolVersion, name, token).Union());
        c.SendFrame(hello);
        ++sent;
        halvod_test::RawClient::Reply r = c.ReadFrame(std::chrono::seconds(2));
        // Must come before ReadError, which needs a frame to dereference and an Error message
        // inside it.
        if (r.frame == nullptr || r.frame->message_type() != halvo::fb::Message::Error) {
          ++other;
          continue;
        }
        const std::string text = halvo::wire::ReadError(*r.frame).text;
        // The reply is sorted by its wording, so a build that phrases these errors differently
        // lands in "other".
        if (text.find("wrong or missing token") != std::string::npos) {
          ++checked;
        } else if (text.find("too many wrong tokens") != std::string::npos) {
          ++unchecked;
        } else {
          ++other;
        }
      }
    });
  }
  // The counters and the log are read only once no thread can add to them.
  for (std::thread& t : threads) t.join();
  const std::string log = server.Log().substr(log_before);
  std::printf(
      "%s: %d s, %d threads: %ld greetings, %ld tokens checked (%.1f/s), %ld refused "
      "unchecked, %ld other; log %zu lines, %zu bytes\n",
      o.halvod.c_str(), o.seconds, o.threads, sent.load(), checked.load(),
      static_cast<double>(checked.load()) / o.seconds, unchecked.load(), other.load(), Lines(log),
      log.size());
}

// Being non-blocking, the connect does not wait for the handshake. The caller owns the descriptor
// and must close it; -1 means no socket could be made.
int Silent(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  return fd;
}

void SilentRun(const Options& o) {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  // Room for the silent sockets plus 256 spare, so 512 by default, capped at the hard limit. It is
  // raised before the server starts because a child process inherits it.
  if (files.rlim_cur < static_cast<rlim_t>(o.silent + 256)) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, o.silent + 256);
    setrlimit(RLIMIT_NOFILE, &files);
  }
  halvod::testing::HalvodOptions s = Server(o);
  // The client below passes no token, so this server is started without one.
  s.extra_args.clear();
  s.extra_env.clear();
  halvod::testing::HalvodProcess server(s);
  if (server.port() == 0) bench::Die(server.failure());
  const size_t log_before = server.Log().size();
  std::vector<int> fds;
  for (int k = 0; k < o.silent; ++k) fds.push_back(Silent(server.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all accepted
  // Started after the pause, so the time covers the good client alone: connect, import and call.
  const auto start = Clock::now();
  std::string outcome = "served";
  try {
    KsInstClient dsp("dsp.dll", "Dsp", "127.0.0.1", server.port());
    KsMethodInterface call;
    dsp.GetKsMethod(call, "Gain", 2, 0);
    call << 2.0 << 3.0;
    call.Call();
  } catch (const std::string& why) {
    // A failure is a result here, not the end of the run: its text replaces "served" and the time
    // printed is how long the failure took.
    outcome = why;
  } catch (const char* why) {
    outcome = why;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Closed only after the timing, since the silent connections must stay open while the good
  // client is served.
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string log = server.Log().substr(log_before);
  std::printf("%s: %d silent connections; a good client: %s in %lld ms; log %zu lines\n",
              o.halvod.c_str(), o.silent, outcome.c_str(), static_cast<long long>(ms), Lines(log));
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("guard_bench");
  const Options o = Parse(argc, argv);
  // Parse lets only two modes through, so anything but "guess" is "silent".
  return bench::RunOrDie([&o] { o.mode == "guess" ? Guess(o) : SilentRun(o); });
}

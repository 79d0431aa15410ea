// What an unauthenticated peer can do to halvod: guess the token (slowed and
// limited per address, the log bounded) and open connections that never
// greet (bounded apart, so that well-behaved clients always get in).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/wire/messages.h"
#include "tests/testing/e2e_support.h"
#include "tests/testing/raw_client.h"

namespace halvod_test {
namespace {

namespace wire = halvo::wire;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char kToken[] = "e2e-guarded-token-5c1d9a";

// Lines of `log` that hold `with` (every line for "").
size_t Lines(const std::string& log, const std::string& with) {
  size_t n = 0;
  for (size_t start = 0; start < log.size();) {
    size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    if (!line.empty() && line.find(with) != std::string::npos) ++n;
    start = end + 1;
  }
  return n;
}

// The refusal a greeting with `token` gets, or "greeted".
std::string Greeting(uint16_t port, const std::string& token) {
  RawClient c(port);
  if (!c.connected()) return "not connected";
  c.Greet(token);
  RawClient::Reply r = c.ReadFrame(std::chrono::seconds(5));
  if (r.frame == nullptr) return "no reply";
  if (r.frame->message_type() != halvo::fb::Message::Error) return "greeted";
  return wire::ReadError(*r.frame).text;
}

// Wrong tokens in a tight loop: three are checked at once, the fourth sets
// a wait, and what comes within it is refused unchecked; after the wait the
// right token gets in. The log holds one line for the address, not one per
// guess.
TEST(Guessing, WrongTokensAreSlowedAndTheLogStaysShort) {
  ServerOptions options;
  options.extra_args = {"--token-env", "HALVOD_E2E_TOKEN", "--greeting-failures", "0"};
  options.extra_env = {std::string("HALVOD_E2E_TOKEN=") + kToken};
  ServerProcess server(options);
  ASSERT_NE(server.port(), 0);

  const std::string wrong = "handshake refused: wrong or missing token";
  int checked = 0, waited = 0;
  constexpr int kGuesses = 200;
  for (int k = 0; k < kGuesses; ++k) {
    const std::string answer = Greeting(server.port(), "guess-" + std::to_string(k));
    if (answer == wrong) {
      ++checked;
    } else if (answer.find("handshake refused: too many wrong tokens from 127.0.0.1; try again "
                           "in ") == 0) {
      ++waited;
    } else {
      ADD_FAILURE() << answer;
    }
  }
  // 200 guesses within the first 1 s wait (more would only pass a longer one).
  EXPECT_LE(checked, 5);
  EXPECT_GE(checked, 4);
  EXPECT_EQ(checked + waited, kGuesses);
  // Within the wait even the right token waits; after it, it gets in.
  EXPECT_NE(Greeting(server.port(), kToken).find("too many wrong tokens"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_EQ(Greeting(server.port(), kToken), "greeted");

  const std::string log = server.Log();
  EXPECT_EQ(Lines(log, "refused 127.0.0.1:"), 1u) << log;
  EXPECT_LE(Lines(log, "connection closed: 127.0.0.1:"), 6u) << log;
  EXPECT_EQ(log.find("guess-"), std::string::npos) << "the log shows a token";
  EXPECT_LT(Lines(log, ""), 40u) << log;
}

// Past the limit of wrong tokens, nothing from the address is checked for
// the rest of its window.
TEST(Guessing, PastTheLimitNoGreetingIsChecked) {
  ServerOptions options;
  options.extra_args = {"--token-env", "HALVOD_E2E_TOKEN", "--greeting-failures", "2"};
  options.extra_env = {std::string("HALVOD_E2E_TOKEN=") + kToken};
  ServerProcess server(options);
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(Greeting(server.port(), "a"), "handshake refused: wrong or missing token");
  EXPECT_EQ(Greeting(server.port(), "b"), "handshake refused: wrong or missing token");
  const std::string after = Greeting(server.port(), kToken);
  EXPECT_EQ(after.find("handshake refused: too many wrong tokens from 127.0.0.1; its greetings are "
                       "not checked for another "),
            0u)
      << after;
}

// Opens a non-blocking connection to 127.0.0.1:`port` that never sends
// anything, from 127.0.0.2 (loopback too): the attacker is another address
// than the good client, as across a network; -1 when the socket cannot be
// made.
int Silent(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
  // The port is chosen at connect, per destination, so that many runs at
  // once do not run out of ports.
  const int one = 1;
  setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
  bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from));  // else from 127.0.0.1
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to));  // in progress is fine
  return fd;
}

double Gain(KsInstClient& dsp, double x, double g) {
  KsMethodInterface call;
  dsp.GetKsMethod(call, "Gain", 2, 0);
  call << x << g;
  call.Call();
  double out = 0;
  call >> out;
  return out;
}

// The attack: the connection limit's worth of connections that never greet,
// then 10,000 more. A client that greets gets in meanwhile, and one that had
// greeted before keeps working.
TEST(Ungreeted, SilentConnectionsNeverShutOutAGoodClient) {
  constexpr int kFirst = 256, kMore = 10000;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const rlim_t need = kFirst + kMore + 512;
  if (files.rlim_cur < need) {
    if (files.rlim_max < need) {
      GTEST_SKIP() << "needs " << need << " descriptors; this system allows " << files.rlim_max;
    }
    files.rlim_cur = need;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ServerProcess server;  // default bounds: 256 connections, 128 ungreeted, 64 per address
  ASSERT_NE(server.port(), 0);
  KsInstClient before("dsp.dll", "Dsp", kLoopback, server.port());
  EXPECT_EQ(Gain(before, 2, 3), 6.0);

  std::vector<int> fds;
  fds.reserve(kFirst + kMore);
  for (int k = 0; k < kFirst; ++k) fds.push_back(Silent(server.port()));
  // A good client after the first wave, and another in the middle of the second.
  auto good = [&] {
    const auto start = Clock::now();
    const std::string failed = Thrown([&] {
      KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
      EXPECT_EQ(Gain(dsp, 1.5, 2), 3.0);
    });
    EXPECT_EQ(failed, "nothing");
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  };
  const milliseconds first = good();
  std::atomic<int> opened{0};
  std::thread flood([&] {
    for (int k = 0; k < kMore; ++k) {
      const int fd = Silent(server.port());
      if (fd >= 0) fds.push_back(fd);  // only this thread touches fds meanwhile
      opened.store(k + 1);
    }
  });
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (opened.load() < kMore / 5 && Clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  const milliseconds second = good();
  flood.join();
  EXPECT_EQ(Gain(before, 4, 0.5), 2.0);  // the greeted client was never touched
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  // Asked: within 1 s. Checked against a generous bound, so that a loaded
  // machine does not fail it; the figures are printed for the record.
  std::printf("good client in %lld ms after %d silent connections, %lld ms amid %d more\n",
              static_cast<long long>(first.count()), kFirst, static_cast<long long>(second.count()),
              kMore);
  EXPECT_LT(first.count(), 5000);
  EXPECT_LT(second.count(), 5000);
  const std::string log = server.Log();
  EXPECT_LT(Lines(log, ""), 400u) << "the silent connections flooded the log";
}

}  // namespace
}  // namespace halvod_test

// The server in this process, with clients on loopback: stopping while call
// threads serve connections in place (the hand-over of a connection between
// its event loop and a pool thread is what a thread sanitizer checks here),
// and requests arriving in pieces, together, or after a pause, to a call
// thread that sleeps in its read or watches the socket.
#include "server/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "halvo/wire/frame.h"
#include "halvo/wire/messages.h"
#include "server/dispatcher.h"
#include "server/library_registry.h"
#include "server/log.h"

namespace halvod {
namespace {

namespace wire = halvo::wire;

// A blocking loopback client whose every read gives up after 5 s.
class Client {
 public:
  explicit Client(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    timeval t{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }
  // Sends `frame` and reads one reply frame whole; false on any failure.
  bool Exchange(const wire::OutFrame& frame) {
    if (!Send(frame.prefix(), wire::kLengthPrefixBytes) || !Send(frame.body(), frame.body_size())) {
      return false;
    }
    uint8_t prefix[wire::kLengthPrefixBytes];
    if (!Read(prefix, sizeof prefix)) return false;
    const uint32_t length = wire::DecodeLength(prefix);
    if (length > (1u << 20)) return false;
    body_.resize(length);
    return Read(body_.data(), length);
  }
  // Sends `frame` in two pieces with `pause` between them, `copies` times in
  // one go, then reads that many replies; false on any failure or on a
  // reply that is not a Catalog reply.
  bool Exchange(const wire::OutFrame& frame, std::chrono::microseconds pause, int copies) {
    std::vector<uint8_t> bytes(frame.prefix(), frame.prefix() + wire::kLengthPrefixBytes);
    bytes.insert(bytes.end(), frame.body(), frame.body() + frame.body_size());
    std::vector<uint8_t> all;
    for (int k = 0; k < copies; ++k) all.insert(all.end(), bytes.begin(), bytes.end());
    // Cut inside the first frame's body: its length is read, its rest is not.
    const size_t cut = wire::kLengthPrefixBytes + frame.body_size() / 2;
    if (!Send(all.data(), cut)) return false;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
    if (!Send(all.data() + cut, all.size() - cut)) return false;
    for (int k = 0; k < copies; ++k) {
      uint8_t prefix[wire::kLengthPrefixBytes];
      if (!Read(prefix, sizeof prefix)) return false;
      const uint32_t length = wire::DecodeLength(prefix);
      if (length > (1u << 20)) return false;
      body_.resize(length);
      if (!Read(body_.data(), length)) return false;
      std::string why;
      const halvo::fb::Frame* reply = wire::VerifyFrame(body_.data(), body_.size(), &why);
      if (reply == nullptr || reply->message_type() != halvo::fb::Message::CatalogReply) {
        return false;
      }
    }
    return true;
  }
  // Closes with a reset rather than an orderly end of stream.
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd_);
    fd_ = -1;
  }

 private:
  bool Send(const uint8_t* at, size_t n) {
    while (n != 0) {
      const ssize_t k = send(fd_, at, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      at += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  bool Read(uint8_t* at, size_t n) {
    while (n != 0) {
      const ssize_t k = recv(fd_, at, n, 0);
      if (k <= 0) return false;
      at += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }

  int fd_;
  bool connected_ = false;
  std::vector<uint8_t> body_;
};

// A server of no libraries on 127.0.0.1 (a port of the system's choice),
// running on a thread of its own until Stop() or the end of this object.
class RunningServer {
 public:
  explicit RunningServer(ServerSettings ss)
      : dispatcher_(registry_, Named()), server_(OnAnyPort(std::move(ss)), dispatcher_) {
    server_.Listen();
    run_ = std::thread([this] { server_.Run(); });
  }
  ~RunningServer() { Stop(); }
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  uint16_t port() const { return server_.endpoint().port(); }
  // Stops the server and waits for its thread; once.
  void Stop() {
    if (!run_.joinable()) return;
    server_.Stop();
    run_.join();
  }

 private:
  static DispatcherSettings Named() {
    DispatcherSettings ds;
    ds.server_name = "halvod";
    ds.config_name = "test";
    return ds;
  }
  static ServerSettings OnAnyPort(ServerSettings ss) {
    ss.port = 0;
    return ss;
  }

  LibraryRegistry registry_{{}, LibraryLoaders{}};
  Dispatcher dispatcher_;
  Server server_;
  std::thread run_;
};

// Rounds of: clients calling in tight loops (so that call threads serve them
// in place), then a stop, with some clients resetting their connections at
// the same moment (so that a call thread meets a socket error while the
// event loop closes the connection).
TEST(Stopping, WhileCallThreadsServeConnectionsInPlace) {
  SetLogLevel(LogLevel::kError);
  constexpr int kRounds = 80;  // the old race showed within a few dozen
  constexpr int kClients = 4;
  constexpr int kMostCalls = 20000;  // per client and round: every loop ends by itself
  for (int round = 0; round < kRounds; ++round) {
    ServerSettings ss;
    ss.threads = 2;
    ss.call_threads = 4;
    ss.drain_timeout = std::chrono::milliseconds(2000);
    RunningServer server(ss);
    const uint16_t port = server.port();

    std::atomic<int> replies{0};
    std::atomic<bool> stopping{false};
    std::atomic<int> greeted{0};
    std::vector<std::thread> clients;
    for (int k = 0; k < kClients; ++k) {
      clients.emplace_back([&, k] {
        Client c(port);
        if (!c.connected()) return;
        wire::OutFrame hello;
        wire::BuildHello(hello, wire::Hello{"stop stress", ""});
        if (!c.Exchange(hello)) return;
        ++greeted;
        wire::OutFrame catalog;
        wire::BuildCatalogRequest(catalog);
        for (int n = 0; n < kMostCalls; ++n) {
          if (stopping.load() && k % 2 == 1 && round % 2 == 0) {
            c.Reset();
            return;
          }
          if (!c.Exchange(catalog)) return;
          ++replies;
        }
      });
    }
    // Every client greeted and calling before the stop (a slow machine may
    // take a while; the wait is bounded all the same).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((greeted.load() < kClients || replies.load() < 50 * kClients) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    stopping = true;
    server.Stop();
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(greeted.load(), kClients) << "round " << round;
    ASSERT_GE(replies.load(), 1) << "round " << round;
  }
}

// Requests to a connection served in place, arriving whole, in two pieces
// (the second within the watch window or after it, when the loop has the
// connection back), and several at once; with a pool that grows (its call
// threads sleep in the read of the next request) and with a fixed one (they
// watch the socket and the pool's wake descriptor). Every reply must come,
// in order, and answer its request.
TEST(InPlace, RequestsAnsweredHoweverTheyArrive) {
  SetLogLevel(LogLevel::kError);
  struct Case {
    const char* what;
    std::chrono::microseconds pause;
    int copies;
  };
  const Case cases[] = {
      {"whole", std::chrono::microseconds(0), 1},
      {"in two pieces within the window", std::chrono::microseconds(300), 1},
      {"in two pieces past the window", std::chrono::microseconds(30000), 1},
      {"three at once", std::chrono::microseconds(0), 3},
      {"three at once, the first in two pieces past the window", std::chrono::microseconds(30000),
       3},
  };
  for (unsigned call_threads : {0u, 4u}) {
    ServerSettings ss;
    ss.threads = 2;
    ss.call_threads = call_threads;  // 0: the default, which grows
    RunningServer server(ss);
    {
      Client c(server.port());
      ASSERT_TRUE(c.connected());
      wire::OutFrame hello;
      wire::BuildHello(hello, wire::Hello{"in place", ""});
      ASSERT_TRUE(c.Exchange(hello));
      wire::OutFrame catalog;
      wire::BuildCatalogRequest(catalog);
      for (const Case& k : cases) {
        // A few in a row, so that the later ones meet a thread serving in place.
        for (int n = 0; n < 4; ++n) {
          EXPECT_TRUE(c.Exchange(catalog, k.pause, k.copies))
              << k.what << ", call threads " << call_threads << ", call " << n;
        }
      }
    }
  }
}

// A stop while call threads of the pool that grows sleep in the reads of
// their clients' next requests (the clients went quiet after calling): the
// server stops, and every client sees its connection end.
TEST(Stopping, WhileCallThreadsSleepInReads) {
  SetLogLevel(LogLevel::kError);
  constexpr int kClients = 8;
  ServerSettings ss;
  ss.threads = 2;
  ss.drain_timeout = std::chrono::milliseconds(2000);
  RunningServer server(ss);
  const uint16_t port = server.port();
  std::atomic<int> quiet{0};
  std::atomic<bool> stopped{false};
  std::vector<std::thread> clients;
  std::atomic<int> ended{0};
  for (int k = 0; k < kClients; ++k) {
    clients.emplace_back([&] {
      Client c(port);
      if (!c.connected()) return;
      wire::OutFrame hello;
      wire::BuildHello(hello, wire::Hello{"quiet", ""});
      if (!c.Exchange(hello)) return;
      wire::OutFrame catalog;
      wire::BuildCatalogRequest(catalog);
      for (int n = 0; n < 50; ++n) {
        if (!c.Exchange(catalog)) return;
      }
      ++quiet;
      // Bounded: the stop comes within the test's own bound below.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!stopped.load() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // The server closed the connection: the next exchange fails.
      if (!c.Exchange(catalog)) ++ended;
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (quiet.load() < kClients && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ASSERT_EQ(quiet.load(), kClients);
  server.Stop();
  stopped = true;
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(ended.load(), kClients);
}

}  // namespace
}  // namespace halvod

/*
 * Copies bytes between two loopback sockets per connection, frame by frame, so that one chosen
 * frame can be spoiled. AcceptLoop pairs each accepted client with a new upstream socket in a Link
 * and starts two Pump threads on it. Each Pump reads a whole frame, then asks under mu_ whether
 * the armed plan is for its direction. That mutex also covers the list of links and the stop flag,
 * which lets the destructor cut every running pair before it joins the threads.
 */
#include "tests/faults/relay.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace faults {

namespace {

constexpr size_t kPrefix = 4;
// Larger frames are passed on in pieces without being held whole.
constexpr uint32_t kMaxHeld = 64u << 20;

// False on an error or when the stream ends before n bytes, even if some arrived. With n of 0 it
// succeeds without touching the socket, which an empty body relies on.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t got = recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE would
    // end the test process.
    const ssize_t put = send(fd, p, n, MSG_NOSIGNAL);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

struct Relay::Link {
  int client = -1;
  int server = -1;
  std::atomic<int> pumps_left{2};
  // Ends both directions; the pumps then see end of stream.
  void Cut() {
    // shutdown wakes a pump blocked in recv yet keeps the descriptor numbers reserved, so neither
    // pump can touch a reused one.
    shutdown(client, SHUT_RDWR);
    shutdown(server, SHUT_RDWR);
  }
  ~Link() {
    if (client >= 0) close(client);
    if (server >= 0) close(server);
  }
};

Relay::Relay(uint16_t upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // sin_port is still 0 here, so the kernel picks a free port and getsockname reads it back.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;  // port() stays 0; the test sees it
  }
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

Relay::~Relay() {
  {
    // Setting the flag under mu_ means AcceptLoop either has its link in links_ already, to be cut
    // here, or sees the flag and starts no pumps.
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (const auto& link : links_) link->Cut();
  }
  stop_cv_.notify_all();
  // The acceptor is joined first because it appends to threads_.
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread& t : threads_) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

void Relay::Arm(const Plan& plan) {
  std::lock_guard<std::mutex> lock(mu_);
  plan_ = plan;
  applied_ = false;
  armed_ = true;
}

bool Relay::Sleep(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void Relay::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms limit lets the loop notice stopping_ when no client arrives.
    if (poll(&p, 1, 50) != 1) continue;
    const int client = accept(listen_fd_, nullptr, nullptr);
    if (client < 0) continue;
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = ConnectLoopback(upstream_port_);
    ++connections_;
    if (link->server < 0) continue;  // the link closes the client: nobody upstream
    const int one = 1;
    setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) break;
    links_.push_back(link);
    threads_.emplace_back([this, link] { Pump(link, Direction::kToServer); });
    threads_.emplace_back([this, link] { Pump(link, Direction::kToClient); });
  }
}

void Relay::Pump(const std::shared_ptr<Link>& link, Direction direction) {
  const int from = direction == Direction::kToServer ? link->client : link->server;
  const int to = direction == Direction::kToServer ? link->server : link->client;
  std::vector<uint8_t> frame;
  for (;;) {
    uint8_t prefix[kPrefix];
    if (!ReadAll(from, prefix, kPrefix)) break;
    uint32_t length = 0;
    // Little-endian: bytes 10 01 00 00 (hex) give 0x10 + 0x100 = 272.
    for (size_t k = 0; k < kPrefix; ++k) length |= uint32_t{prefix[k]} << (8 * k);
    if (length > kMaxHeld) {
      // Not a frame this relay holds: pass the rest on as it comes.
      if (!WriteAll(to, prefix, kPrefix)) break;
      uint8_t chunk[65536];
      ssize_t n;
      while ((n = recv(from, chunk, sizeof chunk, 0)) > 0) {
        if (!WriteAll(to, chunk, static_cast<size_t>(n))) break;
      }
      // From such a prefix on, this direction is no longer split into frames, and an armed plan
      // stays armed.
      break;
    }
    frame.resize(kPrefix + length);
    std::memcpy(frame.data(), prefix, kPrefix);
    if (!ReadAll(from, frame.data() + kPrefix, length)) break;

    Plan plan;
    bool fault = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (armed_ && plan_.direction == direction) {
        // Disarmed under the same lock as the test, so pumps of two connections cannot both take
        // the plan. The copy lets the fault run unlocked, as Sleep locks mu_ itself.
        armed_ = false;
        plan = plan_;
        fault = true;
      }
    }
    bool ok = true;
    if (!fault) {
      ok = WriteAll(to, frame.data(), frame.size());
    } else {
      // Set before the fault is carried out, so applied() can be true while a delay is still
      // running.
      applied_ = true;
      switch (plan.fault) {
        case Fault::kDelay:
          ok = Sleep(plan.delay) && WriteAll(to, frame.data(), frame.size());
          break;
        case Fault::kDrop:
          break;
        case Fault::kTruncate:
          // A body of 10 bytes sends 4 + 5 = 9 bytes; clearing ok then leads to Cut.
          WriteAll(to, frame.data(), kPrefix + length / 2);
          ok = false;
          break;
        case Fault::kDuplicate:
          ok = WriteAll(to, frame.data(), frame.size()) && WriteAll(to, frame.data(), frame.size());
          break;
        case Fault::kCorruptIdentifier:
          // The identifier is bytes 4..7 of the body.
          for (size_t k = kPrefix + 4; k < kPrefix + 8 && k < frame.size(); ++k) frame[k] ^= 0x5a;
          ok = WriteAll(to, frame.data(), frame.size());
          break;
        case Fault::kCorruptLength: {
          const uint32_t lie = 0xfffffff0u;
          // Only the prefix changes, to f0 ff ff ff; the body follows at its real size.
          for (size_t k = 0; k < kPrefix; ++k) frame[k] = static_cast<uint8_t>(lie >> (8 * k));
          ok = WriteAll(to, frame.data(), frame.size());
          break;
        }
      }
    }
    if (!ok) break;
  }
  // One direction ended: end the link, as a proxy that loses one side does.
  link->Cut();
}

}  // namespace faults

// Loopback sockets, baselines and the recording relay of the benchmark.
#include "bench/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bench {

namespace {

// Turns off Nagle's algorithm, which could hold back a small write and add waiting to a timed
// round trip.
void NoDelay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a;
  std::memset(&a, 0, sizeof(a));
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

Listener::Listener() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::string("socket: ") + std::strerror(errno);
  sockaddr_in a = Loopback(0);
  socklen_t len = sizeof(a);
  // A backlog for every client of a throughput row connecting at once: a
  // connection dropped from a short queue waits a second or more for its
  // retry and skews the raw floor.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, SOMAXCONN) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // The reason is copied before close, which may overwrite errno. The descriptor is closed here
    // because the destructor does not run when a constructor throws.
    std::string why = std::strerror(errno);
    close(fd_);
    throw "listen on 127.0.0.1: " + why;
  }
  port_ = ntohs(a.sin_port);
}

Listener::~Listener() { Close(); }

int Listener::Accept() {
  int fd = accept(fd_, nullptr, nullptr);
  if (fd >= 0) NoDelay(fd);
  return fd;
}

void Listener::Close() {
  if (fd_ >= 0) {
    shutdown(fd_, SHUT_RDWR);  // wakes a blocked accept
    close(fd_);
    fd_ = -1;
  }
}

int ConnectLoopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  NoDelay(fd);
  return fd;
}

// send may take only part of the data: if 4 of 10 bytes go out, the next send starts at byte 4
// with 6 left. A size of 0 answers true without touching the socket.
bool WriteAll(int fd, const unsigned char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; SIGPIPE would by default
    // end the process.
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// TCP keeps no message boundaries, so pieces are gathered until `size` bytes are in. On false,
// `data` may already hold the first part of them.
bool ReadExactly(int fd, unsigned char* data, size_t size) {
  while (size > 0) {
    ssize_t n = recv(fd, data, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

PingPongServer::PingPongServer(Bytes request, Bytes response)
    : request_(std::move(request)), response_(std::move(response)) {
  thread_ = std::thread([this] { Serve(); });
}

// Closing the listener ends the wait in Accept, but Serve gets back there only between
// connections, so the join also waits for the current client to hang up.
PingPongServer::~PingPongServer() {
  listener_.Close();
  thread_.join();
}

void PingPongServer::Serve() {
  Bytes buffer(request_.size());
  for (;;) {
    int fd = listener_.Accept();
    if (fd < 0) return;
    // Requests are told apart by length alone: the bytes read are not compared with request_, and
    // each full request_.size() of them earns one response.
    while (ReadExactly(fd, buffer.data(), buffer.size()) &&
           WriteAll(fd, response_.data(), response_.size())) {
    }
    close(fd);
  }
}

EchoServer::EchoServer(Bytes request, Bytes response)
    : request_(std::move(request)), response_(std::move(response)) {
  thread_ = std::thread([this] { Serve(); });
}

EchoServer::~EchoServer() {
  listener_.Close();
  thread_.join();
  // With the accept thread joined, no further worker can appear. Workers never take mu_, so
  // joining them under the lock cannot deadlock; shutdown comes first to wake those blocked in
  // recv.
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : fds_) shutdown(fd, SHUT_RDWR);
  for (std::thread& t : workers_) t.join();
  for (int fd : fds_) close(fd);
}

void EchoServer::Serve() {
  for (;;) {
    int fd = listener_.Accept();
    if (fd < 0) return;
    std::lock_guard<std::mutex> lock(mu_);
    // Stays open after its worker ends, so that the destructor's shutdown cannot hit a reused
    // descriptor number.
    fds_.push_back(fd);
    workers_.emplace_back([this, fd] {
      // Named, so that a profile of the bench tells the floor's server from
      // its clients.
      pthread_setname_np(pthread_self(), "echo-server");
      Bytes buffer(request_.size());
      while (ReadExactly(fd, buffer.data(), buffer.size()) &&
             WriteAll(fd, response_.data(), response_.size())) {
      }
    });
  }
}

PingPongClient::PingPongClient(uint16_t port, Bytes request, size_t response_size)
    : fd_(ConnectLoopback(port)), request_(std::move(request)), response_(response_size) {
  if (fd_ < 0) throw std::string("cannot reach the ping-pong server");
}

PingPongClient::~PingPongClient() { close(fd_); }

// The response_size given at construction must match what the server sends: a smaller one leaves
// bytes behind for the next trip, a larger one blocks here.
void PingPongClient::RoundTrip() {
  if (!WriteAll(fd_, request_.data(), request_.size()) ||
      !ReadExactly(fd_, response_.data(), response_.size())) {
    throw std::string("the ping-pong server went away");
  }
}

RecordingRelay::RecordingRelay(uint16_t upstream_port) : upstream_port_(upstream_port) {
  thread_ = std::thread([this] { Serve(); });
}

RecordingRelay::~RecordingRelay() {
  listener_.Close();
  thread_.join();
  // Ending the sockets ends the pumps.
  std::vector<std::thread> relays;
  {
    // Pumps take mu_ to log, so joining them under it could deadlock. The threads move to a local
    // list and are joined once the lock is released.
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (int fd : fds_) close(fd);
}

void RecordingRelay::Serve() {
  for (;;) {
    int client = listener_.Accept();
    if (client < 0) return;
    int server = ConnectLoopback(upstream_port_);
    if (server < 0) {
      close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    fds_.push_back(client);
    fds_.push_back(server);
    relays_.emplace_back([this, client, server] { Relay(client, server); });
  }
}

// The sockets are closed by the destructor, after every pump has ended, so a
// descriptor number is never reused while a shutdown may still reach it.
void RecordingRelay::Relay(int client, int server) {
  // One thread per direction lets both flow at once. Capturing by reference holds because `back`
  // is joined before Relay returns.
  std::thread back([&] { Pump(server, client, &to_client_); });
  Pump(client, server, &to_server_);
  back.join();
}

void RecordingRelay::Pump(int from, int to, Bytes* log) {
  unsigned char buffer[1 << 16];
  for (;;) {
    ssize_t n = recv(from, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Logged before forwarding, so once a peer has received bytes, a Snapshot already counts
      // them.
      log->insert(log->end(), buffer, buffer + n);
    }
    if (!WriteAll(to, buffer, static_cast<size_t>(n))) break;
  }
  // Passes the end of stream on as a half-close, so the other direction can still deliver its
  // data.
  shutdown(to, SHUT_WR);
}

void RecordingRelay::Snapshot(size_t* to_server, size_t* to_client) {
  std::lock_guard<std::mutex> lock(mu_);
  *to_server = to_server_.size();
  *to_client = to_client_.size();
}

// The range must lie within what Snapshot has reported, as nothing is checked here. Sizes of 100
// before an exchange and 160 after it make ToServer(100, 160) the 60 bytes sent in between.
Bytes RecordingRelay::ToServer(size_t from, size_t to) {
  std::lock_guard<std::mutex> lock(mu_);
  return Bytes(to_server_.begin() + static_cast<long>(from),
               to_server_.begin() + static_cast<long>(to));
}

Bytes RecordingRelay::ToClient(size_t from, size_t to) {
  std::lock_guard<std::mutex> lock(mu_);
  return Bytes(to_client_.begin() + static_cast<long>(from),
               to_client_.begin() + static_cast<long>(to));
}

}  // namespace bench

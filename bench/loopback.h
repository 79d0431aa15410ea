// Plain blocking loopback sockets for the benchmark: the raw baselines
// (a ping-pong server that answers a fixed request with fixed bytes) and a
// recording relay that captures what the client and halvod exchange, so the
// baselines move exactly the same bytes. POSIX only. 127.0.0.1 only.
//
// Each server object runs one background thread, serves one connection at a
// time, and stops in its destructor. Errors are thrown as std::string.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Bytes = std::vector<unsigned char>;

// A listening socket on 127.0.0.1 at a free port.
class Listener {
 public:
  Listener();
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  uint16_t port() const { return port_; }
  // The next connection (TCP_NODELAY set), or -1 once Close() was called.
  int Accept();
  void Close();

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A connected socket to 127.0.0.1:port with TCP_NODELAY; -1 when refused.
int ConnectLoopback(uint16_t port);
// Writes all of `data`; false when the peer went away.
bool WriteAll(int fd, const unsigned char* data, size_t size);
// Reads exactly `size` bytes; false on end of stream or error.
bool ReadExactly(int fd, unsigned char* data, size_t size);

// Answers each `request` received with `response`, until stopped.
class PingPongServer {
 public:
  PingPongServer(Bytes request, Bytes response);
  ~PingPongServer();
  uint16_t port() const { return listener_.port(); }

 private:
  void Serve();
  Listener listener_;
  const Bytes request_, response_;
  std::thread thread_;
};

// Like PingPongServer, but serves every connection at once, each on a
// thread of its own: the raw floor of many clients.
class EchoServer {
 public:
  EchoServer(Bytes request, Bytes response);
  ~EchoServer();
  uint16_t port() const { return listener_.port(); }

 private:
  void Serve();
  Listener listener_;
  const Bytes request_, response_;
  std::mutex mu_;  // guards fds_ and workers_
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::thread thread_;
};

// The client side of the baseline: one exchange of the recorded bytes.
class PingPongClient {
 public:
  PingPongClient(uint16_t port, Bytes request, size_t response_size);
  ~PingPongClient();
  // One round trip. Throws std::string when the server went away.
  void RoundTrip();

 private:
  int fd_;
  const Bytes request_;
  Bytes response_;
};

// Forwards each connection to 127.0.0.1:upstream_port and records every byte
// in each direction (all connections into the same two logs).
class RecordingRelay {
 public:
  explicit RecordingRelay(uint16_t upstream_port);
  ~RecordingRelay();
  uint16_t port() const { return listener_.port(); }
  // Bytes seen so far: client to server, server to client.
  void Snapshot(size_t* to_server, size_t* to_client);
  // Recorded bytes [from, to) of one direction.
  Bytes ToServer(size_t from, size_t to);
  Bytes ToClient(size_t from, size_t to);

 private:
  void Serve();
  void Relay(int client, int server);
  void Pump(int from, int to, Bytes* log);
  Listener listener_;
  const uint16_t upstream_port_;
  std::mutex mu_;  // guards the members below
  Bytes to_server_, to_client_;
  std::vector<int> fds_;
  std::vector<std::thread> relays_;
  std::thread thread_;
};

}  // namespace bench

// RpcClient: a small synchronous ONC RPC client over TCP, every step under
// a deadline: instsim registers its VXI-11 service with a running
// portmapper through it, and tests drive the servers with it. CallUdp sends
// one datagram call and waits for its reply.
//
// Not thread-safe: one client per thread. Failures throw std::string (one
// line).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "asio.hpp"
#include "vxi11/rpc.h"

namespace instsim {

class RpcClient {
 public:
  RpcClient(const std::string& host, uint16_t port,
            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Sends one call and answers the results of its reply (the bytes after
  // an accepted, successful header). Throws when the reply is not that.
  std::string Call(uint32_t program, uint32_t version, uint32_t procedure, const std::string& args);
  // Sends raw bytes (for tests of malformed input) and reads one record.
  std::string Exchange(const std::string& bytes);
  // The reply record to `record`, whatever its state.
  std::string CallRecord(const std::string& record);

  template <class Args, class Results>
  Results Call(uint32_t program, uint32_t version, uint32_t procedure, const Args& args) {
    vxi11::XdrWriter w;
    args.Encode(w);
    const std::string bytes = Call(program, version, procedure, w.bytes());
    vxi11::XdrReader r(bytes);
    Results results;
    if (!vxi11::DecodeBody(r, &results)) throw std::string("malformed results");
    return results;
  }

  uint32_t next_xid() { return ++xid_; }

  // One call over UDP: the results, as Call.
  static std::string CallUdp(const std::string& host, uint16_t port, uint32_t program,
                             uint32_t version, uint32_t procedure, const std::string& args,
                             std::chrono::milliseconds timeout);

 private:
  void RunUntilDone(bool& done);

  std::chrono::milliseconds timeout_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  uint32_t xid_ = 0;
};

// The results of an accepted, successful reply to call `xid`; throws otherwise.
std::string ResultsOf(const std::string& reply, uint32_t xid);

}  // namespace instsim

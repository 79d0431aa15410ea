// NetConnection: one TCP connection from a halvo client to halvod, greeted
// (version, client name, token) and ready for requests. Synchronous: one
// Exchange is one write of a whole frame and one read of the whole reply.
// Open has a deadline for connecting and greeting; an Exchange has one when
// asked (a call deadline). Owned by one TcpTransport and used by one thread
// at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvo/tls_settings.h"
#include "halvo/wire/failure.h"
#include "halvo/wire/frame.h"
#include "halvo/wire/received_arrays.h"
#include "halvo/wire/wire_limits.h"

namespace halvo {

// Open could not reach a server (refused, unresolvable, timed out, or closed
// before answering the greeting).
struct NetUnreachable {
  std::string why;
};
// An open connection failed while a request was on its way or its reply was
// being read; the connection is unusable.
struct NetBroken {
  std::string why;
};

// An Exchange with a deadline did not complete in time; the connection is
// unusable.
struct NetTimedOut {};

// A verified reply, read in place from `buffer`, but for the large native
// arrays of an InvokeReply received apart into `apart` (their bytes in
// `buffer` are left unwritten).
struct NetReply {
  std::shared_ptr<wire::FrameBuffer> buffer;
  const fb::Frame* frame = nullptr;
  std::vector<wire::ReceivedArray> apart;
};

class NetConnection {
 public:
  struct Options {
    std::string host;
    uint16_t port = 0;
    wire::Limits limits;
    std::string token;  // empty: none sent
    std::string client_name;
    std::chrono::milliseconds deadline{10000};  // connect, TLS handshake and greeting together
    // TLS, CAs, plaintext beyond loopback; unset: the client's settings
    // (halvo/tls_settings.h).
    std::optional<ConnectionSecurity> security;
  };

  // Connects (over TLS when the security settings say so) and greets.
  // Throws NetUnreachable, or wire::Failure (kFailed) with the server's
  // reasons when it refuses the greeting, when the TLS handshake fails (the
  // certificate does not verify, the server does not speak TLS), or when the
  // token would go unencrypted beyond loopback.
  static std::unique_ptr<NetConnection> Open(const Options& options);
  ~NetConnection();
  NetConnection(const NetConnection&) = delete;
  NetConnection& operator=(const NetConnection&) = delete;

  // True when the server has closed its end (or sent something unasked)
  // since the last exchange, so the connection must not be reused. Probes
  // only a connection idle for more than 50 ms; never blocks.
  bool PeerClosed();

  // Sends `request` and reads the reply, within `deadline` unless it is 0.
  // Throws NetBroken on any socket failure, NetTimedOut past the deadline,
  // wire::Failure (kFailed) when the reply breaks the frame rules (the
  // connection must then be dropped too).
  NetReply Exchange(const wire::OutFrame& request,
                    std::chrono::milliseconds deadline = std::chrono::milliseconds(0));

  // What the server's greeting said of the server process (empty: nothing).
  const std::string& server_instance() const;

 private:
  struct Impl;
  explicit NetConnection(std::unique_ptr<Impl> impl);
  // The exchange over plaintext or TLS, with the stream's read and write.
  template <class ReadSomeFn, class WriteAllFn>
  NetReply ExchangeWith(ReadSomeFn& read_some, WriteAllFn& write_all);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo

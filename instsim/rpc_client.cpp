/*
 * Makes blocking RPC calls out of asynchronous socket operations. Each TCP step starts an
 * operation whose handler sets a flag, and RunUntilDone drives the io_context until that flag is
 * set or time runs out. Call encodes a header and arguments, CallRecord frames them, Exchange
 * sends them and collects one record, and ResultsOf checks the reply. CallUdp shares only the
 * encoding and that last check, using its own socket and no framing.
 */
#include "instsim/rpc_client.h"

#include "vxi11/record.h"

namespace instsim {

using asio::ip::tcp;
using asio::ip::udp;

RpcClient::RpcClient(const std::string& host, uint16_t port, std::chrono::milliseconds timeout)
    : timeout_(timeout), socket_(io_) {
  asio::error_code ec;
  // Only numeric addresses are accepted; no name lookup takes place.
  const asio::ip::address address = asio::ip::make_address(host, ec);
  if (ec) throw "not an IP address: " + host;
  bool done = false;
  asio::error_code result = asio::error::timed_out;
  socket_.async_connect(tcp::endpoint(address, port), [&](asio::error_code e) {
    result = e;
    done = true;
  });
  RunUntilDone(done);
  if (result) {
    throw "cannot connect to " + host + ":" + std::to_string(port) + ": " + result.message();
  }
  socket_.set_option(tcp::no_delay(true), ec);
}

RpcClient::~RpcClient() {
  asio::error_code ignored;
  socket_.close(ignored);
}

void RpcClient::RunUntilDone(bool& done) {
  // An io_context that has run out of work stays stopped, and later runs would return at once
  // without this restart.
  io_.restart();
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    io_.run_one_until(deadline);
  }
  // The handlers write to the caller's local variables by reference, so returning with one
  // outstanding would let it write to a dead stack frame. After the cancel, the loop therefore
  // waits without a deadline until the handler has run.
  if (!done) {
    asio::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    while (!done) io_.run_one();  // the cancelled operation's handler
  }
}

std::string RpcClient::Exchange(const std::string& bytes) {
  bool done = false;
  asio::error_code result = asio::error::timed_out;
  asio::async_write(socket_, asio::buffer(bytes), [&](asio::error_code e, size_t) {
    result = e;
    done = true;
  });
  RunUntilDone(done);
  if (result) throw "cannot send: " + result.message();

  // The assembler lives for this call only, so bytes read beyond the first record are not kept for
  // the next one. Use one call at a time per client.
  vxi11::RecordAssembler assembler;
  std::string record;
  char chunk[65536];
  while (!assembler.Next(&record)) {
    // The flag must be cleared before each read, or RunUntilDone would return at once. Each read
    // also gets the full timeout_ again, so a reply in many pieces may take longer than that in
    // total.
    done = false;
    result = asio::error::timed_out;
    size_t got = 0;
    socket_.async_read_some(asio::buffer(chunk), [&](asio::error_code e, size_t n) {
      result = e;
      got = n;
      done = true;
    });
    RunUntilDone(done);
    if (result) throw "no reply: " + result.message();
    if (!assembler.Feed(std::string_view(chunk, got))) throw std::string("reply too large");
  }
  return record;
}

std::string RpcClient::CallRecord(const std::string& record) {
  return Exchange(vxi11::FrameRecord(record));
}

std::string RpcClient::Call(uint32_t program, uint32_t version, uint32_t procedure,
                            const std::string& args) {
  vxi11::CallHeader call;
  call.xid = next_xid();
  call.program = program;
  call.version = version;
  call.procedure = procedure;
  vxi11::XdrWriter w;
  call.Encode(w);
  // XDR fixed opaque data carries no length prefix and is padded to four bytes, so whole-word
  // arguments are appended unchanged.
  w.FixedOpaque(args);  // args are whole words already
  return ResultsOf(CallRecord(w.bytes()), call.xid);
}

std::string ResultsOf(const std::string& reply, uint32_t xid) {
  vxi11::XdrReader r(reply);
  vxi11::ReplyHeader header;
  if (!header.Decode(r)) throw std::string("malformed reply");
  // The xid is compared before the status, so a refusal meant for another call is not reported as
  // this one's.
  if (header.xid != xid) throw std::string("reply to another call");
  if (!header.succeeded()) throw "call refused: " + header.Describe();
  return std::string(r.Rest());
}

std::string RpcClient::CallUdp(const std::string& host, uint16_t port, uint32_t program,
                               uint32_t version, uint32_t procedure, const std::string& args,
                               std::chrono::milliseconds timeout) {
  asio::io_context io;
  udp::socket socket(io);
  asio::error_code ec;
  const udp::endpoint target(asio::ip::make_address(host, ec), port);
  if (ec) throw "not an IP address: " + host;
  socket.open(target.protocol(), ec);
  if (ec) throw "cannot open a UDP socket: " + ec.message();
  vxi11::CallHeader call;
  call.xid = 0x5eed;
  call.program = program;
  call.version = version;
  call.procedure = procedure;
  vxi11::XdrWriter w;
  call.Encode(w);
  w.FixedOpaque(args);
  socket.send_to(asio::buffer(w.bytes()), target, 0, ec);
  if (ec) throw "cannot send: " + ec.message();
  // A UDP datagram's length field is 16 bits wide, so a reply cannot exceed this buffer and be
  // cut.
  std::string reply(65536, '\0');
  size_t got = 0;
  bool done = false;
  udp::endpoint from;
  socket.async_receive_from(asio::buffer(reply), from, [&](asio::error_code e, size_t n) {
    ec = e;
    got = n;
    done = true;
  });
  // Returns as soon as the single receive completes, as no other work is queued. The call is sent
  // once and not repeated, so a lost datagram ends in the timeout error.
  io.run_for(timeout);
  if (!done) throw std::string("no UDP reply");
  if (ec) throw "no UDP reply: " + ec.message();
  reply.resize(got);
  return ResultsOf(reply, call.xid);
}

}  // namespace instsim

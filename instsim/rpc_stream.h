// RpcStream: one TCP connection of an ONC RPC server: call records in
// (record marking, capped), one reply record out per call, in order. A
// subclass answers each call, at once or later (a read waiting for its
// reply), by calling Finish on the connection's strand; the next call is
// not taken before the last is answered, as RPC clients over one
// connection expect.
//
// CheckCall routes a call record: it decodes the header and refuses, with
// the reply RPC asks for, calls of another RPC version, program or version.
//
// Thread-safety: every member runs on the socket's strand.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "asio.hpp"
#include "vxi11/record.h"
#include "vxi11/rpc.h"

namespace instsim {

class RpcStream : public std::enable_shared_from_this<RpcStream> {
 public:
  // `keep`: held while the connection lives (the server's connection count).
  RpcStream(asio::ip::tcp::socket socket, size_t max_record, std::shared_ptr<void> keep);
  virtual ~RpcStream() = default;
  RpcStream(const RpcStream&) = delete;
  RpcStream& operator=(const RpcStream&) = delete;

  void Start();

 protected:
  // One record arrived. REQUIRES: Finish is called exactly once for it.
  virtual void OnRecord(std::string record) = 0;
  // Sends `reply` (a whole record; empty: no reply) and takes the next call.
  void Finish(std::string reply);
  // Finish, then close the connection once the reply is out.
  void FinishAndClose(std::string reply);
  void Close();
  // Called once, when the connection closes: ends what the subclass keeps
  // open besides (its handlers may hold the connection alive otherwise).
  virtual void OnClosed() {}

  asio::ip::tcp::socket& socket() { return socket_; }
  bool closed() const { return closed_; }

 private:
  void Read();
  // Takes the next call when none is being answered, no reply is being
  // written and no read is outstanding; reads when no whole call is here.
  void Next();
  // Writes the replies not yet sent, or takes the next call when none.
  void Flush();

  asio::ip::tcp::socket socket_;
  vxi11::RecordAssembler assembler_;
  std::shared_ptr<void> keep_;
  std::string output_;   // the replies being written
  std::string pending_;  // replies (framed) waiting for the write in progress or the batch
  bool busy_ = false;    // a call is being answered
  bool writing_ = false;
  bool reading_ = false;
  bool in_batch_ = false;     // Next is answering the calls already received
  bool close_after_ = false;  // FinishAndClose: close once the replies are out
  bool closed_ = false;
  char chunk_[16384];
};

// A call's header and its arguments, or the reply that refuses it.
struct RoutedCall {
  vxi11::CallHeader header;
  std::string_view args;               // the rest of the record
  std::optional<std::string> refusal;  // set: send this instead of calling
};

// nullopt for a record that is not a call at all (nothing to answer).
std::optional<RoutedCall> CheckCall(std::string_view record, uint32_t program, uint32_t version);

// The reply record to a call: accepted with `results`, or another state.
template <class Results>
std::string AcceptedReply(uint32_t xid, const Results& results) {
  return vxi11::EncodeReply(vxi11::ReplyHeader::Accepted(xid), results);
}
std::string RefusedReply(uint32_t xid, vxi11::AcceptStat stat);

}  // namespace instsim

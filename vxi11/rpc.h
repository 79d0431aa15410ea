// ONC RPC version 2 message headers: a call (transaction id, program,
// version, procedure, credential and verifier) and a reply (accepted with its
// status, or denied), each followed in the same record by the procedure's
// arguments or results. Only the AUTH_NONE flavour is produced; other
// flavours' bodies are read and kept (up to 400 bytes) so a server can refuse
// them.
//
// Plain values, no shared state: thread-compatible.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vxi11/xdr.h"

namespace vxi11 {

constexpr uint32_t kRpcVersion = 2;
constexpr uint32_t kAuthNone = 0;
constexpr size_t kMaxAuthBody = 400;

enum class MsgType : uint32_t { kCall = 0, kReply = 1 };
enum class ReplyStat : uint32_t { kAccepted = 0, kDenied = 1 };
enum class AcceptStat : uint32_t {
  kSuccess = 0,
  kProgUnavail = 1,
  kProgMismatch = 2,  // carries the versions supported
  kProcUnavail = 3,
  kGarbageArgs = 4,
  kSystemErr = 5,
};
enum class RejectStat : uint32_t { kRpcMismatch = 0, kAuthError = 1 };
enum class AuthStat : uint32_t {
  kOk = 0,
  kBadCred = 1,
  kRejectedCred = 2,
  kBadVerf = 3,
  kRejectedVerf = 4,
  kTooWeak = 5,
  kInvalidResp = 6,
  kFailed = 7,
};

struct OpaqueAuth {
  uint32_t flavor = kAuthNone;
  std::string body;  // at most kMaxAuthBody bytes

  void Encode(XdrWriter& w) const;
  bool Decode(XdrReader& r);
};

struct CallHeader {
  uint32_t xid = 0;
  uint32_t rpc_version = kRpcVersion;  // decoded as sent: a server answers others kRpcMismatch
  uint32_t program = 0;
  uint32_t version = 0;
  uint32_t procedure = 0;
  OpaqueAuth credential;
  OpaqueAuth verifier;

  void Encode(XdrWriter& w) const;
  // Fails unless the message is a call.
  bool Decode(XdrReader& r);
};

struct ReplyHeader {
  uint32_t xid = 0;
  ReplyStat stat = ReplyStat::kAccepted;
  // kAccepted:
  OpaqueAuth verifier;
  AcceptStat accept = AcceptStat::kSuccess;
  // kAccepted + kProgMismatch, or kDenied + kRpcMismatch: versions supported.
  uint32_t low = 0;
  uint32_t high = 0;
  // kDenied:
  RejectStat reject = RejectStat::kRpcMismatch;
  AuthStat auth = AuthStat::kOk;  // kDenied + kAuthError

  static ReplyHeader Accepted(uint32_t xid, AcceptStat accept = AcceptStat::kSuccess);
  static ReplyHeader ProgMismatch(uint32_t xid, uint32_t low, uint32_t high);
  static ReplyHeader RpcMismatch(uint32_t xid);
  static ReplyHeader AuthError(uint32_t xid, AuthStat auth);

  // True for an accepted reply with kSuccess: the results follow.
  bool succeeded() const { return stat == ReplyStat::kAccepted && accept == AcceptStat::kSuccess; }
  // One line naming what went wrong, for a reply that did not succeed.
  std::string Describe() const;

  void Encode(XdrWriter& w) const;
  // Fails unless the message is a reply with known states.
  bool Decode(XdrReader& r);
};

// No arguments or no results (a void procedure).
struct Void {
  void Encode(XdrWriter&) const {}
  bool Decode(XdrReader& r) { return r.ok(); }
};

// A whole call or reply record: the header, then the body.
template <class Body>
std::string EncodeCall(const CallHeader& header, const Body& args) {
  XdrWriter w;
  header.Encode(w);
  args.Encode(w);
  return w.Take();
}

template <class Body>
std::string EncodeReply(const ReplyHeader& header, const Body& results) {
  XdrWriter w;
  header.Encode(w);
  results.Encode(w);
  return w.Take();
}

// Decodes a body that must fill the rest of a record exactly.
template <class Body>
bool DecodeBody(XdrReader& r, Body* body) {
  return body->Decode(r) && r.AtEnd();
}

}  // namespace vxi11

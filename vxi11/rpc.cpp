/*
 * Writes and reads the headers in front of each RPC body. Decode leaves the reader at the first
 * byte of the arguments or results, which the caller decodes next from the same XdrReader. In a
 * reply, stat and then accept or reject decide which words follow, so Encode and Decode must
 * branch alike.
 */
#include "vxi11/rpc.h"

namespace vxi11 {

void OpaqueAuth::Encode(XdrWriter& w) const {
  w.U32(flavor);
  w.Opaque(body);
}

bool OpaqueAuth::Decode(XdrReader& r) { return r.U32(&flavor) && r.Opaque(&body, kMaxAuthBody); }

void CallHeader::Encode(XdrWriter& w) const {
  w.U32(xid);
  w.U32(static_cast<uint32_t>(MsgType::kCall));
  w.U32(rpc_version);
  w.U32(program);
  w.U32(version);
  w.U32(procedure);
  credential.Encode(w);
  verifier.Encode(w);
}

bool CallHeader::Decode(XdrReader& r) {
  uint32_t type = 0;
  if (!r.U32(&xid) || !r.U32(&type)) return false;
  // The xid is already stored when the type is refused, but the later fields keep their old
  // values.
  if (type != static_cast<uint32_t>(MsgType::kCall)) return false;
  return r.U32(&rpc_version) && r.U32(&program) && r.U32(&version) && r.U32(&procedure) &&
         credential.Decode(r) && verifier.Decode(r);
}

ReplyHeader ReplyHeader::Accepted(uint32_t xid, AcceptStat accept) {
  ReplyHeader h;
  h.xid = xid;
  h.accept = accept;
  return h;
}

ReplyHeader ReplyHeader::ProgMismatch(uint32_t xid, uint32_t low, uint32_t high) {
  ReplyHeader h = Accepted(xid, AcceptStat::kProgMismatch);
  h.low = low;
  h.high = high;
  return h;
}

ReplyHeader ReplyHeader::RpcMismatch(uint32_t xid) {
  ReplyHeader h;
  h.xid = xid;
  h.stat = ReplyStat::kDenied;
  h.reject = RejectStat::kRpcMismatch;
  // Only version 2 is spoken, so the range reads 2..2.
  h.low = kRpcVersion;
  h.high = kRpcVersion;
  return h;
}

ReplyHeader ReplyHeader::AuthError(uint32_t xid, AuthStat auth) {
  ReplyHeader h;
  h.xid = xid;
  h.stat = ReplyStat::kDenied;
  h.reject = RejectStat::kAuthError;
  h.auth = auth;
  return h;
}

std::string ReplyHeader::Describe() const {
  const auto range = [this] { return std::to_string(low) + ".." + std::to_string(high); };
  if (stat == ReplyStat::kDenied) {
    if (reject == RejectStat::kRpcMismatch)
      return "RPC version mismatch (server takes " + range() + ")";
    // The status is given as a number: kTooWeak reads "authentication refused (5)".
    return "authentication refused (" + std::to_string(static_cast<uint32_t>(auth)) + ")";
  }
  switch (accept) {
    case AcceptStat::kSuccess:
      return "success";
    case AcceptStat::kProgUnavail:
      return "program unavailable";
    case AcceptStat::kProgMismatch:
      return "program version mismatch (server takes " + range() + ")";
    case AcceptStat::kProcUnavail:
      return "procedure unavailable";
    case AcceptStat::kGarbageArgs:
      return "arguments not understood";
    case AcceptStat::kSystemErr:
      return "system error";
  }
  // Reached only when accept holds a number outside the enumerators, which Decode refuses. Without
  // a default case, compilers can warn about a new enumerator left out above.
  return "unknown reply state";
}

void ReplyHeader::Encode(XdrWriter& w) const {
  w.U32(xid);
  w.U32(static_cast<uint32_t>(MsgType::kReply));
  w.U32(static_cast<uint32_t>(stat));
  if (stat == ReplyStat::kAccepted) {
    verifier.Encode(w);
    w.U32(static_cast<uint32_t>(accept));
    // Accepted replies carry a version range only for kProgMismatch; for kSuccess the results
    // follow the accept word at once.
    if (accept == AcceptStat::kProgMismatch) {
      w.U32(low);
      w.U32(high);
    }
    return;
  }
  w.U32(static_cast<uint32_t>(reject));
  if (reject == RejectStat::kRpcMismatch) {
    w.U32(low);
    w.U32(high);
  } else {
    w.U32(static_cast<uint32_t>(auth));
  }
}

// Fills only the fields of the branch taken; the rest keep what they held, so start from a fresh
// ReplyHeader.
bool ReplyHeader::Decode(XdrReader& r) {
  uint32_t type = 0;
  uint32_t value = 0;
  if (!r.U32(&xid) || !r.U32(&type) || type != static_cast<uint32_t>(MsgType::kReply)) {
    return false;
  }
  // Range checks come before the casts, so no value without a name is stored: 2 is refused here,
  // as are an accept above 5 and an auth above 7.
  if (!r.U32(&value) || value > 1) return false;
  stat = static_cast<ReplyStat>(value);
  if (stat == ReplyStat::kAccepted) {
    if (!verifier.Decode(r) || !r.U32(&value) || value > 5) return false;
    accept = static_cast<AcceptStat>(value);
    if (accept == AcceptStat::kProgMismatch) return r.U32(&low) && r.U32(&high);
    return true;
  }
  if (!r.U32(&value) || value > 1) return false;
  reject = static_cast<RejectStat>(value);
  if (reject == RejectStat::kRpcMismatch) return r.U32(&low) && r.U32(&high);
  if (!r.U32(&value) || value > 7) return false;
  auth = static_cast<AuthStat>(value);
  return true;
}

}  // namespace vxi11

#include "instsim/rpc_stream.h"

namespace instsim {

using asio::ip::tcp;

RpcStream::RpcStream(tcp::socket socket, size_t max_record, std::shared_ptr<void> keep)
    : socket_(std::move(socket)), assembler_(max_record), keep_(std::move(keep)) {}

void RpcStream::Start() { Read(); }

void RpcStream::Read() {
  reading_ = true;
  socket_.async_read_some(asio::buffer(chunk_),
                          [self = shared_from_this()](asio::error_code ec, size_t n) {
                            self->reading_ = false;
                            if (ec) return self->Close();
                            if (!self->assembler_.Feed(std::string_view(self->chunk_, n))) {
                              return self->Close();  // a record over the cap
                            }
                            self->Next();
                          });
}

void RpcStream::Next() {
  if (closed_ || busy_ || writing_ || reading_) return;
  std::string record;
  if (!assembler_.Next(&record)) return Read();
  busy_ = true;
  in_batch_ = true;
  OnRecord(std::move(record));
  // Calls already received that are answered at once are answered before
  // any reply goes out, so that their replies leave in one write (a client
  // that sends a write and a read together gets both answers in one
  // segment). Each turn takes one buffered record.
  while (!closed_ && !busy_ && assembler_.Next(&record)) {
    busy_ = true;
    OnRecord(std::move(record));
  }
  in_batch_ = false;
  Flush();
}

void RpcStream::Flush() {
  if (closed_ || writing_) return;
  if (pending_.empty()) return Next();
  output_.swap(pending_);
  pending_.clear();
  writing_ = true;
  asio::async_write(socket_, asio::buffer(output_),
                    [self = shared_from_this()](asio::error_code ec, size_t) {
                      self->writing_ = false;
                      if (ec) return self->Close();
                      if (self->pending_.empty() && self->close_after_) return self->Close();
                      self->Flush();
                    });
}

void RpcStream::Finish(std::string reply) {
  busy_ = false;
  if (closed_) return;
  // Posted, not called: a stream of records that need no reply would
  // otherwise nest one call per record.
  if (reply.empty()) {
    if (in_batch_) return;
    return asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Next(); });
  }
  pending_ += vxi11::FrameRecord(reply);
  if (!in_batch_) Flush();
}

void RpcStream::FinishAndClose(std::string reply) {
  busy_ = true;  // no further call is taken
  close_after_ = true;
  if (closed_) return;
  pending_ += vxi11::FrameRecord(reply);
  if (!in_batch_) Flush();
}

void RpcStream::Close() {
  if (closed_) return;
  closed_ = true;
  asio::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
  OnClosed();
}

std::optional<RoutedCall> CheckCall(std::string_view record, uint32_t program, uint32_t version) {
  vxi11::XdrReader r(record);
  RoutedCall call;
  if (!call.header.Decode(r)) return std::nullopt;
  call.args = r.Rest();
  const uint32_t xid = call.header.xid;
  if (call.header.rpc_version != vxi11::kRpcVersion) {
    call.refusal = vxi11::EncodeReply(vxi11::ReplyHeader::RpcMismatch(xid), vxi11::Void{});
  } else if (call.header.program != program) {
    call.refusal = RefusedReply(xid, vxi11::AcceptStat::kProgUnavail);
  } else if (call.header.version != version) {
    call.refusal =
        vxi11::EncodeReply(vxi11::ReplyHeader::ProgMismatch(xid, version, version), vxi11::Void{});
  }
  return call;
}

std::string RefusedReply(uint32_t xid, vxi11::AcceptStat stat) {
  return vxi11::EncodeReply(vxi11::ReplyHeader::Accepted(xid, stat), vxi11::Void{});
}

}  // namespace instsim

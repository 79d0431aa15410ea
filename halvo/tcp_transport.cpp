// The TCP transport: each operation is one request frame and one reply frame
// on a connection to halvod, opened on first use and re-opened by the first
// operation after it broke. Reply arrays are handed out in place, kept alive
// by the received frame.
#include <cstdlib>
#include <mutex>

#include "halvo/net_connection.h"
#include "halvo/transport.h"
#include "halvo/wire/messages.h"

namespace halvo {

namespace {

// Character texts of static storage: what an unreachable server looks like to
// the layers above, which look for "Connection refused" in them.
const char* const kUnreachableText =
    "connect: Connection refused (no method server answers at the configured host and port)";
const char* const kBrokenText =
    "Connection refused: the method server closed the connection during the request";

// The environment setting that holds the shared token sent in the greeting.
const char* const kTokenSetting = "HALVO_TOKEN";
const char* const kClientName = "halvo";

class TcpTransport : public Transport {
 public:
  TcpTransport(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

  std::string Import(ImportKind kind, const std::string& path) override {
    wire::OutFrame request;
    wire::BuildImportRequest(request, {kind, path});
    Exchange answer = Call(request, fb::Message::ImportReply);
    return wire::ReadImportReply(*answer.frame, answer.limits);
  }

  std::vector<ConfigSpec> FetchCatalog() override {
    wire::OutFrame request;
    wire::BuildCatalogRequest(request);
    Exchange answer = Call(request, fb::Message::CatalogReply);
    return wire::ReadCatalogReply(*answer.frame, answer.limits);
  }

  std::vector<MethodSpec> FetchMethods(const std::string& config, const std::string& library,
                                       const std::string& type) override {
    wire::OutFrame request;
    wire::BuildMethodsRequest(request, {config, library, type});
    Exchange answer = Call(request, fb::Message::MethodsReply);
    return wire::ReadMethodsReply(*answer.frame, answer.limits);
  }

  std::string CreateInstance(const MethodRef& method) override {
    wire::OutFrame request;
    wire::BuildCreateRequest(request, method);
    Exchange answer = Call(request, fb::Message::CreateInstanceReply);
    return wire::ReadCreateReply(*answer.frame, answer.limits);
  }

  void Invoke(const MethodRef& method, const std::string& instance,
              const std::vector<const std::vector<Value>*>& args,
              std::vector<ResultValue>& results) override {
    const size_t estimate = wire::EstimateInvokeRequestBytes(method, args);
    // Built in the memory of the last request: a call needs no fresh block.
    std::lock_guard<std::mutex> lock(request_mu_);
    wire::OutFrame request(estimate, &request_memory_);
    wire::BuildInvokeRequest(request, method, instance, args);
    Exchange answer = Call(request, fb::Message::InvokeReply);
    wire::ReadInvokeReply(*answer.frame, answer.buffer, answer.limits, method, &results);
  }

  void ReleaseInstance(const MethodRef& method, const std::string& instance) override {
    wire::OutFrame request;
    wire::BuildReleaseRequest(request, {method, instance});
    Call(request, fb::Message::ReleaseInstanceReply);
  }

 private:
  struct Exchange {
    std::shared_ptr<wire::FrameBuffer> buffer;
    const fb::Frame* frame;
    wire::Limits limits;
  };

  // One round trip. Server-side failures (an Error reply, a reply that breaks
  // the rules) are std::string; an unreachable or vanished server is one of
  // the character texts above.
  Exchange Call(const wire::OutFrame& request, fb::Message expected) {
    std::lock_guard<std::mutex> lock(mu_);
    if (connection_ != nullptr && connection_->PeerClosed()) connection_.reset();
    if (connection_ == nullptr) Connect();
    if (request.body_size() > limits_.max_frame_bytes) {
      throw "request of " + std::to_string(request.body_size()) +
          " bytes exceeds the frame limit of " + std::to_string(limits_.max_frame_bytes) + " bytes";
    }
    NetReply reply;
    try {
      reply = connection_->Exchange(request);
    } catch (const NetBroken&) {
      connection_.reset();
      throw kBrokenText;
    } catch (const std::string&) {
      connection_.reset();
      throw;
    }
    fb::Message type = reply.frame->message_type();
    if (type == fb::Message::Error) {
      wire::ErrorText error = wire::ReadError(*reply.frame);
      if (error.closing) connection_.reset();
      throw error.text;
    }
    if (type != expected) {
      connection_.reset();
      throw std::string("the method server answered a ") +
          wire::MessageName(request_type(request)) + " with " + wire::MessageName(type);
    }
    return Exchange{std::move(reply.buffer), reply.frame, limits_};
  }

  static fb::Message request_type(const wire::OutFrame& request) {
    return fb::GetFrame(request.body())->message_type();
  }

  void Connect() {
    NetConnection::Options options;
    options.host = host_;
    options.port = port_;
    options.limits = wire::LimitsFromEnvironment();
    const char* token = std::getenv(kTokenSetting);
    if (token != nullptr) options.token = token;
    options.client_name = kClientName;
    try {
      connection_ = NetConnection::Open(options);
    } catch (const NetUnreachable&) {
      throw kUnreachableText;
    }
    limits_ = options.limits;
  }

  const std::string host_;
  const uint16_t port_;
  std::mutex mu_;  // one operation at a time, even if the transport is shared
  std::unique_ptr<NetConnection> connection_;
  wire::Limits limits_;
  std::mutex request_mu_;  // guards request_memory_; taken before mu_
  // Memory of Invoke's requests; holds the last one's block for the next.
  wire::ReusingAllocator request_memory_;
};

}  // namespace

std::shared_ptr<Transport> MakeTcpTransport(const std::string& host, uint16_t port) {
  return std::make_shared<TcpTransport>(host, port);
}

}  // namespace halvo

// The TCP transport: each operation is one request frame and one reply frame
// on a connection to halvod, opened on first use and re-opened by the first
// operation after it broke. Reply arrays are handed out in place, kept alive
// by the received frame.
#include <cstdlib>
#include <mutex>

#include "net_connection.h"
#include "transport.h"
#include "wire/codec.h"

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

using wire::FlatBufferBuilder;
using wire::Offset;

class TcpTransport : public Transport {
 public:
  TcpTransport(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

  std::string Import(ImportKind kind, const std::string& path) override {
    wire::OutFrame request;
    FlatBufferBuilder& b = request.builder();
    auto p = b.CreateString(path);
    request.Finish(fb::Message::ImportRequest, fb::CreateImportRequest(b, ToWire(kind), p).Union());
    Exchange answer = Call(request, fb::Message::ImportReply);
    return wire::ReadName(answer.frame->message_as_ImportReply()->library(), "library name",
                          answer.limits);
  }

  std::vector<ConfigSpec> FetchCatalog() override {
    wire::OutFrame request;
    request.Finish(fb::Message::CatalogRequest,
                   fb::CreateCatalogRequest(request.builder()).Union());
    Exchange answer = Call(request, fb::Message::CatalogReply);
    const wire::Limits& limits = answer.limits;
    const auto* configs = answer.frame->message_as_CatalogReply()->configs();
    std::vector<ConfigSpec> out;
    if (configs == nullptr) return out;
    wire::CheckArrayLength(configs->size(), "configurations", limits);
    for (const fb::Config* c : *configs) {
      ConfigSpec config;
      config.name = wire::ReadName(c->name(), "configuration name", limits);
      if (const auto* libraries = c->libraries()) {
        wire::CheckArrayLength(libraries->size(), "libraries", limits);
        for (const fb::Library* l : *libraries) {
          LibrarySpec library;
          library.name = wire::ReadName(l->name(), "library name", limits);
          if (const auto* types = l->types()) {
            wire::CheckArrayLength(types->size(), "types", limits);
            for (const flatbuffers::String* t : *types) {
              library.types.push_back(wire::ReadName(t, "type name", limits));
            }
          }
          config.libraries.push_back(std::move(library));
        }
      }
      out.push_back(std::move(config));
    }
    return out;
  }

  std::vector<MethodSpec> FetchMethods(const std::string& config, const std::string& library,
                                       const std::string& type) override {
    wire::OutFrame request;
    FlatBufferBuilder& b = request.builder();
    auto c = b.CreateString(config);
    auto l = b.CreateString(library);
    auto t = b.CreateString(type);
    request.Finish(fb::Message::MethodsRequest, fb::CreateMethodsRequest(b, c, l, t).Union());
    Exchange answer = Call(request, fb::Message::MethodsReply);
    std::vector<MethodSpec> out;
    const auto* methods = answer.frame->message_as_MethodsReply()->methods();
    if (methods == nullptr) return out;
    wire::CheckArrayLength(methods->size(), "methods", answer.limits);
    out.reserve(methods->size());
    for (const fb::MethodSpec* m : *methods) out.push_back(wire::ReadMethodSpec(m, answer.limits));
    return out;
  }

  std::string CreateInstance(const MethodRef& method) override {
    wire::OutFrame request;
    FlatBufferBuilder& b = request.builder();
    auto ref = wire::BuildMethodRef(b, method);
    request.Finish(fb::Message::CreateInstanceRequest,
                   fb::CreateCreateInstanceRequest(b, ref).Union());
    Exchange answer = Call(request, fb::Message::CreateInstanceReply);
    return wire::ReadName(answer.frame->message_as_CreateInstanceReply()->handle(),
                          "instance handle", answer.limits);
  }

  void Invoke(const MethodRef& method, const std::string& instance,
              const std::vector<const std::vector<Value>*>& args,
              std::vector<ResultValue>& results) override {
    size_t estimate = 256 + method.library.size() + method.type.size() + method.name.size();
    for (const std::vector<Value>* a : args) estimate += wire::EstimateArgumentBytes(a);
    // Built in the memory of the last request: a call needs no fresh block.
    std::lock_guard<std::mutex> lock(request_mu_);
    wire::OutFrame request(estimate, &request_memory_);
    FlatBufferBuilder& b = request.builder();
    // Offsets of the built arguments: on the stack for the usual few.
    Offset<fb::Argument> few[16];
    std::vector<Offset<fb::Argument>> many;
    Offset<fb::Argument>* arguments = few;
    if (args.size() > 16) {
      many.resize(args.size());
      arguments = many.data();
    }
    for (size_t k = 0; k < args.size(); ++k) arguments[k] = wire::BuildArgument(b, args[k]);
    auto vec = b.CreateVector(arguments, args.size());
    auto ref = wire::BuildMethodRef(b, method);
    auto handle = b.CreateString(instance);
    request.Finish(fb::Message::InvokeRequest,
                   fb::CreateInvokeRequest(b, ref, handle, vec).Union());
    Exchange answer = Call(request, fb::Message::InvokeReply);

    const auto* delivered = answer.frame->message_as_InvokeReply()->results();
    const size_t count = delivered == nullptr ? 0 : delivered->size();
    if (count != results.size()) {
      throw "the method server delivered " + std::to_string(count) + " results for " +
          method.library + "." + method.type + "." + method.name + ", which has " +
          std::to_string(results.size());
    }
    std::shared_ptr<const void> keep = answer.buffer;
    const wire::Payload payload =
        wire::PayloadOf(*answer.frame, answer.buffer->data(), answer.buffer->size());
    for (size_t k = 0; k < count; ++k) {
      wire::ReadResult(delivered->Get(static_cast<flatbuffers::uoffset_t>(k)), answer.limits,
                       "result " + std::to_string(k), keep, &results[k], payload);
    }
  }

  void ReleaseInstance(const MethodRef& method, const std::string& instance) override {
    wire::OutFrame request;
    FlatBufferBuilder& b = request.builder();
    auto ref = wire::BuildMethodRef(b, method);
    auto handle = b.CreateString(instance);
    request.Finish(fb::Message::ReleaseInstanceRequest,
                   fb::CreateReleaseInstanceRequest(b, ref, handle).Union());
    Call(request, fb::Message::ReleaseInstanceReply);
  }

 private:
  struct Exchange {
    std::shared_ptr<wire::FrameBuffer> buffer;
    const fb::Frame* frame;
    wire::Limits limits;
  };

  static fb::ImportKind ToWire(ImportKind kind) {
    switch (kind) {
      case ImportKind::kNative:
        return fb::ImportKind::Native;
      case ImportKind::kXol:
        return fb::ImportKind::Xol;
      case ImportKind::kDriver:
        return fb::ImportKind::Driver;
    }
    return fb::ImportKind::Driver;
  }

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
      const fb::Error* error = reply.frame->message_as_Error();
      if (error->closing()) connection_.reset();
      throw wire::JoinLines(error->lines());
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

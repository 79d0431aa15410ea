// Byte streams of whole frames (length prefix, body, payload) as the client
// and the server write them, built with the wire codec: each message alone,
// a client's session in one stream, and a reply whose array travels as
// payload.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "halvo/wire/codec.h"

namespace fuzz {
namespace {

namespace fb = halvo::fb;
namespace wire = halvo::wire;
using halvo::Value;
using Builder = flatbuffers::FlatBufferBuilder;

// The frame as a connection writes it.
std::string Bytes(const wire::OutFrame& frame) {
  std::string out(reinterpret_cast<const char*>(frame.prefix()), wire::kLengthPrefixBytes);
  out.append(reinterpret_cast<const char*>(frame.body()), frame.body_size());
  for (const wire::OutFrame::Piece& p : frame.payload()) {
    out.append(reinterpret_cast<const char*>(p.data), p.size);
  }
  return out;
}

template <class Build>
std::string Frame(fb::Message type, Build build) {
  wire::OutFrame frame;
  auto message = build(frame.builder());
  frame.Finish(type, message.Union());
  return Bytes(frame);
}

halvo::MethodRef Ref(uint32_t index, const char* name) {
  halvo::MethodRef ref;
  ref.library = "dsp.dll";
  ref.type = "Filter";
  ref.index = index;
  ref.name = name;
  return ref;
}

std::string Hello() {
  return Frame(fb::Message::Hello, [](Builder& b) {
    return fb::CreateHello(b, wire::kProtocolVersion, b.CreateString("fuzz"),
                           b.CreateString("secret-token"));
  });
}

std::string Import() {
  return Frame(fb::Message::ImportRequest, [](Builder& b) {
    return fb::CreateImportRequest(b, fb::ImportKind::Native, b.CreateString("dsp.dll"));
  });
}

std::string Invoke() {
  const std::vector<std::vector<Value>> args = {
      {Value::Double(2.5), Value::Double(-1.0)},
      {Value::Int(42)},
      {Value::Text("GPIB0::20::INSTR")},
      {Value::Complex(1.0, -2.0)},
      {Value::Bool(true), Value::Byte(7), Value::Text("mixed")},
      {},
  };
  return Frame(fb::Message::InvokeRequest, [&](Builder& b) {
    std::vector<flatbuffers::Offset<fb::Argument>> built;
    for (const auto& a : args) built.push_back(wire::BuildArgument(b, &a));
    auto ref = wire::BuildMethodRef(b, Ref(1, "Apply"));
    return fb::CreateInvokeRequest(b, ref, b.CreateString("instance-1"), b.CreateVector(built));
  });
}

std::string InvokeReply() {
  static const double kSamples[] = {0.0, 0.5, 1.0, 1.5};
  return Frame(fb::Message::InvokeReply, [](Builder& b) {
    halvo::ResultValue scalar;
    scalar.present = true;
    scalar.scalar = Value::Double(3.25);
    halvo::ResultValue array;
    array.present = true;
    array.is_array = true;
    array.native_type = halvo::NativeType::kDouble;
    array.native_begin = kSamples;
    array.native_count = 4;
    halvo::ResultValue texts;
    texts.present = true;
    texts.is_array = true;
    texts.texts = {"a", "bc"};
    halvo::ResultValue absent;
    std::vector<flatbuffers::Offset<fb::Result>> built = {
        wire::BuildResult(b, scalar), wire::BuildResult(b, array), wire::BuildResult(b, texts),
        wire::BuildResult(b, absent)};
    return fb::CreateInvokeReply(b, b.CreateVector(built));
  });
}

// An array result in the frame's payload, as large results travel.
std::string PayloadReply() {
  static const int32_t kCounts[] = {1, 2, 3, 4, 5};
  wire::OutFrame frame;
  Builder& b = frame.builder();
  const uint64_t offset = frame.AddPayload(kCounts, sizeof kCounts, nullptr);
  const fb::Span span(offset, 5);
  auto result = fb::CreateResult(b, true, true, 0, 0, fb::NativeData::Int32s,
                                 fb::CreateInt32s(b).Union(), &span);
  std::vector<flatbuffers::Offset<fb::Result>> results = {result};
  frame.Finish(fb::Message::InvokeReply, fb::CreateInvokeReply(b, b.CreateVector(results)).Union());
  return Bytes(frame);
}

std::string Methods() {
  halvo::MethodSpec spec;
  spec.name = "Apply";
  spec.arguments = {{"samples", "Double[]", true, 2, 0, false},
                    {"gain", "Double", false, 2, 0, false}};
  spec.results = {{"out", "Double[]", true, 2, 0, false}};
  return Frame(fb::Message::MethodsReply, [&](Builder& b) {
    std::vector<flatbuffers::Offset<fb::MethodSpec>> methods = {wire::BuildMethodSpec(b, spec)};
    return fb::CreateMethodsReply(b, b.CreateVector(methods));
  });
}

std::string Catalog() {
  return Frame(fb::Message::CatalogReply, [](Builder& b) {
    std::vector<flatbuffers::Offset<flatbuffers::String>> types = {b.CreateString("Filter"),
                                                                   b.CreateString("Counter")};
    std::vector<flatbuffers::Offset<fb::Library>> libraries = {
        fb::CreateLibrary(b, b.CreateString("dsp.dll"), b.CreateVector(types))};
    std::vector<flatbuffers::Offset<fb::Config>> configs = {
        fb::CreateConfig(b, b.CreateString("localhost:4790"), b.CreateVector(libraries))};
    return fb::CreateCatalogReply(b, b.CreateVector(configs));
  });
}

std::string Error() {
  wire::OutFrame frame;
  wire::BuildError(frame, "the method failed****division by zero", false);
  return Bytes(frame);
}

}  // namespace

std::vector<Seed> FrameSeeds() {
  const std::string hello = Hello(), import = Import(), invoke = Invoke();
  const std::string create = Frame(fb::Message::CreateInstanceRequest, [](Builder& b) {
    return fb::CreateCreateInstanceRequest(b, wire::BuildMethodRef(b, Ref(0, "Create")));
  });
  const std::string release = Frame(fb::Message::ReleaseInstanceRequest, [](Builder& b) {
    return fb::CreateReleaseInstanceRequest(b, wire::BuildMethodRef(b, Ref(0, "Create")),
                                            b.CreateString("instance-1"));
  });
  const std::string catalog_request =
      Frame(fb::Message::CatalogRequest, [](Builder& b) { return fb::CreateCatalogRequest(b); });
  const std::string methods_request = Frame(fb::Message::MethodsRequest, [](Builder& b) {
    return fb::CreateMethodsRequest(b, b.CreateString("localhost:4790"), b.CreateString("dsp.dll"),
                                    b.CreateString("Filter"));
  });
  const std::string hello_reply = Frame(fb::Message::HelloReply, [](Builder& b) {
    return fb::CreateHelloReply(b, wire::kProtocolVersion, b.CreateString("halvod"));
  });
  return {
      {"hello", hello},
      {"hello_reply", hello_reply},
      {"import", import},
      {"catalog_request", catalog_request},
      {"catalog_reply", Catalog()},
      {"methods_request", methods_request},
      {"methods_reply", Methods()},
      {"create_instance", create},
      {"invoke", invoke},
      {"invoke_reply", InvokeReply()},
      {"payload_reply", PayloadReply()},
      {"release_instance", release},
      {"error", Error()},
      {"session", hello + import + catalog_request + create + invoke + release},
      {"session_cut", hello + invoke.substr(0, invoke.size() / 2)},
  };
}

}  // namespace fuzz

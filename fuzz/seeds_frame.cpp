// Byte streams of whole frames (length prefix, body, payload) as the client
// and the server write them, built with the wire codec: each message alone,
// a client's session in one stream, and a reply whose array travels as
// payload.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/seeds.h"
#include "halvo/wire/messages.h"

namespace fuzz {
namespace {

namespace fb = halvo::fb;
namespace wire = halvo::wire;
using halvo::Value;

// The frame as a connection writes it.
std::string Bytes(const wire::OutFrame& frame) {
  // The order is the one a reader relies on: the prefix, then the body, then the payload. The
  // prefix has a fixed size and no separator follows it.
  std::string out(reinterpret_cast<const char*>(frame.prefix()), wire::kLengthPrefixBytes);
  out.append(reinterpret_cast<const char*>(frame.body()), frame.body_size());
  // The pieces hold addresses, so the bytes are copied here in list order; the string then depends
  // neither on the frame nor on the memory behind the pieces.
  for (const wire::OutFrame::Piece& p : frame.payload()) {
    out.append(reinterpret_cast<const char*>(p.data), p.size);
  }
  return out;
}

// build fills a frame that lives in this call alone, and the bytes are copied out before it
// returns. Whatever a lambda captures by reference therefore needs to last only until then.
template <class Build>
std::string Frame(Build build) {
  wire::OutFrame frame;
  build(frame);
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

std::string Invoke() {
  // Six arguments for one call: two doubles, an int, a text, a complex, a list mixing Bool, Byte
  // and Text, and an empty list.
  static const std::vector<std::vector<Value>> args = {
      {Value::Double(2.5), Value::Double(-1.0)},
      {Value::Int(42)},
      {Value::Text("GPIB0::20::INSTR")},
      {Value::Complex(1.0, -2.0)},
      {Value::Bool(true), Value::Byte(7), Value::Text("mixed")},
      {},
  };
  // Holds addresses of the lists in args, which is why the loop takes a by reference.
  wire::Arguments refs;
  for (const auto& a : args) refs.push_back(&a);
  return Frame(
      [&](wire::OutFrame& f) { wire::BuildInvokeRequest(f, Ref(1, "Apply"), "instance-1", refs); });
}

// Scalar, small native, text and absent results; and (payload) a native
// array large enough to travel after the FlatBuffer.
std::string InvokeReply(size_t samples) {
  // The array result keeps just the address and the count of these samples, so they must stay in
  // place until Frame has copied them. The next call refills the vector, which leaves strings
  // returned earlier untouched.
  static std::vector<double> data;
  data.assign(samples, 0.5);
  halvo::ResultValue scalar;
  scalar.present = true;
  scalar.scalar = Value::Double(3.25);
  halvo::ResultValue array;
  array.present = true;
  array.is_array = true;
  array.native_type = halvo::NativeType::kDouble;
  array.native_begin = data.data();
  array.native_count = data.size();
  halvo::ResultValue texts;
  texts.present = true;
  texts.is_array = true;
  // Fills texts, where InvokeReply in seeds_client_reply.cpp fills native_texts, so the seeds
  // cover both ways to give a text array.
  texts.texts = {"a", "bc"};
  halvo::ResultValue absent;
  return Frame([&](wire::OutFrame& f) {
    wire::BuildInvokeReply(f, {scalar, array, texts, absent});
  });
}

std::string Methods() {
  halvo::MethodSpec model;
  model.name = "Apply";
  model.arguments = {{"samples", "Double[]", true, 2, 0, false, ""},
                     {"gain", "Double", false, 2, 0, false, ""}};
  model.results = {{"out", "Double[]", true, 2, 0, false, ""}};
  return Frame([&](wire::OutFrame& f) { wire::BuildMethodsReply(f, {model}); });
}

std::string Catalog() {
  halvo::ConfigSpec config;
  config.name = "localhost:4790";
  config.libraries = {{"dsp.dll", {"Filter", "Counter"}}};
  return Frame([&](wire::OutFrame& f) { wire::BuildCatalogReply(f, {config}); });
}

}  // namespace

std::vector<Seed> FrameSeeds() {
  const std::string hello = Frame([](wire::OutFrame& f) {
    wire::BuildHello(f, {"fuzz", "secret-token"});
  });
  const std::string import = Frame([](wire::OutFrame& f) {
    wire::BuildImportRequest(f, {halvo::ImportKind::kNative, "dsp.dll"});
  });
  const std::string invoke = Invoke();
  const std::string create =
      Frame([](wire::OutFrame& f) { wire::BuildCreateRequest(f, Ref(0, "Create")); });
  const std::string release = Frame([](wire::OutFrame& f) {
    wire::BuildReleaseRequest(f, {Ref(0, "Create"), "instance-1"});
  });
  const std::string catalog_request =
      Frame([](wire::OutFrame& f) { wire::BuildCatalogRequest(f); });
  const std::string methods_request = Frame([](wire::OutFrame& f) {
    wire::BuildMethodsRequest(f, {"localhost:4790", "dsp.dll", "Filter"});
  });
  const std::string hello_reply = Frame([](wire::OutFrame& f) {
    wire::BuildHelloReply(f, {"halvod", "run-1"});
  });
  const std::string error = Frame([](wire::OutFrame& f) {
    wire::BuildError(f, "the method failed****division by zero", false);
  });
  // InvokeReply(4) holds 4 * 8 = 32 bytes of samples and InvokeReply(9000) holds 72,000, enough to
  // travel as payload. session joins its frames without separators, since each begins with its own
  // length. session_cut keeps hello whole and the first half of invoke, so the stream ends before
  // its second frame is complete.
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
      {"invoke_reply", InvokeReply(4)},
      {"payload_reply", InvokeReply(9000)},
      {"release_instance", release},
      {"error", error},
      {"session", hello + import + catalog_request + create + invoke + release},
      {"session_cut", hello + invoke.substr(0, invoke.size() / 2)},
  };
}

}  // namespace fuzz

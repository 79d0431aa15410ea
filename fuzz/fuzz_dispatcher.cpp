// The server's handling of one connection's byte stream: frames cut as a
// connection cuts them (length checked against the limits, body verified),
// each answered by the real dispatcher over a registry that has imported the
// example libraries dsp.dll and accumulator.dll. Every input is a fresh
// connection: its state starts ungreeted and its instances are released at
// the end, as when a connection closes. What must hold: every request gets
// one reply frame that verifies; a reply that closes the connection is an
// Error and ends the stream; nothing is left on the connection after End.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "halvo/wire/frame.h"
#include "server/dispatcher.h"
#include "server/library_host.h"
#include "server/library_registry.h"
#include "server/native/native_library.h"

namespace wire = halvo::wire;

namespace {

// Small enough that the fuzzer never spends its time on huge buffers, large
// enough for every frame it can make.
wire::Limits FuzzLimits() {
  wire::Limits limits;
  limits.max_frame_bytes = 1 << 20;
  limits.max_array_length = 1 << 16;
  limits.max_name_length = 256;
  return limits;
}

struct Server {
  Server() {
    halvod::LibraryLoaders loaders;
    loaders.native_candidates = halvod::NativeFileCandidates;
    loaders.native = halvod::LoadNativeLibrary;
    registry = std::make_unique<halvod::LibraryRegistry>(
        std::vector<std::filesystem::path>{KSINST_FUZZ_LIBROOT}, loaders);
    try {
      registry->Import(halvo::ImportKind::kNative, "dsp.dll");
      registry->Import(halvo::ImportKind::kNative, "accumulator.dll");
    } catch (const std::string& why) {
      std::fprintf(stderr, "fuzz_dispatcher: cannot import the example libraries from %s: %s\n",
                   KSINST_FUZZ_LIBROOT, why.c_str());
      std::abort();
    }
    halvod::DispatcherSettings settings;
    settings.limits = FuzzLimits();
    settings.config_name = "127.0.0.1:4790";
    settings.server_name = "halvod";
    settings.instance = "fuzz-run";
    dispatcher = std::make_unique<halvod::Dispatcher>(*registry, settings);
  }
  std::unique_ptr<halvod::LibraryRegistry> registry;
  std::unique_ptr<halvod::Dispatcher> dispatcher;
};

// The reply must be one frame a client can verify; answers whether it is an
// Error.
bool CheckReply(const halvod::Dispatcher::Reply& reply) {
  FUZZ_CHECK(reply.frame != nullptr);
  const size_t size = reply.frame->body_size();
  FUZZ_CHECK(size >= wire::kMinFrameBytes);
  FUZZ_CHECK(wire::DecodeLength(reply.frame->prefix()) == size + reply.frame->payload_size());
  wire::FrameBuffer copy(size);
  std::memcpy(copy.data(), reply.frame->body(), size);
  std::string why;
  const halvo::fb::Frame* frame = wire::VerifyFrame(copy.data(), copy.size(), &why);
  FUZZ_CHECK(frame != nullptr);
  return frame->message_type() == halvo::fb::Message::Error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Server server;
  const wire::Limits& limits = server.dispatcher->settings().limits;
  halvod::Dispatcher::ConnectionState state;
  state.peer = "127.0.0.1:1";
  state.max_instances = 8;
  size_t at = 0;
  while (size - at >= wire::kLengthPrefixBytes) {
    const uint32_t length = wire::DecodeLength(data + at);
    at += wire::kLengthPrefixBytes;
    if (!wire::CheckFrameLength(length, limits).empty()) break;  // closed with an Error
    if (size - at < length) break;                               // truncated by the peer
    wire::FrameBuffer body(length);
    std::memcpy(body.data(), data + at, length);
    at += length;
    std::string why;
    const halvo::fb::Frame* frame = wire::VerifyFrame(body.data(), body.size(), &why);
    if (frame == nullptr) break;  // malformed: closed with an Error
    const bool greeted = state.greeted;
    halvod::Dispatcher::Reply reply = server.dispatcher->Handle(state, *frame);
    const bool error = CheckReply(reply);
    FUZZ_CHECK(!reply.close || error);
    FUZZ_CHECK(greeted || state.greeted || error);  // nothing is served before Hello
    FUZZ_CHECK(state.max_instances == 0 || state.instances.size() <= state.max_instances);
    if (reply.close) break;
  }
  server.dispatcher->End(state);
  FUZZ_CHECK(state.instances.empty());
  return 0;
}

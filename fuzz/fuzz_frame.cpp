// One connection's byte stream, cut into frames as a connection cuts them:
// a 4-byte length, checked against the limits before anything is allocated,
// then that many bytes into a reused receive buffer, verified before any
// field is read. The stream ends where the input ends; a short last frame is
// dropped, as a closed connection drops it. What must hold: a refused length
// ends the stream, a verified frame holds a message with a printable name, and
// its payload lies inside its body, 16-aligned, or is refused with a
// std::string. A message type the schema does not know may pass.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_check.h"
#include "halvo/wire/frame.h"

// Poisoning needs ASan's interface; elsewhere (the replay tests) a no-op.
#if defined(__SANITIZE_ADDRESS__)
#define FUZZ_HAVE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_HAVE_ASAN 1
#endif
#endif
#ifdef FUZZ_HAVE_ASAN
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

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

void CheckBody(const wire::FrameBuffer& body) {
  std::string why;
  const halvo::fb::Frame* frame = wire::VerifyFrame(body.data(), body.size(), &why);
  if (frame == nullptr) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  FUZZ_CHECK(frame->message() != nullptr);
  // A tag past the schema's last message passes the Verifier (unions are
  // open for later messages), so receivers keep a default branch; its name
  // for the logs must still be a text.
  const char* name = wire::MessageName(frame->message_type());
  FUZZ_CHECK(name != nullptr && name[0] != '\0');
  try {
    const wire::Payload payload = wire::PayloadOf(*frame, body.data(), body.size());
    if (payload.size != 0) {
      FUZZ_CHECK(payload.data >= body.data());
      FUZZ_CHECK(payload.data + payload.size == body.data() + body.size());
      FUZZ_CHECK(reinterpret_cast<uintptr_t>(payload.data) % 16 == 0);
    }
  } catch (const std::string& refused) {
    FUZZ_CHECK(!refused.empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const wire::Limits limits = FuzzLimits();
  std::shared_ptr<wire::FrameBuffer> spare;
  size_t at = 0;
  while (size - at >= wire::kLengthPrefixBytes) {
    const uint32_t length = wire::DecodeLength(data + at);
    at += wire::kLengthPrefixBytes;
    const std::string why = wire::CheckFrameLength(length, limits);
    if (!why.empty()) {
      FUZZ_CHECK(length < wire::kMinFrameBytes || length > limits.max_frame_bytes);
      return 0;  // the connection is closed on a refused length
    }
    if (size - at < length) return 0;  // truncated by the peer closing
    std::shared_ptr<wire::FrameBuffer> body = wire::ReuseOrMake(&spare, length);
    FUZZ_CHECK(body->size() == length && body->capacity() >= length);
    FUZZ_CHECK(reinterpret_cast<uintptr_t>(body->data()) % 16 == 0);
    std::memcpy(body->data(), data + at, length);
    at += length;
    // The buffer is rounded up to 16-byte blocks and may be a reused larger
    // one: poisoned, its slack makes ASan report any read past the body.
    const size_t slack = body->capacity() - length;
    ASAN_POISON_MEMORY_REGION(body->data() + length, slack);
    CheckBody(*body);
    ASAN_UNPOISON_MEMORY_REGION(body->data() + length, slack);
  }
  return 0;
}

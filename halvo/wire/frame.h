// Frames: how one message travels. A frame is a 4-byte little-endian length
// followed by that many bytes: one halvo.fb.Frame FlatBuffer, then the
// payload it announces (large native arrays, usually nothing). This file has
// the length prefix, the receive buffer that messages are read from in
// place, the check every received body passes before use, and the builder of
// outgoing frames. No I/O here: the client and the server bring their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "halvo/wire/wire_limits.h"
#include "halvo_wire_generated.h"

namespace halvo {
namespace wire {

constexpr size_t kLengthPrefixBytes = 4;
// Smallest body that can hold a FlatBuffer with its file identifier.
constexpr uint64_t kMinFrameBytes = 8;

void EncodeLength(uint32_t length, uint8_t out[kLengthPrefixBytes]);
uint32_t DecodeLength(const uint8_t in[kLengthPrefixBytes]);

// Empty when a body of `length` bytes may be received under `limits`;
// otherwise the reason, e.g. "frame of 4294967295 bytes exceeds the limit of
// 67108864 bytes".
std::string CheckFrameLength(uint64_t length, const Limits& limits);

// The body of one received frame, 16-byte aligned so that arrays can be read
// in place. Shared (through shared_ptr) by every value read from it. A buffer
// nobody else holds any more may be reused for a later frame that fits.
class FrameBuffer {
 public:
  // REQUIRES: CheckFrameLength(size) passed.
  explicit FrameBuffer(size_t size);
  FrameBuffer(const FrameBuffer&) = delete;
  FrameBuffer& operator=(const FrameBuffer&) = delete;

  uint8_t* data() { return reinterpret_cast<uint8_t*>(blocks_.get()); }
  const uint8_t* data() const { return reinterpret_cast<const uint8_t*>(blocks_.get()); }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // REQUIRES: size <= capacity().
  void Resize(size_t size) { size_ = size; }

 private:
  struct alignas(16) Block {
    uint8_t bytes[16];
  };
  std::unique_ptr<Block[]> blocks_;
  size_t capacity_;
  size_t size_;
};

// A buffer for a frame body of `size` bytes: one of the `count` spares that
// nothing else holds and is large enough, else a new one, which becomes a
// spare. Keeps large frames from costing fresh memory on every call. A
// client keeps two: the last reply's results hold one while the next reply
// is read into the other.
std::shared_ptr<FrameBuffer> ReuseOrMake(std::shared_ptr<FrameBuffer>* spares, size_t count,
                                         size_t size);
inline std::shared_ptr<FrameBuffer> ReuseOrMake(std::shared_ptr<FrameBuffer>* spare, size_t size) {
  return ReuseOrMake(spare, 1, size);
}

// Runs the FlatBuffers Verifier (identifier "HLV1", bounds, alignment, depth)
// over a body. Answers the frame, or null with the reason in `*why`. Nothing
// of a body may be read before this has answered non-null.
const fb::Frame* VerifyFrame(const uint8_t* body, size_t size, std::string* why);

// Memory for outgoing frames that keeps the block of the last frame freed
// and hands it out again to one that fits, so that a peer sending large
// frames one after another does not pay for fresh memory each time. Holds at
// most one idle block. Not thread-safe: one per connection.
class ReusingAllocator : public flatbuffers::Allocator {
 public:
  ReusingAllocator() = default;
  ReusingAllocator(const ReusingAllocator&) = delete;
  ReusingAllocator& operator=(const ReusingAllocator&) = delete;
  ~ReusingAllocator() override;

  uint8_t* allocate(size_t size) override;
  void deallocate(uint8_t* p, size_t size) override;
  // Frees the idle block when it is larger than `keep` bytes.
  void Trim(size_t keep);
  size_t idle_bytes() const { return idle_.capacity; }

 private:
  struct Block {
    uint8_t* data;
    size_t capacity;
  };
  std::vector<Block> lent_;  // handed out, not yet returned
  Block idle_{nullptr, 0};
};

// One outgoing frame: build the message with builder(), then Finish; the
// length prefix, the body and the payload pieces are then ready to be
// written, in that order. Large arrays may travel as payload: bytes written
// after the FlatBuffer straight from where they lie, never copied into it.
// `allocator` (not owned) must outlive the frame; null: the heap.
class OutFrame {
 public:
  // A run of bytes to write as it is.
  struct Piece {
    const uint8_t* data;
    size_t size;
  };

  explicit OutFrame(size_t initial_bytes = 1024, flatbuffers::Allocator* allocator = nullptr)
      : builder_(initial_bytes, allocator), initial_bytes_(initial_bytes) {}
  OutFrame(const OutFrame&) = delete;
  OutFrame& operator=(const OutFrame&) = delete;

  // A finished frame without payload whose body was built once and is
  // shared: sending the same answer again costs no building. `body` (a
  // whole Frame FlatBuffer) stays alive as long as this frame.
  // REQUIRES: body non-null; no builder() or Finish on the result.
  static std::unique_ptr<OutFrame> Prepared(std::shared_ptr<const std::vector<uint8_t>> body);
  // This frame's body as bytes to share (a copy), for Prepared.
  // REQUIRES: Finish has been called; no payload.
  std::shared_ptr<const std::vector<uint8_t>> ShareBody() const;

  // Empties a finished frame for building another one in its builder's
  // memory (the allocator stays); what its payload kept is let go at once.
  // Answers false, with nothing changed, for a frame not worth keeping: a
  // Prepared one, or one whose builder may hold more than `keep` bytes.
  bool Reuse(size_t keep);

  flatbuffers::FlatBufferBuilder& builder() { return builder_; }
  // Adds `size` bytes at `data` to the payload, kept alive by `keep` until
  // the frame is destroyed; answers their offset in the payload (a multiple
  // of 16). REQUIRES: Finish has not been called.
  uint64_t AddPayload(const void* data, size_t size, std::shared_ptr<const void> keep);
  void Finish(fb::Message type, flatbuffers::Offset<void> message);

  // REQUIRES: Finish has been called.
  const uint8_t* prefix() const { return prefix_; }
  const uint8_t* body() const {
    return prepared_ != nullptr ? prepared_->data() : builder_.GetBufferPointer();
  }
  size_t body_size() const { return prepared_ != nullptr ? prepared_->size() : builder_.GetSize(); }
  // What follows the body (padding included); empty for most frames.
  const std::vector<Piece>& payload() const { return pieces_; }
  uint64_t payload_size() const { return payload_size_; }
  // body_size() + payload_size(): the length the prefix announces.
  uint64_t frame_size() const { return body_size() + payload_size_; }

 private:
  flatbuffers::FlatBufferBuilder builder_;
  size_t initial_bytes_;  // what the builder took first
  uint8_t prefix_[kLengthPrefixBytes] = {0, 0, 0, 0};
  std::vector<Piece> pieces_;
  std::vector<std::shared_ptr<const void>> keep_;
  uint64_t payload_size_ = 0;
  std::shared_ptr<const std::vector<uint8_t>> prepared_;  // set: the body, built before
};

// Where the payload of a verified frame body of `size` bytes lies (null
// and 0 when it has none). Throws std::string when the frame announces more
// payload than its body holds or the payload does not start 16-aligned.
struct Payload {
  const uint8_t* data = nullptr;
  size_t size = 0;
};
Payload PayloadOf(const fb::Frame& frame, const uint8_t* body, size_t size);

// The human name of a message type, for logs: "InvokeRequest".
const char* MessageName(fb::Message type);

}  // namespace wire
}  // namespace halvo

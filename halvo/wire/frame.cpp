#include "halvo/wire/frame.h"

#include "halvo/wire/array_memory.h"

#include <cstring>
#include <vector>

namespace halvo {
namespace wire {

void EncodeLength(uint32_t length, uint8_t out[kLengthPrefixBytes]) {
  for (size_t i = 0; i < kLengthPrefixBytes; ++i) {
    out[i] = static_cast<uint8_t>(length >> (8 * i));
  }
}

uint32_t DecodeLength(const uint8_t in[kLengthPrefixBytes]) {
  uint32_t length = 0;
  for (size_t i = 0; i < kLengthPrefixBytes; ++i) {
    length |= static_cast<uint32_t>(in[i]) << (8 * i);
  }
  return length;
}

std::string CheckFrameLength(uint64_t length, const Limits& limits) {
  if (length < kMinFrameBytes) {
    return "frame of " + std::to_string(length) + " bytes is too short to hold a message";
  }
  uint64_t limit = limits.max_frame_bytes < kFrameCeiling ? limits.max_frame_bytes : kFrameCeiling;
  if (length > limit) {
    return "frame of " + std::to_string(length) + " bytes exceeds the limit of " +
           std::to_string(limit) + " bytes";
  }
  return std::string();
}

FrameBuffer::FrameBuffer(size_t size)
    : blocks_(new Block[(size + sizeof(Block) - 1) / sizeof(Block)]),
      capacity_((size + sizeof(Block) - 1) / sizeof(Block) * sizeof(Block)),
      size_(size) {
  AdviseLargePages(blocks_.get(), capacity_);
}

std::shared_ptr<FrameBuffer> ReuseOrMake(std::shared_ptr<FrameBuffer>* spares, size_t count,
                                         size_t size) {
  // use_count 1: only the spare holds it, so no value read from it survives.
  for (size_t k = 0; k < count; ++k) {
    std::shared_ptr<FrameBuffer>& s = spares[k];
    if (s != nullptr && s.use_count() == 1 && s->capacity() >= size) {
      s->Resize(size);
      return s;
    }
  }
  // The new one takes an empty place, else that of one nobody holds (too
  // small), else the first.
  size_t slot = 0;
  for (size_t k = 0; k < count; ++k) {
    if (spares[k] == nullptr) {
      slot = k;
      break;
    }
    if (spares[k].use_count() == 1) slot = k;
  }
  spares[slot] = std::make_shared<FrameBuffer>(size);
  return spares[slot];
}

const fb::Frame* VerifyFrame(const uint8_t* body, size_t size, std::string* why) {
  if (size < kMinFrameBytes || size > kFrameCeiling) {
    *why = "frame of " + std::to_string(size) + " bytes has an impossible size";
    return nullptr;
  }
  if (!flatbuffers::BufferHasIdentifier(body, fb::FrameIdentifier())) {
    *why = "frame does not carry the halvo identifier \"HLV1\"";
    return nullptr;
  }
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  // Every table takes at least 4 bytes, so this never refuses a real frame
  // while still bounding the work on a hostile one.
  options.max_tables = static_cast<flatbuffers::uoffset_t>(size / 4 + 16);
  options.check_alignment = true;
  flatbuffers::Verifier verifier(body, size, options);
  if (!fb::VerifyFrameBuffer(verifier)) {
    *why = "frame failed FlatBuffers verification";
    return nullptr;
  }
  const fb::Frame* frame = fb::GetFrame(body);
  if (frame->message_type() == fb::Message::NONE || frame->message() == nullptr) {
    *why = "frame holds no message";
    return nullptr;
  }
  return frame;
}

ReusingAllocator::~ReusingAllocator() {
  delete[] idle_.data;
  for (const Block& b : lent_) delete[] b.data;
}

uint8_t* ReusingAllocator::allocate(size_t size) {
  Block block = idle_;
  if (block.data != nullptr && block.capacity >= size) {
    idle_ = Block{nullptr, 0};
  } else {
    block = Block{new uint8_t[size], size};
  }
  lent_.push_back(block);
  return block.data;
}

void ReusingAllocator::deallocate(uint8_t* p, size_t) {
  for (size_t k = 0; k < lent_.size(); ++k) {
    if (lent_[k].data != p) continue;
    Block block = lent_[k];
    lent_.erase(lent_.begin() + static_cast<std::ptrdiff_t>(k));
    // Keep the larger of the two blocks idle.
    if (block.capacity >= idle_.capacity) std::swap(block, idle_);
    delete[] block.data;
    return;
  }
}

void ReusingAllocator::Trim(size_t keep) {
  if (idle_.capacity <= keep) return;
  delete[] idle_.data;
  idle_ = Block{nullptr, 0};
}

namespace {

constexpr size_t kPayloadAlignment = 16;
const uint8_t kZeros[kPayloadAlignment] = {};

}  // namespace

uint64_t OutFrame::AddPayload(const void* data, size_t size, std::shared_ptr<const void> keep) {
  const uint64_t offset = payload_size_;
  if (size != 0) pieces_.push_back(Piece{static_cast<const uint8_t*>(data), size});
  keep_.push_back(std::move(keep));
  payload_size_ += size;
  const size_t pad = static_cast<size_t>((kPayloadAlignment - payload_size_ % kPayloadAlignment) %
                                         kPayloadAlignment);
  if (pad != 0) {
    pieces_.push_back(Piece{kZeros, pad});
    payload_size_ += pad;
  }
  return offset;
}

void OutFrame::Finish(fb::Message type, flatbuffers::Offset<void> message) {
  // With a payload the FlatBuffer takes a multiple of 16 bytes, so that the
  // payload starts as aligned as the received body.
  if (payload_size_ != 0) builder_.TrackMinAlign(kPayloadAlignment);
  fb::FinishFrameBuffer(builder_, fb::CreateFrame(builder_, type, message, payload_size_));
  // A frame over the ceiling is refused by its sender before it is written.
  EncodeLength(static_cast<uint32_t>(frame_size()), prefix_);
}

bool OutFrame::Reuse(size_t keep) {
  // The builder grows by half again what it holds (or by what it lacks):
  // one that took at most `keep` / 2 bytes first and finished under that
  // holds about `keep` at most.
  if (prepared_ != nullptr || initial_bytes_ > keep / 2 || builder_.GetSize() > keep / 2) {
    return false;
  }
  builder_.Clear();
  pieces_.clear();
  keep_.clear();
  payload_size_ = 0;
  std::memset(prefix_, 0, sizeof(prefix_));
  return true;
}

std::unique_ptr<OutFrame> OutFrame::Prepared(std::shared_ptr<const std::vector<uint8_t>> body) {
  auto frame = std::make_unique<OutFrame>(0);
  frame->prepared_ = std::move(body);
  EncodeLength(static_cast<uint32_t>(frame->prepared_->size()), frame->prefix_);
  return frame;
}

std::shared_ptr<const std::vector<uint8_t>> OutFrame::ShareBody() const {
  return std::make_shared<const std::vector<uint8_t>>(body(), body() + body_size());
}

Payload PayloadOf(const fb::Frame& frame, const uint8_t* body, size_t size) {
  const uint64_t payload = frame.payload();
  if (payload == 0) return Payload();
  if (payload > size) {
    throw "frame announces " + std::to_string(payload) + " bytes of payload in a body of " +
        std::to_string(size) + " bytes";
  }
  const size_t start = size - static_cast<size_t>(payload);
  if (start % kPayloadAlignment != 0) {
    throw std::string("frame payload does not start on a 16-byte boundary");
  }
  return Payload{body + start, static_cast<size_t>(payload)};
}

const char* MessageName(fb::Message type) {
  const char* name = fb::EnumNameMessage(type);
  return name[0] == '\0' ? "unknown message" : name;
}

}  // namespace wire
}  // namespace halvo

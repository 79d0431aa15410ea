// Test support for the wire codec: frames built the way a peer builds them
// and received the way a peer receives them (copied into an aligned buffer,
// verified), so that readers see exactly what a real peer would.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "halvo/wire/frame.h"

namespace halvo {
namespace wire {
namespace testing {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;

// Every kind an argument's union can name, for tests that go through them all.
inline constexpr fb::ArgumentData kEveryArgumentKind[] = {
    fb::ArgumentData::Doubles, fb::ArgumentData::Ints,      fb::ArgumentData::Bytes,
    fb::ArgumentData::Bools,   fb::ArgumentData::Complexes, fb::ArgumentData::Texts,
    fb::ArgumentData::Mixed};

// Builds an InvokeReply around `build`, sends it through a received buffer
// and hands back the verified reply, as a client sees it.
struct Received {
  std::shared_ptr<FrameBuffer> buffer;
  const fb::Frame* frame = nullptr;
};

template <typename Build>
inline Received RoundTrip(fb::Message type, Build build) {
  OutFrame out;
  flatbuffers::Offset<void> message = build(out.builder());
  out.Finish(type, message);
  Received r;
  r.buffer = std::make_shared<FrameBuffer>(out.body_size());
  std::memcpy(r.buffer->data(), out.body(), out.body_size());
  std::string why;
  r.frame = VerifyFrame(r.buffer->data(), r.buffer->size(), &why);
  EXPECT_NE(r.frame, nullptr) << why;
  return r;
}

// What a receiver sees of `out`: prefix length, body and payload copied
// into one aligned buffer, verified, with the payload located.
struct ReceivedWithPayload {
  std::shared_ptr<FrameBuffer> buffer;
  const fb::Frame* frame = nullptr;
  Payload payload;
};

inline ReceivedWithPayload Receive(const OutFrame& out) {
  ReceivedWithPayload r;
  EXPECT_EQ(DecodeLength(out.prefix()), out.frame_size());
  r.buffer = std::make_shared<FrameBuffer>(out.frame_size());
  uint8_t* at = r.buffer->data();
  std::memcpy(at, out.body(), out.body_size());
  at += out.body_size();
  for (const OutFrame::Piece& p : out.payload()) {
    std::memcpy(at, p.data, p.size);
    at += p.size;
  }
  std::string why;
  r.frame = VerifyFrame(r.buffer->data(), r.buffer->size(), &why);
  EXPECT_NE(r.frame, nullptr) << why;
  if (r.frame != nullptr) r.payload = PayloadOf(*r.frame, r.buffer->data(), r.buffer->size());
  return r;
}

}  // namespace testing
}  // namespace wire
}  // namespace halvo

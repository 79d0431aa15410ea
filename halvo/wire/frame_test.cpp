/*
 * Exercises the framing layer from both ends: the length prefix and its limits, the check a
 * receiver runs on a body before reading it, and the reuse of memory by receivers and senders.
 * Frames are built with the real message builders and carried across by Receive, so sending and
 * checking code are tested against each other. The reuse tests compare raw addresses and reference
 * counts, because handing out memory that is still held would otherwise show only as changed data
 * later.
 */
#include "halvo/wire/frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "halvo/wire/messages.h"
#include "halvo/wire/result_codec.h"
#include "halvo/wire/text_codec.h"

namespace halvo {
namespace wire {
namespace {

// A received copy of an outgoing frame's body, as a peer would hold it.
std::unique_ptr<FrameBuffer> Receive(const OutFrame& out) {
  // Only the body is copied; the length prefix is held apart from it in OutFrame and is what a
  // peer would read first.
  auto buffer = std::make_unique<FrameBuffer>(out.body_size());
  std::memcpy(buffer->data(), out.body(), out.body_size());
  return buffer;
}

TEST(LengthPrefix, LittleEndianRoundTrip) {
  const uint32_t cases[] = {0u, 1u, 0x01020304u, 0xFFFFFFFFu};
  for (uint32_t n : cases) {
    uint8_t bytes[kLengthPrefixBytes];
    EncodeLength(n, bytes);
    EXPECT_EQ(DecodeLength(bytes), n);
  }
  uint8_t bytes[kLengthPrefixBytes];
  EncodeLength(0x01020304u, bytes);
  // The round trip above would pass with any consistent byte order, so the bytes are checked too:
  // 0x01020304 puts its lowest byte, 0x04, first.
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[3], 0x01);
}

// Both bounds are inclusive: with a limit of 1000, lengths 8 and 1000 pass while 7 and 1001 are
// refused. The largest 32-bit length must appear in the text as 4294967295, not as a negative
// number.
TEST(CheckFrameLength, BoundsComeFromTheLimits) {
  Limits limits;
  limits.max_frame_bytes = 1000;
  struct Case {
    uint64_t length;
    const char* error;  // substring, or null when accepted
  } cases[] = {
      {0, "too short"},
      {7, "too short"},
      {8, nullptr},
      {1000, nullptr},
      {1001, "exceeds the limit of 1000 bytes"},
      {0xFFFFFFFFu, "frame of 4294967295 bytes exceeds"},
  };
  for (const Case& c : cases) {
    std::string why = CheckFrameLength(c.length, limits);
    if (c.error == nullptr) {
      EXPECT_EQ(why, "") << c.length;
    } else {
      EXPECT_NE(why.find(c.error), std::string::npos) << c.length << ": " << why;
    }
  }
}

// A configured limit can lower the bound but not raise it past kFrameCeiling. The ceiling itself
// is still accepted and one byte more is not.
TEST(CheckFrameLength, CeilingHoldsWhateverIsConfigured) {
  Limits limits;
  limits.max_frame_bytes = UINT64_MAX;
  EXPECT_EQ(CheckFrameLength(kFrameCeiling, limits), "");
  EXPECT_NE(CheckFrameLength(kFrameCeiling + 1, limits), "");
}

TEST(VerifyFrame, AcceptsWhatOutFrameBuilds) {
  OutFrame out;
  BuildError(out, "first****second", true);
  // A receiver sizes its buffer from the prefix, so the prefix must state the body's exact size.
  ASSERT_EQ(DecodeLength(out.prefix()), out.body_size());
  auto in = Receive(out);
  std::string why;
  const fb::Frame* frame = VerifyFrame(in->data(), in->size(), &why);
  ASSERT_NE(frame, nullptr) << why;
  ASSERT_EQ(frame->message_type(), fb::Message::Error);
  EXPECT_EQ(JoinLines(frame->message_as_Error()->lines()), "first****second");
  EXPECT_TRUE(frame->message_as_Error()->closing());
}

// Each case breaks the body in one way and must give a null frame and a reason. Where the failing
// check is predictable, the reason must also contain the given word.
TEST(VerifyFrame, RefusesDamagedBodies) {
  OutFrame out;
  BuildError(out, "some detail", false);
  const std::vector<uint8_t> good(out.body(), out.body() + out.body_size());

  struct Case {
    const char* name;
    std::vector<uint8_t> body;
    const char* why;
  };
  std::vector<Case> cases;
  cases.push_back({"garbage", std::vector<uint8_t>(64, 0xAB), "identifier"});
  {
    std::vector<uint8_t> b = good;
    // FlatBuffers keeps the four-byte file identifier at bytes 4 to 7, right after the root
    // offset.
    b[4] = 'X';  // identifier
    cases.push_back({"wrong identifier", b, "identifier"});
  }
  {
    std::vector<uint8_t> b = good;
    // The root offset is little-endian, so these two bytes alone make it at least 0xFFF0, or
    // 65520, far more than this small body holds.
    b[0] = 0xF0;  // root offset far past the end
    b[1] = 0xFF;
    cases.push_back({"root offset out of bounds", b, "verification"});
  }
  {
    // Which check trips depends on where the cut falls, so no particular reason is expected here,
    // only that there is one.
    std::vector<uint8_t> b(good.begin(), good.begin() + good.size() / 2);
    cases.push_back({"truncated", b, nullptr});
  }
  cases.push_back({"too short", std::vector<uint8_t>(good.begin(), good.begin() + 4), "size"});

  for (const Case& c : cases) {
    FrameBuffer in(c.body.size());
    // An empty vector may return a null data(), which memcpy must not be given even for zero
    // bytes.
    if (!c.body.empty()) std::memcpy(in.data(), c.body.data(), c.body.size());
    std::string why;
    EXPECT_EQ(VerifyFrame(in.data(), in.size(), &why), nullptr) << c.name;
    EXPECT_FALSE(why.empty()) << c.name;
    if (c.why != nullptr) {
      EXPECT_NE(why.find(c.why), std::string::npos) << c.name << ": " << why;
    }
  }
}

TEST(VerifyFrame, RefusesAFrameWithoutMessage) {
  OutFrame out;
  // A null offset under the type NONE makes a well-formed buffer that carries nothing, so
  // structure checks alone would let it through.
  out.Finish(fb::Message::NONE, flatbuffers::Offset<void>());
  auto in = Receive(out);
  std::string why;
  EXPECT_EQ(VerifyFrame(in->data(), in->size(), &why), nullptr);
  EXPECT_NE(why.find("no message"), std::string::npos) << why;
}

TEST(FrameBuffer, IsAlignedForInPlaceArrays) {
  // 17 is no multiple of 16, so it shows that size() reports the size asked for, not one rounded
  // up for alignment.
  for (size_t size : {size_t{8}, size_t{17}, size_t{4096}}) {
    FrameBuffer buffer(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 16, 0u);
    EXPECT_EQ(buffer.size(), size);
  }
}

TEST(FrameBuffer, ReusedOnlyWhenNobodyHoldsIt) {
  std::shared_ptr<FrameBuffer> spare;
  std::shared_ptr<FrameBuffer> first = ReuseOrMake(&spare, 1000);
  const uint8_t* memory = first->data();
  std::shared_ptr<const void> held = first;  // e.g. a result read in place
  first.reset();
  // The slot and `held` still refer to the first buffer here. Dropping `first` is not enough to
  // free it, so the request must get other memory although 800 bytes would fit in 1000.
  std::shared_ptr<FrameBuffer> second = ReuseOrMake(&spare, 800);
  EXPECT_NE(second->data(), memory) << "a buffer still read from was handed out again";
  held.reset();
  second.reset();
  std::shared_ptr<FrameBuffer> third = ReuseOrMake(&spare, 500);
  // The size must be that of the present request, even if the memory served a larger one before.
  EXPECT_EQ(third->size(), 500u);
  third.reset();
  // Too small for the next frame: a new one.
  EXPECT_EQ(ReuseOrMake(&spare, 5000)->size(), 5000u);
}

// A client's last results hold one reply buffer while the next reply is
// read: with two spares the two alternate, and no frame costs fresh memory.
TEST(FrameBuffer, TwoSparesAlternateWhileTheLastIsHeld) {
  std::shared_ptr<FrameBuffer> spares[2];
  std::shared_ptr<const void> results = ReuseOrMake(spares, 2, 1000);  // call 1
  // This relies on the first call filling slot 0 when both slots are empty.
  const void* a = spares[0]->data();
  std::shared_ptr<const void> next = ReuseOrMake(spares, 2, 1000);  // call 2
  const void* b = static_cast<const FrameBuffer*>(next.get())->data();
  EXPECT_NE(a, b);
  results = std::move(next);  // call 2's results replace call 1's
  // At call 3 `results` holds b from call 2, so only a is idle; at call 4 it is the other way
  // round. Odd calls therefore get a and even calls b. The 900 bytes asked for fit in either.
  for (int call = 3; call < 7; ++call) {
    next = ReuseOrMake(spares, 2, 900);
    const void* got = static_cast<const FrameBuffer*>(next.get())->data();
    EXPECT_EQ(got, call % 2 == 1 ? a : b) << "call " << call;
    EXPECT_NE(got, static_cast<const FrameBuffer*>(results.get())->data());
    results = std::move(next);
  }
  // Both held: a new buffer, taking the place of neither held one's memory.
  std::shared_ptr<FrameBuffer> other = ReuseOrMake(spares, 2, 100);
  // `results` still holds b from call 6 and `other` has taken a, so neither spare is free for this
  // call.
  std::shared_ptr<FrameBuffer> third = ReuseOrMake(spares, 2, 100);
  EXPECT_NE(third->data(), other->data());
  EXPECT_NE(third->data(), static_cast<const FrameBuffer*>(results.get())->data());
}

TEST(ReusingAllocator, LargeRepliesReuseOneBlock) {
  ReusingAllocator memory;
  const size_t kBig = 1 << 20;
  const uint8_t* block;  // FlatBuffers fills its block from the back
  {
    OutFrame a(kBig, &memory);
    BuildError(a, "x", false);
    // The finished body ends where the block ends, so stepping back kBig from that end gives the
    // block's start. The address is only compared after `a` is gone, never read through.
    block = a.body() + a.body_size() - kBig;
  }
  auto inside = [&](const OutFrame& f) { return f.body() >= block && f.body() < block + kBig; };
  {
    OutFrame b(kBig / 2, &memory);  // fits in the idle block
    BuildError(b, "y", false);
    EXPECT_TRUE(inside(b));
    // While b holds it, another frame gets memory of its own.
    OutFrame c(kBig / 2, &memory);
    BuildError(c, "z", false);
    EXPECT_FALSE(inside(c));
  }
  // Trimmed above its size the idle block is given back; below, it stays.
  memory.Trim(kBig * 2);
  {
    OutFrame d(kBig / 2, &memory);
    BuildError(d, "d", false);
    EXPECT_TRUE(inside(d));
  }
  EXPECT_GE(memory.idle_bytes(), kBig);
  // The idle block of 1 MiB exceeds this bound of 256 KiB and is released, whereas the earlier
  // bound of 2 MiB left it for `d` to use.
  memory.Trim(kBig / 4);
  EXPECT_EQ(memory.idle_bytes(), 0u);
}

TEST(OutFrame, ReusedFrameBuildsWhatAFreshOneBuildsAndLetsItsPayloadGo) {
  // A reply with a payload whose block it keeps, then one without.
  std::vector<double> elements(kPayloadMinBytes / sizeof(double) + 1, 1.5);
  auto block = std::make_shared<int>(0);
  ResultValue array;
  array.present = array.is_array = true;
  array.native_type = NativeType::kDouble;
  array.native_begin = elements.data();
  array.native_count = elements.size();
  array.keep = block;
  ResultValue scalar;
  scalar.present = true;
  scalar.scalar = Value::Double(2.5);

  ReusingAllocator memory;
  OutFrame reused(256, &memory);
  BuildInvokeReply(reused, {array});
  ASSERT_NE(reused.payload_size(), 0u);
  // With this copy cleared, the two references left are `block` itself and the frame's, which
  // shows that the frame alone keeps a payload's owner alive.
  array = ResultValue();
  ASSERT_EQ(block.use_count(), 2);  // held by the frame
  ASSERT_TRUE(reused.Reuse(16 << 10));
  EXPECT_EQ(block.use_count(), 1);  // the payload's block is no longer held
  EXPECT_TRUE(reused.payload().empty());
  BuildInvokeReply(reused, {scalar});
  OutFrame fresh(256, &memory);
  BuildInvokeReply(fresh, {scalar});
  EXPECT_EQ(reused.payload_size(), 0u);
  // Prefix and body are compared byte for byte, so anything left over from the first reply would
  // show.
  EXPECT_EQ(std::memcmp(reused.prefix(), fresh.prefix(), kLengthPrefixBytes), 0);
  ASSERT_EQ(reused.body_size(), fresh.body_size());
  EXPECT_EQ(std::memcmp(reused.body(), fresh.body(), fresh.body_size()), 0);
}

// The bound passed to Reuse is 16 KiB and its half, 8 KiB, decides: 9 KiB fails whether it was
// asked for at the start or reached by growing. A refused frame must stay intact, as its body may
// still be wanted.
TEST(OutFrame, OnlySmallBuiltFramesAreReused) {
  struct Case {
    const char* what;
    size_t initial_bytes;
    size_t text_bytes;
    bool reused;
  };
  const Case cases[] = {
      {"small", 256, 10, true},
      {"asked for more than half the bound first", 9 << 10, 10, false},
      {"grew past half the bound", 256, 9 << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OutFrame out(c.initial_bytes);
    BuildError(out, std::string(c.text_bytes, 'x'), false);
    const size_t size = out.body_size();
    EXPECT_EQ(out.Reuse(16 << 10), c.reused);
    if (!c.reused) {
      EXPECT_EQ(out.body_size(), size);  // left as it was
    }
  }
  // A prepared frame wraps a shared body that others may hold, so it is refused although its 64
  // bytes are well under the bound.
  auto body = std::make_shared<const std::vector<uint8_t>>(64, 0);
  EXPECT_FALSE(OutFrame::Prepared(body)->Reuse(16 << 10));
}

}  // namespace
}  // namespace wire
}  // namespace halvo

/*
 * Sends results through a frame and back, checking both the values and who owns the memory behind
 * them. The first tests use the overload that builds into a FlatBuffer alone; the later ones add a
 * payload, once through OutFrame and once through frames assembled by hand so that their sizes can
 * disagree. Weak pointers show when a buffer is really let go, and address ranges show whether
 * elements were copied. Refusals are expected as thrown std::string.
 */
#include "halvo/wire/result_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "halvo/wire/testing/misaligned.h"
#include "halvo/wire/testing/received.h"

namespace halvo {
namespace wire {
namespace {

using testing::Receive;
using testing::Received;
using testing::ReceivedWithPayload;
using testing::RoundTrip;

// Sends `in` as the single result of a reply and reads it back. The local frame goes away on
// return, so native elements stay readable through out.keep alone unless the caller asks for the
// frame too. This overload of BuildResult never makes a payload, whatever the size.
ResultValue ResultRoundTrip(const ResultValue& in, Received* keep_frame = nullptr,
                            const Limits& limits = {}) {
  Received r = RoundTrip(fb::Message::InvokeReply, [&](FlatBufferBuilder& b) {
    std::vector<Offset<fb::Result>> results{BuildResult(b, in)};
    return fb::CreateInvokeReply(b, b.CreateVector(results)).Union();
  });
  ResultValue out;
  ReadResult(r.frame->message_as_InvokeReply()->results()->Get(0), limits, "result 0", r.buffer,
             &out);
  if (keep_frame != nullptr) *keep_frame = r;
  return out;
}

TEST(Result, NativeDoublesAreReadInPlace) {
  std::vector<double> data(1000);
  for (size_t k = 0; k < data.size(); ++k) data[k] = 0.5 * static_cast<double>(k);
  ResultValue in;
  in.present = in.is_array = true;
  in.native_type = NativeType::kDouble;
  in.native_begin = data.data();
  in.native_count = data.size();

  Received frame;
  ResultValue out = ResultRoundTrip(in, &frame);
  ASSERT_EQ(out.native_type, NativeType::kDouble);
  ASSERT_EQ(out.native_count, data.size());
  const uint8_t* begin = frame.buffer->data();
  const uint8_t* at = static_cast<const uint8_t*>(out.native_begin);
  // Only an address inside the frame's buffer proves there was no copy; equal contents would not.
  EXPECT_TRUE(at >= begin && at + data.size() * sizeof(double) <= begin + frame.buffer->size())
      << "the doubles were copied out of the received frame";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % alignof(double), 0u);
  EXPECT_EQ(std::memcmp(at, data.data(), data.size() * sizeof(double)), 0);
  // The result alone keeps the frame alive.
  std::weak_ptr<FrameBuffer> watch = frame.buffer;
  // Drops the test's own reference; the helper's ended when it returned, so out.keep is the last
  // one.
  frame.buffer.reset();
  EXPECT_FALSE(watch.expired());
  // Expiry at this point shows that nothing else was holding the frame.
  out.keep.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Result, EveryNativeKindKeepsItsElements) {
  const int32_t ints[] = {INT32_MIN, 0, 7, INT32_MAX};
  // Serves as two complex pairs, (1, 2) and (3, -4), in one case and as an address for zero
  // doubles in another.
  const double pairs[] = {1, 2, 3, -4};
  const uint8_t bytes[] = {0, 1, 254, 255};
  struct Case {
    NativeType type;
    const void* data;
    size_t count;
    size_t bytes;
  } cases[] = {
      {NativeType::kInt32, ints, 4, sizeof ints},
      {NativeType::kComplex, pairs, 2, sizeof pairs},
      {NativeType::kByte, bytes, 4, sizeof bytes},
      {NativeType::kDouble, pairs, 0, 0},  // an empty native array stays native
  };
  for (const Case& c : cases) {
    ResultValue in;
    in.present = in.is_array = true;
    in.native_type = c.type;
    in.native_begin = c.data;
    in.native_count = c.count;
    ResultValue out = ResultRoundTrip(in);
    EXPECT_EQ(out.native_type, c.type);
    ASSERT_EQ(out.native_count, c.count);
    // An empty array has no bytes to compare, and its address need not be usable.
    if (c.bytes != 0) {
      EXPECT_EQ(std::memcmp(out.native_begin, c.data, c.bytes), 0);
    }
  }
}

TEST(Result, TextsScalarsAndAbsence) {
  ResultValue texts;
  texts.present = texts.is_array = true;
  texts.texts = {"1", "2.5", ""};
  ResultValue out = ResultRoundTrip(texts);
  // Texts sent without a native type must not come back as native ones, though Count() covers
  // them.
  EXPECT_EQ(out.native_type, NativeType::kNone);
  EXPECT_EQ(out.texts, texts.texts);
  EXPECT_EQ(out.Count(), 3u);

  ResultValue truths;
  truths.present = truths.is_array = true;
  // Unlike the plain texts above, these travel in the native union, so they return in native_texts
  // with their own tag.
  truths.native_type = NativeType::kText;
  truths.native_texts = {"True", "False"};
  truths.native_count = 2;
  out = ResultRoundTrip(truths);
  EXPECT_EQ(out.native_type, NativeType::kText);
  EXPECT_EQ(out.native_texts, truths.native_texts);
  EXPECT_EQ(out.native_count, 2u);

  ResultValue scalar;
  scalar.present = true;
  scalar.scalar = Value::Complex(1, -1);
  out = ResultRoundTrip(scalar);
  EXPECT_TRUE(out.present);
  EXPECT_FALSE(out.is_array);
  EXPECT_EQ(out.scalar.tag, ValueTag::kComplex);
  EXPECT_EQ(out.scalar.im, -1);

  // A default ResultValue is absent; the reader stops at that flag and looks at nothing else.
  out = ResultRoundTrip(ResultValue());
  EXPECT_FALSE(out.present);
}

TEST(Result, NativeBufferWithoutAddressSendsNoElements) {
  ResultValue in;
  in.present = in.is_array = true;
  in.native_type = NativeType::kDouble;
  // BuildResult turns the null address into a count of 0, so the 5 never reaches the wire and no
  // memory is read.
  in.native_count = 5;  // but no buffer
  EXPECT_EQ(ResultRoundTrip(in).native_count, 0u);
}

TEST(Result, NativeTagWithoutItsTableReadsAsNoElements) {
  const fb::NativeData tags[] = {fb::NativeData::Doubles, fb::NativeData::Int32s,
                                 fb::NativeData::Complexes, fb::NativeData::Bytes,
                                 fb::NativeData::Texts};
  for (fb::NativeData tag : tags) {
    SCOPED_TRACE(static_cast<int>(tag));
    Received r = RoundTrip(fb::Message::InvokeReply, [&](FlatBufferBuilder& b) {
      // Made directly, since BuildResult always adds a table to a native tag. The four fixed-size
      // kinds reach in_place with a null table, while Texts takes the reader's separate null
      // check.
      std::vector<Offset<fb::Result>> results{fb::CreateResult(b, true, true, 0, 0, tag)};
      return fb::CreateInvokeReply(b, b.CreateVector(results)).Union();
    });
    ResultValue out;
    ReadResult(r.frame->message_as_InvokeReply()->results()->Get(0), Limits(), "result 0", r.buffer,
               &out);
    // The tag alone fixes the type, so the caller still sees an empty native array and not a text
    // one.
    EXPECT_NE(out.native_type, NativeType::kNone);
    EXPECT_EQ(out.native_count, 0u);
  }
}

// Native doubles and complex pairs at a 4-mod-8 offset pass the Verifier;
// the client hands them out from an aligned copy, never misaligned.
TEST(Result, MisalignedNativeElementsAreHandedOutFromAnAlignedCopy) {
  const std::vector<double> doubles{1.5, -2, 3e300};
  const std::vector<fb::Complex> pairs{fb::Complex(1, -1), fb::Complex(0.5, 2)};
  for (fb::NativeData tag : {fb::NativeData::Doubles, fb::NativeData::Complexes}) {
    SCOPED_TRACE(static_cast<int>(tag));
    const bool is_double = tag == fb::NativeData::Doubles;
    Received r = RoundTrip(fb::Message::InvokeReply, [&](FlatBufferBuilder& b) {
      Offset<void> table =
          is_double ? fb::CreateDoubles(b, testing::MisalignedVector(b, doubles)).Union()
                    : fb::CreateComplexes(b, testing::MisalignedVector(b, pairs)).Union();
      std::vector<Offset<fb::Result>> results{fb::CreateResult(b, true, true, 0, 0, tag, table)};
      return fb::CreateInvokeReply(b, b.CreateVector(results)).Union();
    });
    ASSERT_NE(r.frame, nullptr);
    ResultValue out;
    ReadResult(r.frame->message_as_InvokeReply()->results()->Get(0), Limits(), "result 0", r.buffer,
               &out);
    // A double takes 8 bytes and a complex pair 16.
    const size_t bytes = is_double ? doubles.size() * 8 : pairs.size() * 16;
    ASSERT_EQ(out.native_count, is_double ? doubles.size() : pairs.size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out.native_begin) % alignof(double), 0u);
    const void* expected = is_double ? static_cast<const void*>(doubles.data()) : pairs.data();
    EXPECT_EQ(std::memcmp(out.native_begin, expected, bytes), 0);
    if (is_double) {
      EXPECT_EQ(static_cast<const double*>(out.native_begin)[2], 3e300);
    }
    EXPECT_NE(out.keep, r.buffer) << "a copy keeps itself, not the frame";
  }
}

TEST(Result, ArrayLimitApplies) {
  ResultValue in;
  in.present = in.is_array = true;
  in.texts = {"a", "b"};
  Limits limits;
  // Two texts against a limit of 1: text arrays are bounded like native ones.
  limits.max_array_length = 1;
  EXPECT_THROW(ResultRoundTrip(in, nullptr, limits), std::string);
}

// A large native array travels after the FlatBuffer, straight from the
// host's buffer, which the frame keeps alive; small ones stay inside.
TEST(Result, LargeNativeArraysTravelAsPayload) {
  // The first two rows sit on either side of the threshold: 8192 doubles are exactly 65536 bytes
  // and go as payload, 8191 are 65528 and stay inside. The byte row has 65539 bytes, which padding
  // brings to 65552.
  struct Case {
    NativeType type;
    size_t elem;
    size_t count;
    bool payload;
  } cases[] = {
      {NativeType::kDouble, sizeof(double), kPayloadMinBytes / sizeof(double), true},
      {NativeType::kDouble, sizeof(double), kPayloadMinBytes / sizeof(double) - 1, false},
      {NativeType::kInt32, sizeof(int32_t), 100000, true},
      {NativeType::kComplex, 2 * sizeof(double), 5000, true},
      {NativeType::kByte, 1, kPayloadMinBytes + 3, true},  // padded to 16 after it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    auto host = std::make_shared<std::vector<uint8_t>>(c.count * c.elem);
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats, and shifted
    // data would show.
    for (size_t k = 0; k < host->size(); ++k) (*host)[k] = static_cast<uint8_t>(k * 7 + 1);
    ResultValue in;
    in.present = in.is_array = true;
    in.native_type = c.type;
    in.native_begin = host->data();
    in.native_count = c.count;
    in.keep = host;
    std::weak_ptr<std::vector<uint8_t>> watch = host;
    // From here in.keep is the only owner, until BuildResult gives the frame a share in the
    // payload cases.
    host.reset();

    auto out = std::make_unique<OutFrame>();
    std::vector<Offset<fb::Result>> results{BuildResult(*out, in)};
    out->Finish(
        fb::Message::InvokeReply,
        fb::CreateInvokeReply(out->builder(), out->builder().CreateVector(results)).Union());
    in = ResultValue();
    // With `in` cleared, the host's buffer survives only if the frame holds it; an array copied
    // inline has no further need of it.
    EXPECT_EQ(watch.expired(), !c.payload) << "the frame keeps what it sends uncopied";
    EXPECT_EQ(out->payload_size() != 0, c.payload);
    // body_size() leaves the payload out, so it is small when the array travels apart. Inline, the
    // 65528 bytes of elements plus the tables around them reach the threshold.
    EXPECT_EQ(out->body_size() < kPayloadMinBytes, c.payload);
    ReceivedWithPayload r = Receive(*out);
    ASSERT_NE(r.frame, nullptr);
    // Copied now, while the frame still holds the host's buffer; after the reset below there would
    // be nothing left to compare with.
    const std::vector<uint8_t> sent = watch.expired() ? std::vector<uint8_t>() : *watch.lock();
    out.reset();
    // Destroying the frame must release the last reference, or host memory would pile up with each
    // call.
    EXPECT_TRUE(watch.expired());

    ResultValue got;
    ReadResult(r.frame->message_as_InvokeReply()->results()->Get(0), Limits(), "result 0", r.buffer,
               &got, r.payload);
    ASSERT_EQ(got.native_type, c.type);
    ASSERT_EQ(got.native_count, c.count);
    const uint8_t* at = static_cast<const uint8_t*>(got.native_begin);
    // Payload is read in place as well: the elements lie in the received buffer, not in a copy.
    EXPECT_TRUE(at >= r.buffer->data() &&
                at + c.count * c.elem <= r.buffer->data() + r.buffer->size());
    EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 8, 0u);
    // The only check of contents for the inline row, whose `sent` is empty. A step of 997 is no
    // multiple of 256, so the expected value changes from sample to sample.
    for (size_t k = 0; k < c.count * c.elem; k += 997) {
      EXPECT_EQ(at[k], static_cast<uint8_t>(k * 7 + 1)) << k;
    }
    if (c.payload) {
      EXPECT_EQ(std::memcmp(at, sent.data(), sent.size()), 0);
    }
  }
}

// Frames whose payload or spans do not add up are refused before a byte of
// the payload is read.
TEST(Result, PayloadSpansAreCheckedAgainstTheFrame) {
  // One span in one frame, with the size announced kept apart from the size appended so that they
  // can disagree. Offsets are in bytes, counts in elements.
  struct Case {
    const char* name;
    fb::NativeData kind;
    uint64_t offset, count;
    uint64_t announced;  // Frame.payload
    size_t appended;     // payload bytes actually after the FlatBuffer
    // Raised to 2^63 for the huge count, so that the range check has to catch it: 2^62 pairs of 16
    // bytes make 2^66, which would wrap to 0 in 64 bits if multiplied.
    uint64_t array_limit;
    // Null where the frame must be accepted; otherwise the start of the expected message.
    const char* error;
  } cases[] = {
      {"fits", fb::NativeData::Doubles, 16, 2, 32, 32, 100, nullptr},
      {"past the end", fb::NativeData::Doubles, 16, 3, 32, 32, 100,
       "result 0: 3 elements at payload offset 16 lie outside the frame's payload of 32 bytes"},
      {"offset past the end", fb::NativeData::Bytes, 48, 0, 32, 32, 100,
       "result 0: 0 elements at payload offset 48 lie outside the frame's payload of 32 bytes"},
      {"huge count", fb::NativeData::Complexes, 0, uint64_t{1} << 62, 32, 32, uint64_t{1} << 63,
       "result 0: 4611686018427387904 elements at payload offset 0 lie outside the frame's "
       "payload of 32 bytes"},
      {"misaligned", fb::NativeData::Int32s, 4, 1, 32, 32, 100,
       "result 0: 1 elements at payload offset 4 lie outside the frame's payload of 32 bytes"},
      {"over the array limit", fb::NativeData::Doubles, 0, 4, 32, 32, 3,
       "result 0: 4 elements exceed the array limit of 3"},
      {"no native kind", fb::NativeData::Texts, 0, 1, 32, 32, 100,
       "result 0: payload elements of no native kind"},
      {"more payload announced than sent", fb::NativeData::Doubles, 0, 1, 4096, 32, 100,
       "frame announces 4096 bytes of payload in a body of"},
      {"payload not 16-aligned", fb::NativeData::Doubles, 0, 1, 24, 32, 100,
       "frame payload does not start on a 16-byte boundary"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlatBufferBuilder b;
    // Makes the finished FlatBuffer a multiple of 16 bytes long, so a payload appended to it
    // starts aligned. In the row that announces 24 of 32 bytes the start falls 8 bytes later, off
    // the boundary.
    b.TrackMinAlign(16);
    Offset<void> kind;
    if (c.kind == fb::NativeData::Texts) {
      kind = fb::CreateTexts(b).Union();
    } else {
      kind = fb::CreateDoubles(b).Union();  // the reader goes by the union type
    }
    const fb::Span span(c.offset, c.count);
    std::vector<Offset<fb::Result>> results{
        fb::CreateResult(b, true, true, 0, 0, c.kind, kind, &span)};
    auto reply = fb::CreateInvokeReply(b, b.CreateVector(results));
    fb::FinishFrameBuffer(b,
                          fb::CreateFrame(b, fb::Message::InvokeReply, reply.Union(), c.announced));
    // The body is the FlatBuffer followed directly by the payload, as the reader expects it.
    auto buffer = std::make_shared<FrameBuffer>(b.GetSize() + c.appended);
    std::memcpy(buffer->data(), b.GetBufferPointer(), b.GetSize());
    std::memset(buffer->data() + b.GetSize(), 0, c.appended);
    std::string why;
    const fb::Frame* frame = VerifyFrame(buffer->data(), buffer->size(), &why);
    // Each row must pass the Verifier, since the disagreements tested here are found only by the
    // steps after it.
    ASSERT_NE(frame, nullptr) << why;
    Limits limits;
    limits.max_array_length = c.array_limit;
    try {
      // Inside the try because the last two rows are refused here, before any result is looked at;
      // their messages therefore name the frame and not "result 0".
      Payload payload = PayloadOf(*frame, buffer->data(), buffer->size());
      ResultValue out;
      ReadResult(frame->message_as_InvokeReply()->results()->Get(0), limits, "result 0", buffer,
                 &out, payload);
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, nullptr) << "accepted";
      EXPECT_EQ(out.native_count, c.count);
    } catch (const std::string& e) {
      ASSERT_NE(c.error, nullptr) << e;
      // rfind from position 0 matches a prefix only. The message about announced bytes goes on
      // with the body's size, which depends on how the builder laid out the tables.
      EXPECT_EQ(e.rfind(c.error, 0), 0u) << e;
    }
  }
}

}  // namespace
}  // namespace wire
}  // namespace halvo

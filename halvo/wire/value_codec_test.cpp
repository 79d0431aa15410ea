/*
 * Sends arguments through a built, copied and verified InvokeRequest and compares what
 * ReadArgument returns with what went in. ArgumentRoundTrip and ExpectSameValues carry the plain
 * cases. Tests that need something BuildArgument does not write, such as a tag without its table
 * or misaligned elements, assemble the request themselves. In each test the Received must stay
 * alive while its frame is read, because `frame` points into `buffer`.
 */
#include "halvo/wire/value_codec.h"

#include <gtest/gtest.h>

#include "halvo/wire/testing/misaligned.h"
#include "halvo/wire/testing/received.h"

namespace halvo {
namespace wire {
namespace {

using testing::Received;
using testing::RoundTrip;

// Makes `in` the single argument of a request and reads it back under `limits`. The result holds
// copies, so it outlives the frame, and a std::string thrown for a breached limit passes through
// to the caller.
std::vector<Value> ArgumentRoundTrip(const std::vector<Value>& in, const Limits& limits = {}) {
  Received r = RoundTrip(fb::Message::InvokeRequest, [&](FlatBufferBuilder& b) {
    std::vector<Offset<fb::Argument>> args{BuildArgument(b, &in)};
    return fb::CreateInvokeRequest(b, 0, 0, b.CreateVector(args)).Union();
  });
  std::vector<Value> out;
  ReadArgument(r.frame->message_as_InvokeRequest()->arguments()->Get(0), limits, "argument 0",
               &out);
  return out;
}

void ExpectSameValues(const std::vector<Value>& a, const std::vector<Value>& b) {
  // Guards the indexing of `b` below. A failed ASSERT returns from this helper only, and the
  // calling test carries on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].tag, b[k].tag) << k;
    // Doubles are compared with ==, so -0.0 and 0.0 count as equal, and a NaN would fail even if
    // it came back unchanged.
    EXPECT_EQ(a[k].re, b[k].re) << k;
    EXPECT_EQ(a[k].im, b[k].im) << k;
    EXPECT_EQ(a[k].i, b[k].i) << k;
    EXPECT_EQ(a[k].text, b[k].text) << k;
  }
}

TEST(Argument, EveryTagSurvivesTheWire) {
  // The integer extremes would expose a detour through double, which cannot hold INT64_MAX
  // exactly. The last text is given its length of 3 because a constructor taking the literal alone
  // would stop at the zero byte.
  const std::vector<std::vector<Value>> cases = {
      {},
      {Value::Double(2.5), Value::Double(-0.0), Value::Double(1e300)},
      {Value::Int(INT64_MIN), Value::Int(0), Value::Int(INT64_MAX)},
      {Value::Byte(0), Value::Byte(255)},
      {Value::Bool(true), Value::Bool(false)},
      {Value::Complex(1.5, -2.5), Value::Complex(0, 1)},
      {Value::Text(""), Value::Text("abc"), Value::Text(std::string("a\0b", 3))},
      // Mixed tags keep each element's own tag.
      {Value::Double(1), Value::Text("x"), Value::Complex(3, 4), Value::Bool(true)},
  };
  for (const auto& values : cases) ExpectSameValues(ArgumentRoundTrip(values), values);
}

TEST(Argument, NullReadsAsNoValues) {
  Received r = RoundTrip(fb::Message::InvokeRequest, [&](FlatBufferBuilder& b) {
    std::vector<Offset<fb::Argument>> args{BuildArgument(b, nullptr)};
    return fb::CreateInvokeRequest(b, 0, 0, b.CreateVector(args)).Union();
  });
  // Starts with an entry, so an empty result proves that ReadArgument cleared it.
  std::vector<Value> out{Value::Int(1)};
  ReadArgument(r.frame->message_as_InvokeRequest()->arguments()->Get(0), Limits(), "argument 0",
               &out);
  EXPECT_TRUE(out.empty());
}

// A union tag whose table is absent passes the Verifier; it reads as an
// argument without values rather than as a table that is not there.
TEST(Argument, TagWithoutItsTableReadsAsNoValues) {
  for (fb::ArgumentData tag : testing::kEveryArgumentKind) {
    SCOPED_TRACE(static_cast<int>(tag));
    Received r = RoundTrip(fb::Message::InvokeRequest, [&](FlatBufferBuilder& b) {
      // Offset 0 is null to FlatBuffers: the builder writes the tag and leaves the data field out.
      std::vector<Offset<fb::Argument>> args{fb::CreateArgument(b, tag, 0)};
      return fb::CreateInvokeRequest(b, 0, 0, b.CreateVector(args)).Union();
    });
    std::vector<Value> out{Value::Int(1)};
    // ValuesOf turns the missing table into a null vector and SizeOf counts that as 0, so the
    // limit check passes and the reader returns before touching an element.
    ReadArgument(r.frame->message_as_InvokeRequest()->arguments()->Get(0), Limits(), "argument 0",
                 &out);
    EXPECT_TRUE(out.empty());
  }
}

// Vectors of doubles, longs and complex pairs at a 4-mod-8 offset pass the
// Verifier; they are read through a copy (the sanitizer build aborts on a
// misaligned load).
TEST(Argument, MisalignedEightByteElementsAreReadThroughACopy) {
  struct Case {
    fb::ArgumentData tag;
    std::vector<Value> expected;
  } cases[] = {
      {fb::ArgumentData::Doubles, {Value::Double(1.5), Value::Double(-2), Value::Double(3e300)}},
      {fb::ArgumentData::Ints, {Value::Int(INT64_MIN), Value::Int(0), Value::Int(INT64_MAX)}},
      {fb::ArgumentData::Complexes, {Value::Complex(1, -1), Value::Complex(0.5, 2)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tag));
    const uint8_t* data = nullptr;
    Received r = RoundTrip(fb::Message::InvokeRequest, [&](FlatBufferBuilder& b) {
      Offset<void> table;
      switch (c.tag) {
        case fb::ArgumentData::Doubles: {
          std::vector<double> d;
          for (const Value& v : c.expected) d.push_back(v.re);
          // The vector is an argument of CreateDoubles and so is complete before the table opens,
          // as MisalignedVector requires.
          table = fb::CreateDoubles(b, testing::MisalignedVector(b, d)).Union();
          break;
        }
        case fb::ArgumentData::Ints: {
          std::vector<int64_t> d;
          for (const Value& v : c.expected) d.push_back(v.i);
          table = fb::CreateInts(b, testing::MisalignedVector(b, d)).Union();
          break;
        }
        // Handles Complexes, the one remaining tag in `cases`. A new case of another kind needs
        // its own branch here and in the switch below.
        default: {
          std::vector<fb::Complex> d;
          for (const Value& v : c.expected) d.emplace_back(v.re, v.im);
          table = fb::CreateComplexes(b, testing::MisalignedVector(b, d)).Union();
          break;
        }
      }
      std::vector<Offset<fb::Argument>> args{fb::CreateArgument(b, c.tag, table)};
      return fb::CreateInvokeRequest(b, 0, 0, b.CreateVector(args)).Union();
    });
    // RoundTrip merely records a failure when verification fails and still returns, so the null
    // frame has to be stopped here.
    ASSERT_NE(r.frame, nullptr);
    const fb::Argument* argument = r.frame->message_as_InvokeRequest()->arguments()->Get(0);
    switch (c.tag) {
      case fb::ArgumentData::Doubles:
        data = argument->data_as_Doubles()->values()->Data();
        break;
      case fb::ArgumentData::Ints:
        data = argument->data_as_Ints()->values()->Data();
        break;
      default:
        data = argument->data_as_Complexes()->values()->Data();
        break;
    }
    // Tests the fixture itself: with aligned elements the rest would pass even if the reader used
    // typed loads.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % 8, 4u) << "the fixture did not misalign";
    std::vector<Value> out;
    ReadArgument(argument, Limits(), "argument 0", &out);
    ExpectSameValues(out, c.expected);
  }
}

TEST(Argument, ArrayLimitIsCheckedBeforeReading) {
  Limits limits;
  limits.max_array_length = 3;
  std::vector<Value> four(4, Value::Double(1));
  // Catching the exception by hand lets the test compare the whole message, including the
  // argument's name.
  try {
    ArgumentRoundTrip(four, limits);
    FAIL() << "four elements passed a limit of three";
  } catch (const std::string& e) {
    EXPECT_EQ(e, "argument 0: 4 elements exceed the array limit of 3");
  }
  // The limit is inclusive: 4 > 3 throws above, while 3 > 3 is false and three elements pass.
  EXPECT_EQ(ArgumentRoundTrip(std::vector<Value>(3, Value::Double(1)), limits).size(), 3u);
}

}  // namespace
}  // namespace wire
}  // namespace halvo

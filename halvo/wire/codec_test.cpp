/*
 * Sends values, results, method specs and error texts through a finished frame and compares what
 * is read back with what was built. RoundTrip finishes, copies and verifies a frame; the argument
 * and result helpers wrap one item in an invoke message for it. The limit tests hand tightened
 * Limits to the reading side, where a refusal arrives as a thrown std::string. Pointers into a
 * received frame hold only while its buffer lives.
 */
#include "codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "frame.h"

namespace halvo {
namespace wire {
namespace {

// Builds an InvokeReply around `build`, sends it through a received buffer
// and hands back the verified reply, as a client sees it.
struct Received {
  std::shared_ptr<FrameBuffer> buffer;
  const fb::Frame* frame = nullptr;
};

// `build` gets the frame's builder and must answer a union offset of the table that `type` names,
// since the verifier checks the message by that type.
template <typename Build>
Received RoundTrip(fb::Message type, Build build) {
  OutFrame out;
  flatbuffers::Offset<void> message = build(out.builder());
  out.Finish(type, message);
  Received r;
  // The copy outlives `out`, and FrameBuffer's 16-byte alignment suits both the verifier's
  // alignment check and arrays read in place. `build` sees only the builder and can add no
  // payload, so the body is the whole frame.
  r.buffer = std::make_shared<FrameBuffer>(out.body_size());
  std::memcpy(r.buffer->data(), out.body(), out.body_size());
  std::string why;
  r.frame = VerifyFrame(r.buffer->data(), r.buffer->size(), &why);
  EXPECT_NE(r.frame, nullptr) << why;
  return r;
}

std::vector<Value> ArgumentRoundTrip(const std::vector<Value>& in, const Limits& limits = {}) {
  Received r = RoundTrip(fb::Message::InvokeRequest, [&](FlatBufferBuilder& b) {
    // FlatBuffers forbids nested building: the argument and the vector must be complete before the
    // request table starts.
    std::vector<Offset<fb::Argument>> args{BuildArgument(b, &in)};
    return fb::CreateInvokeRequest(b, 0, 0, b.CreateVector(args)).Union();
  });
  std::vector<Value> out;
  ReadArgument(r.frame->message_as_InvokeRequest()->arguments()->Get(0), limits, "argument 0",
               &out);
  return out;
}

// Compares the same fields whatever the tag, so those a tag does not use must come back unchanged
// too. The size check stops before `b` could be indexed past its end.
void ExpectSameValues(const std::vector<Value>& a, const std::vector<Value>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t k = 0; k < a.size(); ++k) {
    EXPECT_EQ(a[k].tag, b[k].tag) << k;
    EXPECT_EQ(a[k].re, b[k].re) << k;
    EXPECT_EQ(a[k].im, b[k].im) << k;
    EXPECT_EQ(a[k].i, b[k].i) << k;
    EXPECT_EQ(a[k].text, b[k].text) << k;
  }
}

TEST(Argument, EveryTagSurvivesTheWire) {
  // INT64_MAX would be rounded if it passed through a double. The explicit length 3 keeps the NUL
  // inside the last text, which the literal alone would cut to "a".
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
  // Starts non-empty to show that reading replaces the old contents instead of appending.
  std::vector<Value> out{Value::Int(1)};
  ReadArgument(r.frame->message_as_InvokeRequest()->arguments()->Get(0), Limits(), "argument 0",
               &out);
  EXPECT_TRUE(out.empty());
}

TEST(Argument, ArrayLimitIsCheckedBeforeReading) {
  Limits limits;
  limits.max_array_length = 3;
  std::vector<Value> four(4, Value::Double(1));
  try {
    ArgumentRoundTrip(four, limits);
    FAIL() << "four elements passed a limit of three";
  } catch (const std::string& e) {
    EXPECT_EQ(e, "argument 0: 4 elements exceed the array limit of 3");
  }
  // The limit is inclusive: exactly three elements pass.
  EXPECT_EQ(ArgumentRoundTrip(std::vector<Value>(3, Value::Double(1)), limits).size(), 3u);
}

// Uses the builder form of BuildResult, so native arrays lie inside the FlatBuffer whatever their
// size. `keep_frame` gets a second hold on the same buffer, not a copy of its bytes.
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
  EXPECT_TRUE(at >= begin && at + data.size() * sizeof(double) <= begin + frame.buffer->size())
      << "the doubles were copied out of the received frame";
  EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % alignof(double), 0u);
  EXPECT_EQ(std::memcmp(at, data.data(), data.size() * sizeof(double)), 0);
  // The result alone keeps the frame alive.
  std::weak_ptr<FrameBuffer> watch = frame.buffer;
  frame.buffer.reset();
  EXPECT_FALSE(watch.expired());
  // The last hold goes here and frees the buffer, so `native_begin` dangles from now on.
  out.keep.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(Result, EveryNativeKindKeepsItsElements) {
  const int32_t ints[] = {INT32_MIN, 0, 7, INT32_MAX};
  const double pairs[] = {1, 2, 3, -4};
  const uint8_t bytes[] = {0, 1, 254, 255};
  struct Case {
    NativeType type;
    const void* data;
    // `count` is in elements and `bytes` in memory: two complex pairs are four doubles, 32 bytes.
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
    // An empty array may come back with a null address, which memcmp must not be given even for
    // zero bytes.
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
  EXPECT_EQ(out.native_type, NativeType::kNone);
  EXPECT_EQ(out.texts, texts.texts);
  EXPECT_EQ(out.Count(), 3u);

  ResultValue truths;
  truths.present = truths.is_array = true;
  // kText is a native type without an address: its elements are in native_texts, with native_count
  // set to match. The plain texts above read back as kNone instead.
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

  out = ResultRoundTrip(ResultValue());
  EXPECT_FALSE(out.present);
}

TEST(Result, NativeBufferWithoutAddressSendsNoElements) {
  ResultValue in;
  in.present = in.is_array = true;
  in.native_type = NativeType::kDouble;
  in.native_count = 5;  // but no buffer
  // The count alone must not be believed: there is nothing to copy five doubles from, so the array
  // goes out empty.
  EXPECT_EQ(ResultRoundTrip(in).native_count, 0u);
}

TEST(Result, ArrayLimitApplies) {
  ResultValue in;
  in.present = in.is_array = true;
  in.texts = {"a", "b"};
  Limits limits;
  limits.max_array_length = 1;
  // Two texts against a limit of one. The thrown type is a bare std::string, which a handler for
  // std::exception would miss.
  EXPECT_THROW(ResultRoundTrip(in, nullptr, limits), std::string);
}

TEST(MethodSpec, RoundTripAndNameLimit) {
  MethodSpec spec;
  spec.name = "fir";
  spec.arguments.push_back({"x", "Double[]", true, 2, 0, false});
  // The fifth value is the variant and the sixth input_only. Variant 1 below and input_only true
  // in the first result differ from their neighbours, so a dropped field shows up.
  spec.arguments.push_back({"taps", "Double[]", true, 2, 1, false});
  spec.results.push_back({"x", "Double[]", true, 2, 0, true});
  spec.results.push_back({"y", "Double[]", true, 2, 0, false});
  Received r = RoundTrip(fb::Message::MethodsReply, [&](FlatBufferBuilder& b) {
    std::vector<Offset<fb::MethodSpec>> methods{BuildMethodSpec(b, spec)};
    return fb::CreateMethodsReply(b, b.CreateVector(methods)).Union();
  });
  const fb::MethodSpec* wire = r.frame->message_as_MethodsReply()->methods()->Get(0);
  MethodSpec out = ReadMethodSpec(wire, Limits());
  EXPECT_EQ(out.name, "fir");
  ASSERT_EQ(out.arguments.size(), 2u);
  EXPECT_EQ(out.arguments[1].variant, 1);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_TRUE(out.results[0].input_only);
  EXPECT_EQ(out.results[1].type_name, "Double[]");
  EXPECT_EQ(out.results[1].kind, 2);

  Limits tight;
  tight.max_name_length = 2;
  try {
    // Reads the same frame again, as limits belong to the reader and not to the bytes. "Double[]"
    // is over two bytes too, so the expected text also pins that the method's own name is refused
    // first.
    ReadMethodSpec(wire, tight);
    FAIL() << "a three-byte name passed a limit of two";
  } catch (const std::string& e) {
    EXPECT_EQ(e, "method name of 3 bytes exceeds the name limit of 2 bytes");
  }
}

TEST(Lines, SplitAndJoinAreInverse) {
  // Markers are taken from the left: in "a*****b" the first four stars split and the fifth begins
  // "*b".
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {""}},         {"one", {"one"}},     {"a****b", {"a", "b"}},   {"a****", {"a", ""}},
      {"****", {"", ""}}, {"a***b", {"a***b"}}, {"a*****b", {"a", "*b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitLines(c.text), c.lines) << c.text;
    OutFrame out;
    // BuildError fills and finishes the whole frame itself, so RoundTrip, which finishes what a
    // callback built, does not fit here.
    BuildError(out, c.text, false);
    std::string why;
    FrameBuffer in(out.body_size());
    std::memcpy(in.data(), out.body(), out.body_size());
    const fb::Frame* frame = VerifyFrame(in.data(), in.size(), &why);
    ASSERT_NE(frame, nullptr) << why;
    // Empty lines must survive the wire for this to hold: "a****" travels as "a" and "".
    EXPECT_EQ(JoinLines(frame->message_as_Error()->lines()), c.text);
  }
}

}  // namespace
}  // namespace wire
}  // namespace halvo

/*
 * Sends messages through their Build function, takes the frame in as a peer would, and compares
 * what the matching Read function returns with what was put in. Sent does the first half for
 * nearly every check, so a test body is mostly a message to build and the fields expected back.
 * Where the builders cannot produce the input wanted, such as another protocol version or a
 * payload span out of bounds, the test assembles the FlatBuffer itself and hands it to the same
 * reader. Refusals are part of the contract: readers throw std::string, and most of those texts
 * are compared word for word, so rewording an error means changing it here too.
 */
#include "halvo/wire/messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "halvo/testing/thrown.h"
#include "halvo/wire/catalog_codec.h"
#include "halvo/wire/testing/received.h"

namespace halvo {
namespace wire {
namespace {

// What a peer receives of a frame built by `build`.
template <typename Build>
testing::ReceivedWithPayload Sent(Build build) {
  // The OutFrame is gone once this returns, so the readers work from what Receive handed back and
  // not from the sender's frame.
  OutFrame out;
  build(out);
  return testing::Receive(out);
}

// Sets library, type, index and name, and leaves the other members at their defaults. The error
// texts expected below spell this method as dsp.Dsp.Fir.
MethodRef Ref() {
  MethodRef ref;
  ref.library = "dsp";
  ref.type = "Dsp";
  ref.index = 3;
  ref.name = "Fir";
  return ref;
}

// Compares the four members Ref sets. A test that cares about config, type_occurrence or handle
// has to compare them itself, as the one reading into a used InvokeRequest does.
void ExpectSameRef(const MethodRef& got, const MethodRef& want) {
  EXPECT_EQ(got.library, want.library);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.index, want.index);
  EXPECT_EQ(got.name, want.name);
}

TEST(Messages, HelloCarriesNameAndTokenAndRefusesWhatCannotBeTaken) {
  auto r = Sent([](OutFrame& f) { BuildHello(f, Hello{"halvo", "secret"}); });
  Hello hello = ReadHello(*r.frame, Limits());
  EXPECT_EQ(hello.client_name, "halvo");
  EXPECT_EQ(hello.token, "secret");

  // With a limit of 5, "halvo" (5 characters) is exactly at the limit and still accepted, so the 8
  // characters of "too long" affect the token alone. The client name "halvo-client" has 12 and
  // makes the whole greeting throw.
  Limits tight;
  tight.max_name_length = 5;
  auto long_token = Sent([](OutFrame& f) { BuildHello(f, Hello{"halvo", "too long"}); });
  EXPECT_EQ(ReadHello(*long_token.frame, tight).token, "") << "an over-long token reads as none";
  auto long_name = Sent([](OutFrame& f) { BuildHello(f, Hello{"halvo-client", ""}); });
  EXPECT_THROW(ReadHello(*long_name.frame, tight), std::string);

  // Clients one version older are greeted; others are told which versions
  // the server speaks.
  struct VersionCase {
    uint32_t version;
    bool taken;
  };
  // Both edges of the supported range, each with its neighbour outside. The cases are written in
  // terms of the constants, so they stay at the edges when the range moves.
  const VersionCase versions[] = {{kOldestProtocolVersion - 1, false},
                                  {kOldestProtocolVersion, true},
                                  {kProtocolVersion, true},
                                  {kProtocolVersion + 1, false}};
  for (const VersionCase& c : versions) {
    // BuildHello cannot send another version, so the greeting is made directly. It carries the
    // version alone, which means the accepted cases also show that a Hello without name and token
    // can be read.
    OutFrame other_version;
    other_version.Finish(fb::Message::Hello,
                         fb::CreateHello(other_version.builder(), c.version).Union());
    auto other = testing::Receive(other_version);
    // Both outcomes pass through this block: a version that is read must be marked as taken, and
    // one that throws must not be. Neither path can therefore end without looking at c.taken.
    try {
      EXPECT_EQ(ReadHello(*other.frame, Limits()).version, c.version);
      EXPECT_TRUE(c.taken) << "version " << c.version << " was taken";
    } catch (const std::string& why) {
      EXPECT_FALSE(c.taken) << why;
      EXPECT_EQ(why, "protocol version " + std::to_string(c.version) +
                         " is not supported by this server, which speaks " +
                         std::to_string(kOldestProtocolVersion) + " to " +
                         std::to_string(kProtocolVersion) +
                         "; use a client and server of the same release");
    }
  }

  auto reply = Sent([](OutFrame& f) { BuildHelloReply(f, {"halvod", "run-7"}); });
  HelloReply answer = ReadHelloReply(*reply.frame, Limits());
  EXPECT_EQ(answer.server_name, "halvod");
  EXPECT_EQ(answer.instance, "run-7");
}

TEST(Messages, ImportCatalogMethodsCreateAndReleaseRoundTrip) {
  // kXol rather than kNative, because kNative is the default of ImportRequest and would also come
  // back if the kind were lost on the way.
  auto import = Sent([](OutFrame& f) { BuildImportRequest(f, {ImportKind::kXol, "a/b.xol"}); });
  ImportRequest request = ReadImportRequest(*import.frame, Limits());
  EXPECT_EQ(request.kind, ImportKind::kXol);
  EXPECT_EQ(request.path, "a/b.xol");
  auto imported = Sent([](OutFrame& f) { BuildImportReply(f, "b"); });
  EXPECT_EQ(ReadImportReply(*imported.frame, Limits()), "b");

  // The type name given twice has to stay two entries, since the reply lists types as they are and
  // does not merge equal names. The library without types has to stay in the list as well.
  const std::vector<ConfigSpec> configs{{"127.0.0.1:4790", {{"dsp", {"Dsp", "Dsp"}}, {"x", {}}}}};
  auto catalog = Sent([&](OutFrame& f) { BuildCatalogReply(f, configs); });
  std::vector<ConfigSpec> got = ReadCatalogReply(*catalog.frame, Limits());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "127.0.0.1:4790");
  ASSERT_EQ(got[0].libraries.size(), 2u);
  EXPECT_EQ(got[0].libraries[0].types, (std::vector<std::string>{"Dsp", "Dsp"}));
  EXPECT_EQ(got[0].libraries[1].name, "x");

  // The configuration name is not compared, because ReadMethodsRequest leaves `config` empty
  // whatever the client gave.
  auto methods = Sent([](OutFrame& f) { BuildMethodsRequest(f, {"cfg", "dsp", "Dsp"}); });
  MethodsRequest which = ReadMethodsRequest(*methods.frame, Limits());
  EXPECT_EQ(which.library, "dsp");
  EXPECT_EQ(which.type, "Dsp");
  MethodSpec fir;
  fir.name = "Fir";
  fir.arguments.push_back({"x", "Double[]", true, kNativeArgKind, 0, false, ""});
  fir.results.push_back({"level", "Double", false, 0, 0, false, "V"});
  // The same method is listed twice and the checks look at the second one, so a reader that gets
  // only the first entry right does not pass.
  auto listed = Sent([&](OutFrame& f) { BuildMethodsReply(f, {fir, fir}); });
  std::vector<MethodSpec> specs = ReadMethodsReply(*listed.frame, Limits());
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[1].arguments.at(0).type_name, "Double[]");
  EXPECT_EQ(specs[1].arguments.at(0).name, "x");
  EXPECT_EQ(specs[1].arguments.at(0).unit, "") << "no unit given reads as none";
  EXPECT_EQ(specs[1].results.at(0).name, "level");
  EXPECT_EQ(specs[1].results.at(0).unit, "V");

  RootsListing listing;
  // Two different kinds, so that a kind attached to the wrong file, or one kind used for all
  // files, is noticed.
  listing.files = {{"dsp.dll", ImportKind::kNative}, {"sub/dmm.drv", ImportKind::kDriver}};
  listing.truncated = true;
  auto roots = Sent([&](OutFrame& f) { BuildRootsReply(f, listing); });
  RootsListing back = ReadRootsReply(*roots.frame, Limits());
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[1].path, "sub/dmm.drv");
  EXPECT_EQ(back.files[1].kind, ImportKind::kDriver);
  EXPECT_EQ(back.files[0].kind, ImportKind::kNative);
  EXPECT_TRUE(back.truncated);

  auto create = Sent([](OutFrame& f) { BuildCreateRequest(f, Ref()); });
  ExpectSameRef(ReadCreateRequest(*create.frame, Limits()), Ref());
  auto created = Sent([](OutFrame& f) { BuildCreateReply(f, "Dsp-1-ab"); });
  EXPECT_EQ(ReadCreateReply(*created.frame, Limits()), "Dsp-1-ab");

  auto release = Sent([](OutFrame& f) { BuildReleaseRequest(f, {Ref(), "Dsp-1-ab"}); });
  ReleaseRequest doomed = ReadReleaseRequest(*release.frame, Limits());
  ExpectSameRef(doomed.method, Ref());
  EXPECT_EQ(doomed.instance, "Dsp-1-ab");
}

TEST(Messages, InvokeCarriesArgumentsAndResults) {
  // An argument with values, an empty one and a null pointer. The last two both mean no values,
  // yet they still count, so argument_count is 3 and the positions of the arguments are kept.
  const std::vector<Value> x{Value::Double(1), Value::Double(2)};
  const std::vector<Value> none;
  auto request = Sent([&](OutFrame& f) {
    BuildInvokeRequest(f, Ref(), "h", Arguments{&x, &none, nullptr});
  });
  InvokeRequest call = ReadInvokeRequest(*request.frame, Limits());
  ExpectSameRef(call.method, Ref());
  EXPECT_EQ(call.instance, "h");
  ASSERT_EQ(call.argument_count, 3u);
  // One entry more than the request has arguments, each filled beforehand with a value. Entries 0
  // to 2 must lose that value, even where the argument is empty, and entry 3 must keep it.
  std::vector<std::vector<Value>> values(4, {Value::Int(9)});
  ReadInvokeArguments(
      *request.frame, Limits(), [](size_t k) { return std::to_string(k); }, &values);
  ASSERT_EQ(values[0].size(), 2u);
  EXPECT_EQ(values[0][1].re, 2.0);
  EXPECT_TRUE(values[1].empty());
  EXPECT_TRUE(values[2].empty());
  EXPECT_EQ(values[3].size(), 1u) << "beyond the request's arguments nothing is touched";

  std::vector<ResultValue> results(2);
  results[0].present = true;
  results[0].scalar = Value::Text("ok");
  results[1].present = results[1].is_array = true;
  results[1].texts = {"a", "b"};
  auto reply = Sent([&](OutFrame& f) { BuildInvokeReply(f, results); });
  // The caller sizes the vector before reading, one entry per result of the method; the reader
  // compares that size with the reply and does not resize to fit.
  std::vector<ResultValue> got(2);
  ReadInvokeReply(*reply.frame, reply.buffer, Limits(), Ref(), &got);
  EXPECT_EQ(got[0].scalar.text, "ok");
  EXPECT_EQ(got[1].texts, (std::vector<std::string>{"a", "b"}));

  // The same reply and method as above, so the "3" in the message can only come from the size of
  // this vector.
  std::vector<ResultValue> three(3);
  try {
    ReadInvokeReply(*reply.frame, reply.buffer, Limits(), Ref(), &three);
    FAIL() << "two results were taken for three";
  } catch (const std::string& why) {
    EXPECT_EQ(why, "the method server delivered 2 results for dsp.Dsp.Fir, which has 3");
  }
}

// A server reads each call of a connection into one InvokeRequest: nothing
// of the call before may remain, whatever it held.
TEST(Messages, InvokeRequestReadIntoAUsedOneIsAsReadFresh) {
  // No instance and no arguments: a reader that assigns only what the request carries would leave
  // the old instance and count standing.
  auto request = Sent([&](OutFrame& f) { BuildInvokeRequest(f, Ref(), "", Arguments{}); });
  InvokeRequest used;
  used.method.config = "stale config";
  // Longer than the "dsp" that replaces it, so a reused text that is overwritten but not shortened
  // would show.
  used.method.library = std::string(100, 'l');
  used.method.type_occurrence = 3;
  used.method.handle = 77;
  used.instance = "stale instance";
  used.argument_count = 5;
  ReadInvokeRequest(*request.frame, Limits(), &used);
  // The second read starts from a default InvokeRequest and serves as the yardstick for the
  // members Ref leaves alone, so the test does not need to know their defaults.
  const InvokeRequest fresh = ReadInvokeRequest(*request.frame, Limits());
  ExpectSameRef(used.method, fresh.method);
  EXPECT_EQ(used.method.config, fresh.method.config);
  EXPECT_EQ(used.method.type_occurrence, fresh.method.type_occurrence);
  EXPECT_EQ(used.method.handle, fresh.method.handle);
  EXPECT_EQ(used.instance, "");
  EXPECT_EQ(used.argument_count, 0u);
}

// Results that deliver nothing share one table in the reply; each still
// reads back as absent, between results that are delivered.
TEST(Messages, AbsentResultsReadBackAsTheyWere) {
  // Results 0, 2 and 4 are absent, 1 and 3 delivered. Entries 2 and 4 are marked as arrays without
  // being present, so an absent array is covered as well as an absent scalar.
  std::vector<ResultValue> results(5);
  results[1].present = true;
  results[1].scalar = Value::Double(2.5);
  results[2].is_array = results[4].is_array = true;
  results[3].present = results[3].is_array = true;
  results[3].texts = {"t"};
  auto reply = Sent([&](OutFrame& f) { BuildInvokeReply(f, results); });
  std::vector<ResultValue> got(5);
  ReadInvokeReply(*reply.frame, reply.buffer, Limits(), Ref(), &got);
  for (size_t k = 0; k < results.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(got[k].present, results[k].present);
  }
  EXPECT_EQ(got[1].scalar.re, 2.5);
  EXPECT_EQ(got[3].texts, std::vector<std::string>{"t"});
}

TEST(Messages, ErrorKeepsLinesAndClosingAndReadersRefuseOtherTypes) {
  // The text is split at "****" into the lines "a" and "b" for sending and joined again by the
  // reader, so the separator has to come back in the same place. `closing` is true because false
  // is its default.
  auto error = Sent([](OutFrame& f) { BuildError(f, "a****b", true); });
  ErrorText text = ReadError(*error.frame);
  EXPECT_EQ(text.text, "a****b");
  EXPECT_TRUE(text.closing);
  try {
    // The frame itself is well formed; it is the reader that compares the message type with the
    // one it expects and names both in its error.
    ReadImportReply(*error.frame, Limits());
    FAIL() << "an Error was read as an ImportReply";
  } catch (const std::string& why) {
    EXPECT_EQ(why, "expected ImportReply, not Error");
  }
  // Found by fuzz_client_reply: an Error without lines reached the
  // component as an empty text.
  auto empty = Sent([](OutFrame& f) { BuildError(f, "", false); });
  EXPECT_EQ(ReadError(*empty.frame).text, kErrorWithoutReason);
}

// Native array arguments of every element type travel as payload and are
// read where they lie; without `natives` the server's other hosts get the
// same elements as values.
TEST(Messages, NativeArgumentsOfEveryKindArriveInPlace) {
  // The values sit where a wrong element type would show: a negative number and the largest
  // int32_t, complex numbers whose two parts differ, and bytes on both sides of 127 that must not
  // turn negative.
  const double doubles[3] = {1.5, -2.5, 1e300};
  const int32_t ints[3] = {7, -8, 2147483647};
  const double complexes[4] = {1, 2, -3, 4};
  const uint8_t bytes[5] = {0, 1, 127, 128, 255};
  // `element` is the size of one element in bytes and `tag` the kind of Value it becomes when
  // expanded. Complex elements are pairs of doubles, so the four doubles above count as 2 elements
  // of 16 bytes.
  struct Case {
    NativeType type;
    const void* data;
    size_t count, element;
    ValueTag tag;
  } cases[] = {
      {NativeType::kDouble, doubles, 3, 8, ValueTag::kDouble},
      {NativeType::kInt32, ints, 3, 4, ValueTag::kInt},
      {NativeType::kComplex, complexes, 2, 16, ValueTag::kComplex},
      {NativeType::kByte, bytes, 5, 1, ValueTag::kByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    NativeRange range;
    range.type = c.type;
    range.begin = c.data;
    // The range is given in bytes, its end one past the last element: for the int32_t case 3 * 4 =
    // 12 bytes after the start.
    range.end = static_cast<const uint8_t*>(c.data) + c.count * c.element;
    const std::vector<Value> scalar{Value::Double(4)};
    // The default range has type kNone, so argument 0 is taken from `scalar` as ordinary values.
    // Argument 1 is native, which is why its entry in Arguments may be null.
    NativeArguments natives{NativeRange(), range};
    auto request = Sent([&](OutFrame& f) {
      BuildInvokeRequest(f, Ref(), "", Arguments{&scalar, nullptr}, &natives);
    });
    ASSERT_NE(request.frame, nullptr);
    std::vector<std::vector<Value>> values(2);
    std::vector<NativeRange> got(2);
    ReadInvokeArguments(
        *request.frame, Limits(), [](size_t k) { return std::to_string(k); }, &values, &got,
        request.payload);
    EXPECT_EQ(got[0].type, NativeType::kNone);
    ASSERT_EQ(values[0].size(), 1u);
    ASSERT_EQ(got[1].type, c.type);
    ASSERT_EQ(got[1].size(), c.count);
    EXPECT_TRUE(values[1].empty());
    const auto* at = static_cast<const uint8_t*>(got[1].begin);
    EXPECT_GE(at, request.payload.data) << "read in place, in the payload";
    // Checked for every element type, the single bytes included: alignment in the payload does not
    // depend on the size of the element.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(at) % 16, 0u);
    EXPECT_EQ(std::memcmp(at, c.data, c.count * c.element), 0);

    std::vector<std::vector<Value>> expanded(2);
    // Without `natives` the elements are expanded into values, but they still lie in the payload,
    // so the payload has to be passed here too.
    ReadInvokeArguments(
        *request.frame, Limits(), [](size_t k) { return std::to_string(k); }, &expanded, nullptr,
        request.payload);
    std::vector<Value> want;
    // Made from the sender's own range, which never travelled, so it is an independent
    // expectation. re, im and i are all compared, including those that the element's tag does not
    // use.
    NativeToValues(range, &want);
    ASSERT_EQ(expanded[1].size(), c.count);
    for (size_t k = 0; k < c.count; ++k) {
      EXPECT_EQ(expanded[1][k].tag, c.tag) << k;
      EXPECT_EQ(expanded[1][k].re, want[k].re) << k;
      EXPECT_EQ(expanded[1][k].im, want[k].im) << k;
      EXPECT_EQ(expanded[1][k].i, want[k].i) << k;
    }
  }
}

// A request whose native argument does not fit its payload is refused,
// naming the argument, before any element is read.
TEST(Messages, NativeArgumentSpansAreCheckedAgainstThePayload) {
  // Every case meets a payload of 32 bytes. Apart from the first, each breaks one rule and keeps
  // clear of the others, so the expected text shows which check refused it.
  struct Case {
    const char* name;
    fb::NativeData kind;
    // Two doubles at 16 end at 16 + 2 * 8 = 32 and just fit; three would end at 40. An offset of
    // 48 is refused even for no elements. With 2^62 complex elements the size is 2^66 bytes, which
    // wraps to 0 in 64 bits, so a plain multiplication would let it pass. One int32_t at offset 4
    // lies inside and suits its own size, yet is refused for its alignment.
    uint64_t offset, count;
    // Usually far above the count. The overflow case raises it to 2^63 so that the bounds have to
    // refuse, and the last but one lowers it to 3 for four doubles that fill the 32 bytes exactly.
    uint64_t array_limit;
    const char* error;  // null: accepted
  } cases[] = {
      {"fits", fb::NativeData::Doubles, 16, 2, 100, nullptr},
      {"past the payload", fb::NativeData::Doubles, 16, 3, 100,
       "argument 0: 3 elements at payload offset 16 lie outside the frame's payload of 32 bytes"},
      {"offset past the payload", fb::NativeData::Bytes, 48, 0, 100,
       "argument 0: 0 elements at payload offset 48 lie outside the frame's payload of 32 bytes"},
      {"count that overflows", fb::NativeData::Complexes, 0, uint64_t{1} << 62, uint64_t{1} << 63,
       "argument 0: 4611686018427387904 elements at payload offset 0 lie outside the frame's "
       "payload of 32 bytes"},
      {"misaligned", fb::NativeData::Int32s, 4, 1, 100,
       "argument 0: 1 elements at payload offset 4 lie outside the frame's payload of 32 bytes"},
      {"over the array limit", fb::NativeData::Doubles, 0, 4, 3,
       "argument 0: 4 elements exceed the array limit of 3"},
      {"no native kind", fb::NativeData::Texts, 0, 1, 100,
       "argument 0: payload elements of no native kind"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FlatBufferBuilder b;
    // Finishing pads the buffer to its largest alignment, so the message ends on a multiple of 16
    // and the payload copied right behind it starts on one.
    b.TrackMinAlign(16);
    // An empty table is enough, because the elements are described by the span. It must be
    // complete before ArgumentBuilder starts, as FlatBuffers does not allow one table to be built
    // inside another.
    Offset<void> kind =
        c.kind == fb::NativeData::Texts ? fb::CreateTexts(b).Union() : fb::CreateDoubles(b).Union();
    const fb::Span span(c.offset, c.count);
    fb::ArgumentBuilder argument(b);
    argument.add_span(&span);
    argument.add_native(kind);
    argument.add_native_type(c.kind);
    std::vector<Offset<fb::Argument>> arguments{argument.Finish()};
    auto vec = b.CreateVector(arguments);
    auto ref = BuildMethodRef(b, Ref());
    auto request = fb::CreateInvokeRequest(b, ref, 0, vec);
    fb::FinishFrameBuffer(b, fb::CreateFrame(b, fb::Message::InvokeRequest, request.Union(), 32));
    // The 32 bytes added here are the payload size stated in the frame above and quoted in the
    // expected errors; these numbers change together.
    FrameBuffer buffer(b.GetSize() + 32);
    std::memcpy(buffer.data(), b.GetBufferPointer(), b.GetSize());
    std::memset(buffer.data() + b.GetSize(), 0, 32);
    std::string why;
    const fb::Frame* frame = VerifyFrame(buffer.data(), buffer.size(), &why);
    // Verification accepts every one of these frames, so a bad span is caught by
    // ReadInvokeArguments and nowhere earlier.
    ASSERT_NE(frame, nullptr) << why;
    Limits limits;
    limits.max_array_length = c.array_limit;
    std::vector<std::vector<Value>> values(1);
    std::vector<NativeRange> natives(1);
    try {
      ReadInvokeArguments(
          *frame, limits, [](size_t k) { return "argument " + std::to_string(k); }, &values,
          &natives, PayloadOf(*frame, buffer.data(), buffer.size()));
      EXPECT_EQ(c.error, nullptr) << "accepted";
      EXPECT_EQ(natives[0].size(), c.count);
    } catch (const std::string& e) {
      // Has to stop the test before the comparison below, which would otherwise build a string
      // from a null pointer.
      ASSERT_NE(c.error, nullptr) << e;
      EXPECT_EQ(e, c.error);
    }
  }
}

// A request by name carries the name and the asker's limits; a server that
// reads it without asking for them (an older one) sees the whole-type
// request. A reply without places (an older server's) reads as the whole
// type; a narrowed one is checked: places ascending inside the type, one
// per method, every method of the name asked for.
TEST(Messages, MethodsByNameAreAskedAndAnsweredAndCheckedAsReceived) {
  // Three different values, so that limits stored in each other's place are noticed, and none of
  // them 0, which would read back as the default.
  Limits asker;
  asker.max_frame_bytes = 1000;
  asker.max_array_length = 20;
  asker.max_name_length = 30;
  const MethodsByName by_name{"f", asker};
  auto request = Sent([&](OutFrame& f) {
    BuildMethodsRequest(f, {"cfg", "dsp", "Dsp"}, &by_name);
  });
  std::optional<MethodsByName> got;
  MethodsRequest which = ReadMethodsRequest(*request.frame, Limits(), &got);
  EXPECT_EQ(which.type, "Dsp");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "f");
  EXPECT_EQ(got->asker.max_frame_bytes, 1000u);
  EXPECT_EQ(got->asker.max_array_length, 20u);
  EXPECT_EQ(got->asker.max_name_length, 30u);
  EXPECT_EQ(ReadMethodsRequest(*request.frame, Limits()).library, "dsp") << "as an older server";
  Limits short_names;
  // "dsp" and "Dsp" fit the limit of 5 and "Spectrum" with 8 characters does not. Only the
  // narrowing is dropped; the request itself is still read without an error.
  short_names.max_name_length = 5;
  const MethodsByName long_name{"Spectrum", asker};
  auto long_request = Sent([&](OutFrame& f) {
    BuildMethodsRequest(f, {"cfg", "dsp", "Dsp"}, &long_name);
  });
  std::optional<MethodsByName> over;
  ReadMethodsRequest(*long_request.frame, short_names, &over);
  EXPECT_FALSE(over.has_value()) << "a name over the limit asks for the whole type";
  auto whole = Sent([](OutFrame& f) { BuildMethodsRequest(f, {"cfg", "dsp", "Dsp"}); });
  std::optional<MethodsByName> none;
  ReadMethodsRequest(*whole.frame, Limits(), &none);
  EXPECT_FALSE(none.has_value());

  // Both methods are called f, and only the first has an argument, which tells them apart after
  // the round trip.
  MethodSpec f1{"f", {{"a", "Double", false, 0, 0, false, ""}}, {}, 0};
  MethodSpec f2{"f", {}, {}, 0};
  auto older = Sent([&](OutFrame& frame) { BuildMethodsReply(frame, {f1, f2}); });
  // The name asked for matches neither method. In a reply that is not narrowed the names are not
  // checked and nothing is filtered out, so the caller has to search the list itself.
  NamedMethods all = ReadNamedMethodsReply(*older.frame, Limits(), "g");
  EXPECT_FALSE(all.narrowed);
  EXPECT_EQ(all.methods.size(), 2u);
  auto narrowed = Sent([&](OutFrame& frame) {
    // Handles 7 and 9 belong to places 1 and 4 in that order; 4 is the last place a type of 5
    // methods has.
    BuildNamedMethodsReply(frame, {&f1, &f2}, {7, 9}, {1, 4}, 5);
  });
  NamedMethods two = ReadNamedMethodsReply(*narrowed.frame, Limits(), "f");
  EXPECT_TRUE(two.narrowed);
  EXPECT_EQ(two.method_count, 5u);
  EXPECT_EQ(two.places, (std::vector<uint32_t>{1, 4}));
  EXPECT_EQ(two.methods.at(1).handle, 9u);
  EXPECT_EQ(two.methods.at(0).arguments.size(), 1u);

  // Replies that break what BuildNamedMethodsReply requires of its caller, hence assembled by hand
  // below. Methods are checked in order, and the error names the first one that fails: with places
  // 4 and 1, the 4 is below 5 and passes, then 1 does not follow 4. For a count of 5 the highest
  // place is 4, so 5 is refused.
  struct Case {
    const char* what;
    std::vector<const char*> names;
    std::vector<uint32_t> places;
    // The stated size of the whole type, held to the array limit by itself: 1 << 30 is refused
    // although the reply carries a single method.
    uint32_t count;
    std::string error;
  } cases[] = {
      {"fewer places than methods",
       {"f", "f"},
       {1},
       5,
       "the method server answered a lookup of f with 2 methods and 1 places"},
      {"places not ascending",
       {"f", "f"},
       {4, 1},
       5,
       "the method server answered a lookup of f with method f at place 1 of 5"},
      {"a place past the type",
       {"f"},
       {5},
       5,
       "the method server answered a lookup of f with method f at place 5 of 5"},
      {"another name",
       {"f", "g"},
       {1, 2},
       5,
       "the method server answered a lookup of f with method g at place 2 of 5"},
      {"a type over the array limit",
       {"f"},
       {0},
       1u << 30,
       "methods: 1073741824 elements exceed the array limit of 16777216"},
  };
  for (const Case& c : cases) {
    auto reply = Sent([&](OutFrame& frame) {
      flatbuffers::FlatBufferBuilder& b = frame.builder();
      std::vector<flatbuffers::Offset<fb::MethodSpec>> specs;
      // Each method is finished before the vector of their offsets is created, since FlatBuffers
      // cannot nest the two.
      for (const char* name : c.names) specs.push_back(BuildMethodSpec(b, {name, {}, {}, 0}));
      auto methods = b.CreateVector(specs);
      auto places = b.CreateVector(c.places);
      frame.Finish(fb::Message::MethodsReply,
                   fb::CreateMethodsReply(b, methods, 0, places, c.count).Union());
    });
    // The expected text starts with "string:" because Thrown puts that ahead of the reader's own
    // message.
    EXPECT_EQ(halvo::testing::Thrown([&] { ReadNamedMethodsReply(*reply.frame, Limits(), "f"); }),
              "string:" + c.error)
        << c.what;
  }
}

}  // namespace
}  // namespace wire
}  // namespace halvo

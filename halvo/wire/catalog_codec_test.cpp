/*
 * Sends a method description through a real frame and back, then reads the same table again under
 * a name limit that is too small.
 */
#include "halvo/wire/catalog_codec.h"

#include <gtest/gtest.h>

#include "halvo/wire/testing/received.h"

namespace halvo {
namespace wire {
namespace {

using testing::Received;
using testing::RoundTrip;

TEST(MethodSpec, RoundTripAndNameLimit) {
  MethodSpec entry;
  entry.name = "fir";
  entry.arguments.push_back({"x", "Double[]", true, 2, 0, false, ""});
  entry.arguments.push_back({"taps", "Double[]", true, 2, 1, false, ""});
  // An in-only parameter listed among the results; its flag must survive the trip.
  entry.results.push_back({"x", "Double[]", true, 2, 0, true, ""});
  entry.results.push_back({"y", "Double[]", true, 2, 0, false, ""});
  Received r = RoundTrip(fb::Message::MethodsReply, [&](FlatBufferBuilder& b) {
    std::vector<Offset<fb::MethodSpec>> methods{BuildMethodSpec(b, entry)};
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

  // All names here but "x" and "y" exceed two bytes. The method name is read first, so the error
  // speaks of "fir" with its 3 bytes and not of "taps" or a type name.
  Limits tight;
  tight.max_name_length = 2;
  try {
    ReadMethodSpec(wire, tight);
    FAIL() << "a three-byte name passed a limit of two";
  } catch (const std::string& e) {
    EXPECT_EQ(e, "method name of 3 bytes exceeds the name limit of 2 bytes");
  }
}

}  // namespace
}  // namespace wire
}  // namespace halvo

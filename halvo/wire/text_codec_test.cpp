/*
 * Checks SplitLines against fixed expectations, then sends the same text through an Error frame
 * and checks that JoinLines restores it from the received lines.
 */
#include "halvo/wire/text_codec.h"

#include <gtest/gtest.h>

#include <cstring>

#include "halvo/wire/frame.h"
#include "halvo/wire/messages.h"

namespace halvo {
namespace wire {
namespace {

TEST(Lines, SplitAndJoinAreInverse) {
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
    BuildError(out, c.text, false);
    std::string why;
    // The frame returned by VerifyFrame points into `in`, so `in` has to outlive the reads below.
    FrameBuffer in(out.body_size());
    std::memcpy(in.data(), out.body(), out.body_size());
    const fb::Frame* frame = VerifyFrame(in.data(), in.size(), &why);
    // Stops here on a rejected frame, since the next line dereferences it.
    ASSERT_NE(frame, nullptr) << why;
    EXPECT_EQ(JoinLines(frame->message_as_Error()->lines()), c.text);
  }
}

}  // namespace
}  // namespace wire
}  // namespace halvo

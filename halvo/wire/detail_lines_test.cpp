/*
 * Feeds the same texts to the line splitter and the head-line finder, then joins pieces and splits
 * them again.
 */
#include "halvo/wire/detail_lines.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace halvo {
namespace wire {
namespace {

TEST(DetailLines, SplitAtMarkersAndLineBreaksAlike) {
  // Two markers in a row enclose an empty line: in "a********b" the search resumes at offset 5,
  // finds a marker right there and yields "" before "b".
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    std::string first;
  } cases[] = {
      {"", {""}, ""},
      {"one", {"one"}, "one"},
      {"head****why", {"head", "why"}, "head"},
      {"head\nwhy****what to do", {"head", "why", "what to do"}, "head"},
      {"****", {"", ""}, ""},
      {"a********b", {"a", "", "b"}, "a"},
      {"a***b", {"a***b"}, "a***b"},  // three stars are text
      {"trailing****", {"trailing", ""}, "trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DetailLines(c.text), c.lines);
    EXPECT_EQ(FirstLine(c.text), c.first);
  }
}

TEST(DetailLines, JoinsAreWhatSplitsTakeApart) {
  EXPECT_EQ(JoinDetail("head", "why"), "head****why");
  std::string text;
  AppendDetail(text, "first");
  AppendDetail(text, "second");
  EXPECT_EQ(text, "first****second");
  // `text` already holds a marker, so the joined text is flat: three lines in a row, with no
  // nesting.
  EXPECT_EQ(DetailLines(JoinDetail("head", text)),
            (std::vector<std::string>{"head", "first", "second"}));
}

}  // namespace
}  // namespace wire
}  // namespace halvo

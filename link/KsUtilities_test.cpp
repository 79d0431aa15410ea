/*
 * Checks the text that throwCriticalErrorMessage throws, and the three connection defaults.
 */
#include "KsUtilities.h"

#include <gtest/gtest.h>

namespace {

// Turns the thrown text into a return value so the table can compare it.
std::string Translated(const std::string& message) {
  try {
    KsUtilities::throwCriticalErrorMessage(message);
  } catch (const std::string& text) {
    return text;
  }
  ADD_FAILURE() << "nothing thrown";
  return "";
}

// Markers are taken from the left without overlap: six asterisks give one line feed and leave two,
// eight give two line feeds, and three are no marker.
TEST(ThrowCriticalErrorMessage, EachMarkerBecomesOneLineFeed) {
  struct Case {
    std::string message;
    std::string expected;
  } cases[] = {
      {"plain text", "CM Error: plain text"},
      {"A****B", "CM Error: A\nB"},
      {"A****", "CM Error: A\n"},
      {"****", "CM Error: \n"},
      {"A******B", "CM Error: A\n**B"},
      {"A********B", "CM Error: A\n\nB"},
      {"", "CM Error: "},
      {"one****two****three", "CM Error: one\ntwo\nthree"},
      {"***A***", "CM Error: ***A***"},
  };
  for (const Case& c : cases) EXPECT_EQ(Translated(c.message), c.expected) << c.message;
}

TEST(KsUtilitiesDefaults, HoldTheirValuesFromLoad) {
  EXPECT_EQ(KsUtilities::hostName(), "localhost");
  EXPECT_EQ(KsUtilities::portNum(), 4790);
  EXPECT_EQ(KsUtilities::instRsrc(), "GPIB0::20::INSTR");
}

}  // namespace

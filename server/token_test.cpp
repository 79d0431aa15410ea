/*
 * Runs SameToken over a table of pairs that differ in one letter, in length only or not at all,
 * and prints both texts when a case fails.
 */
#include "server/token.h"

#include <gtest/gtest.h>

namespace halvod {
namespace {

TEST(SameToken, OnlyTheIdenticalTextMatches) {
  struct Case {
    std::string expected, offered;
    bool same;
  } cases[] = {
      {"s3cret", "s3cret", true},
      {"s3cret", "s3creT", false},
      {"s3cret", "s3cre", false},                     // prefix
      {"s3cret", std::string("s3cret\0", 7), false},  // a trailing NUL counts
      {"s3cret", "", false},
      {"", "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SameToken(c.expected, c.offered), c.same) << c.expected << " / " << c.offered;
  }
}

}  // namespace
}  // namespace halvod

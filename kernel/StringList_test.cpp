/*
 * Checks appending, assigning, null texts and the independence of copies.
 */
#include "StringList.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(StringListTest, GrowsAssignsAndConsolidates) {
  StringList s;
  EXPECT_TRUE(s.empty());
  EXPECT_STREQ(s.consolidate(), "");
  // The cast picks the C string overload for the null, which adds nothing: 1 + 4 + 0 + 1 gives the
  // length 6.
  s << 'G' << "PIB0" << static_cast<const char*>(nullptr) << ':';
  EXPECT_STREQ(s.consolidate(), "GPIB0:");
  EXPECT_EQ(s.length(), 6);
  s = "localhost";
  EXPECT_STREQ(s.consolidate(), "localhost");
  s = static_cast<const char*>(nullptr);
  EXPECT_TRUE(s.empty());

  StringList a("abc");
  StringList b(a);
  b << 'd';
  EXPECT_STREQ(a.consolidate(), "abc");
  EXPECT_STREQ(b.consolidate(), "abcd");
}

}  // namespace

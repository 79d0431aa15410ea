/*
 * Checks XdrWriter against exact bytes, and XdrReader against both the writer's output and broken
 * input. Expected strings use the s suffix because they hold zero bytes, which would otherwise cut
 * the string short. The failure tests look at the reader's state as well as the returned value,
 * since a decoder may test only once at the end.
 */
#include "vxi11/xdr.h"

#include <gtest/gtest.h>

#include <string>

namespace vxi11 {
namespace {

using namespace std::string_literals;

TEST(Xdr, WritesBigEndianWordsAndPadsOpaqueData) {
  XdrWriter w;
  w.U32(0x01020304);
  // In two's complement -2 is 0xfffffffe.
  w.I32(-2);
  w.Bool(true);
  w.Opaque("abcde");
  w.FixedOpaque("xy");
  w.String("");
  EXPECT_EQ(w.bytes(),
            "\x01\x02\x03\x04"
            "\xff\xff\xff\xfe"
            "\x00\x00\x00\x01"
            "\x00\x00\x00\x05"
            "abcde\x00\x00\x00"
            "xy\x00\x00"
            "\x00\x00\x00\x00"s);
}

TEST(Xdr, ReadsBackWhatWasWritten) {
  XdrWriter w;
  w.U32(0xdeadbeef);
  w.I32(-123456);
  w.Bool(false);
  w.Opaque("\x00\x01\x02"s);
  w.Opaque("four");
  w.FixedOpaque("z");
  const std::string bytes = w.Take();
  EXPECT_TRUE(w.bytes().empty());

  XdrReader r(bytes);
  uint32_t u = 0;
  int32_t i = 0;
  // Starts as true so that reading false shows.
  bool b = true;
  std::string a, c, f;
  // The first cap equals the 3 bytes stored, so a length equal to the cap must pass.
  ASSERT_TRUE(r.U32(&u) && r.I32(&i) && r.Bool(&b) && r.Opaque(&a, 3) && r.Opaque(&c, 100) &&
              r.FixedOpaque(&f, 1));
  EXPECT_EQ(u, 0xdeadbeefu);
  EXPECT_EQ(i, -123456);
  EXPECT_FALSE(b);
  EXPECT_EQ(a, "\x00\x01\x02"s);
  EXPECT_EQ(c, "four");
  EXPECT_EQ(f, "z");
  EXPECT_TRUE(r.AtEnd());
}

// Each input is read as one opaque of at most `cap` bytes (or a bool).
TEST(Xdr, MalformedInputFailsWithoutReadingPastTheEnd) {
  struct Case {
    const char* what;
    std::string bytes;
    bool as_bool;
    size_t cap;
  };
  // A length of 0xfffffffd needs 3 bytes of padding, and the sum, 2^32, would wrap to 0 in 32
  // bits. The cap of size_t(-1) leaves the refusal to the check against the bytes left.
  const Case cases[] = {
      {"empty", ""s, false, 100},
      {"three-byte length", "\x00\x00\x00"s, false, 100},
      {"length beyond the data",
       "\x00\x00\x00\x08"
       "abcd"s,
       false, 100},
      {"length over the cap", "\x00\x00\x00\x05hello\x00\x00\x00"s, false, 4},
      {"padding missing", "\x00\x00\x00\x05hello"s, false, 100},
      {"padding cut short", "\x00\x00\x00\x05hello\x00"s, false, 100},
      {"length near 2^32",
       "\xff\xff\xff\xfd"
       "abc"s,
       false, size_t(-1)},
      {"bool of 2", "\x00\x00\x00\x02"s, true, 0},
      {"bool of -1", "\xff\xff\xff\xff"s, true, 0},
      {"bool cut short", "\x00\x00"s, true, 0},
  };
  for (const Case& c : cases) {
    XdrReader r(c.bytes);
    std::string out;
    bool b = false;
    const bool ok = c.as_bool ? r.Bool(&b) : r.Opaque(&out, c.cap);
    EXPECT_FALSE(ok) << c.what;
    EXPECT_FALSE(r.ok()) << c.what;
    // Holds even where bytes are unread, as with "abcd" after the length of 8.
    EXPECT_TRUE(r.Rest().empty()) << c.what;
  }
}

TEST(Xdr, FirstFailureSticks) {
  const std::string bytes = "\x00\x00\x00\x07\x00\x00\x00\x01"s;
  XdrReader r(bytes);
  bool b = false;
  EXPECT_FALSE(r.Bool(&b));
  uint32_t u = 0;
  EXPECT_FALSE(r.U32(&u));  // the second word is readable, but the reader failed
  EXPECT_FALSE(r.AtEnd());
}

}  // namespace
}  // namespace vxi11

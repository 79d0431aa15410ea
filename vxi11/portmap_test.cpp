/*
 * Checks the portmapper's messages: the exact bytes of one mapping, dump lists of zero, one and
 * three entries that must fill their record exactly, and malformed input that Decode must refuse.
 */
#include "vxi11/portmap.h"

#include <gtest/gtest.h>

#include <string>

#include "vxi11/messages.h"
#include "vxi11/rpc.h"

namespace vxi11 {
namespace {

using namespace std::string_literals;

TEST(Portmap, MappingHasTheWireLayout) {
  Mapping m{kCoreProgram, kVxi11Version, kProtocolTcp, 1024};
  XdrWriter w;
  m.Encode(w);
  EXPECT_EQ(w.bytes(), "\x00\x06\x07\xaf\x00\x00\x00\x01\x00\x00\x00\x06\x00\x00\x04\x00"s);
  XdrReader r(w.bytes());
  Mapping back;
  ASSERT_TRUE(back.Decode(r));
  EXPECT_EQ(back, m);
}

TEST(Portmap, DumpListReadsBack) {
  for (size_t n : {size_t{0}, size_t{1}, size_t{3}}) {
    MappingList list;
    for (size_t i = 0; i < n; ++i) {
      list.entries.push_back({kPortmapProgram, 2, i % 2 ? kProtocolUdp : kProtocolTcp,
                              static_cast<uint32_t>(100 + i)});
    }
    XdrWriter w;
    list.Encode(w);
    // Each entry costs a flag word and four mapping words, 20 bytes, and the closing flag 4: three
    // entries take 64.
    EXPECT_EQ(w.bytes().size(), 4 + 20 * n);
    XdrReader r(w.bytes());
    MappingList back;
    ASSERT_TRUE(DecodeBody(r, &back));
    EXPECT_EQ(back.entries, list.entries);
  }
}

TEST(Portmap, MalformedResultsAreRefused) {
  // A true flag followed by an all-zero mapping: well formed, but a list still needs its closing
  // flag.
  const std::string entry = "\x00\x00\x00\x01"s + std::string(16, '\0');
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"no end marker", entry},
      {"entry cut short", entry.substr(0, 10)},
      {"flag of 2", "\x00\x00\x00\x02"s},
  };
  for (const Case& c : cases) {
    XdrReader r(c.bytes);
    MappingList list;
    EXPECT_FALSE(list.Decode(r)) << c.what;
  }
  std::string endless;
  // The <= gives 4097 entries, one past the cap, and the closing flag makes the list otherwise
  // valid, so the cap alone can refuse it.
  for (size_t i = 0; i <= kMaxMappings; ++i) endless += entry;
  endless += "\x00\x00\x00\x00"s;
  XdrReader r(endless);
  MappingList list;
  EXPECT_FALSE(list.Decode(r)) << "more entries than the cap";
  const std::string three = "\x00\x00\x00\x03"s;
  XdrReader bool_reader(three);
  BoolResult result;
  EXPECT_FALSE(result.Decode(bool_reader));
}

}  // namespace
}  // namespace vxi11

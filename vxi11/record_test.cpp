/*
 * Checks framing and reassembly of record-marked streams. Fixed bytes pin down the header and
 * fragment layout, a grid of fragment and piece sizes checks that the cuts do not show in the
 * records, and streams over a small cap must stop the assembler for good.
 */
#include "vxi11/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vxi11 {
namespace {

using namespace std::string_literals;

TEST(Record, FragmentHeaderCarriesLengthAndLastBit) {
  EXPECT_EQ(EncodeFragmentHeader(0x1234, true), "\x80\x00\x12\x34"s);
  EXPECT_EQ(EncodeFragmentHeader(5, false), "\x00\x00\x00\x05"s);
  const FragmentHeader h = DecodeFragmentHeader("\x80\x00\x01\x00"s);
  EXPECT_EQ(h.length, 256u);
  EXPECT_TRUE(h.last);
  EXPECT_EQ(FrameRecord(""), "\x80\x00\x00\x00"s);
  EXPECT_EQ(FrameRecord("abcde", 2),
            "\x00\x00\x00\x02"
            "ab"
            "\x00\x00\x00\x02"
            "cd"
            "\x80\x00\x00\x01"
            "e"s);
}

// Records framed with several fragment sizes and fed in pieces of several
// sizes come out whole and in order.
TEST(Record, ReassemblesRecordsFromAnyCutOfTheStream) {
  // An empty record, one long enough to span pieces, and one with zero and high bytes, which C
  // string handling would cut short.
  const std::vector<std::string> records = {"first", "", std::string(1000, 'x') + "end",
                                            "\x00\x80\xff"s};
  for (size_t fragment : {size_t{1}, size_t{3}, size_t{64}, size_t{1} << 20}) {
    std::string stream;
    for (const std::string& r : records) stream += FrameRecord(r, fragment);
    for (size_t piece : {size_t{1}, size_t{5}, size_t{4096}}) {
      // The longest record has 1003 bytes, so the cap of 2000 is not reached; headers do not count
      // towards it.
      RecordAssembler assembler(2000);
      std::vector<std::string> out;
      for (size_t at = 0; at < stream.size(); at += piece) {
        ASSERT_TRUE(assembler.Feed(std::string_view(stream).substr(at, piece)));
        // Drained after each piece, since a piece of 4096 bytes can hold several records.
        std::string record;
        while (assembler.Next(&record)) out.push_back(record);
      }
      EXPECT_EQ(out, records) << "fragment " << fragment << " piece " << piece;
      EXPECT_TRUE(assembler.idle());
    }
  }
}

TEST(Record, RecordOverTheCapFailsForGood) {
  struct Case {
    const char* what;
    std::string stream;
  };
  // The cap used below is 10. In the second case 6 + 5 = 11, though neither fragment is too long
  // alone. The payload of the refused fragment is not sent: its header must be enough.
  const Case cases[] = {
      {"one fragment over the cap", EncodeFragmentHeader(11, true)},
      {"fragments adding up over the cap",
       EncodeFragmentHeader(6, false) + std::string(6, 'a') + EncodeFragmentHeader(5, true)},
      {"largest length", "\xff\xff\xff\xff"s},
  };
  for (const Case& c : cases) {
    RecordAssembler assembler(10);
    EXPECT_FALSE(assembler.Feed(c.stream)) << c.what;
    EXPECT_TRUE(assembler.failed()) << c.what;
    std::string record;
    EXPECT_FALSE(assembler.Next(&record)) << c.what;
    EXPECT_FALSE(assembler.Feed(FrameRecord("ok"))) << c.what;
  }
}

TEST(Record, PartialRecordIsHeldNotGiven) {
  RecordAssembler assembler;
  const std::string stream = FrameRecord("hello world", 4);
  // Fragments of 4, 4 and 3 bytes with three headers make 23 bytes. With 22 fed, the first two are
  // joined and the third waits for its last byte.
  ASSERT_TRUE(assembler.Feed(std::string_view(stream).substr(0, stream.size() - 1)));
  std::string record;
  EXPECT_FALSE(assembler.Next(&record));
  EXPECT_FALSE(assembler.idle());
  ASSERT_TRUE(assembler.Feed(std::string_view(stream).substr(stream.size() - 1)));
  ASSERT_TRUE(assembler.Next(&record));
  EXPECT_EQ(record, "hello world");
}

}  // namespace
}  // namespace vxi11

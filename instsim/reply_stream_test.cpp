/*
 * Feeds hand-made streams to the two splitters and checks the messages that come out. The cases
 * concentrate on what depends on state kept between Feed calls: split headers and terminations,
 * oversized messages and an unfinished end.
 */
#include "instsim/reply_stream.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

// Collects the replies of all pieces in one vector. The piece size must be above zero, or the loop
// would not advance; substr shortens the last piece.
std::vector<SplitReply> FeedInPieces(ReplySplitter& splitter, const std::string& stream,
                                     size_t piece) {
  std::vector<SplitReply> replies;
  for (size_t i = 0; i < stream.size(); i += piece) {
    splitter.Feed(std::string_view(stream).substr(i, piece), replies);
  }
  return replies;
}

TEST(ReplySplitter, TextAndBlocksWhateverTheirBytesAndPieces) {
  // A block may hold the termination byte; its length decides where it ends.
  const std::string block = std::string("#15a\nb\n#");
  const std::string stream = "KSINST,SA300\n" + block + "\n" + "#10\n" + "-40\n" + "#0abc\n";
  // Size 1 separates '#' from its digits and every payload byte from the next, while stream.size()
  // delivers everything in one call. The result must not depend on the cut.
  for (size_t piece : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, stream.size()}) {
    ReplySplitter splitter("\n", 1000);
    const std::vector<SplitReply> replies = FeedInPieces(splitter, stream, piece);
    ASSERT_EQ(replies.size(), 5u) << "piece " << piece;
    EXPECT_EQ(replies[0].bytes, "KSINST,SA300");
    EXPECT_FALSE(replies[0].binary);
    EXPECT_EQ(replies[1].bytes, block);
    EXPECT_TRUE(replies[1].binary);
    EXPECT_EQ(replies[2].bytes, "#10");
    EXPECT_TRUE(replies[2].binary);
    EXPECT_EQ(replies[3].bytes, "-40");
    EXPECT_EQ(replies[4].bytes, "#0abc");  // indefinite length: a line
    EXPECT_FALSE(replies[4].binary);
  }
}

TEST(ReplySplitter, BlockWithoutTerminationAndTwoByteTermination) {
  ReplySplitter bare("\n", 1000);
  std::vector<SplitReply> replies;
  // The byte after "ab" is '#', not the termination, so it already starts the second block.
  bare.Feed("#12ab#12cd", replies);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[1].bytes, "#12cd");

  ReplySplitter crlf("\r\n", 1000);
  replies.clear();
  crlf.Feed("1.5\r", replies);
  EXPECT_TRUE(replies.empty());
  // The newline completes the termination held back from the previous piece. The block's payload
  // is itself "\r\n", so only the second "\r\n" is its termination.
  crlf.Feed("\n#12\r\n\r\nok\r\n", replies);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].bytes, "1.5");
  EXPECT_EQ(replies[1].bytes, "#12\r\n");
  EXPECT_EQ(replies[2].bytes, "ok");
}

TEST(ReplySplitter, OversizedRepliesAreSkippedAndTheNextIsFound) {
  ReplySplitter splitter("\n", 16);
  std::vector<SplitReply> replies;
  // The header announces 40 bytes, over the limit of 16 with its own four. Twenty arrive here and
  // twenty with the next piece, whose newline then ends the block. The 30 'z' are too long as
  // text, and "zz" still belongs to them.
  splitter.Feed("#240" + std::string(20, 'x'), replies);
  splitter.Feed(std::string(20, 'y') + "\n" + std::string(30, 'z'), replies);
  splitter.Feed("zz\nnext\n", replies);
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_TRUE(replies[0].too_large);
  EXPECT_TRUE(replies[1].too_large);
  EXPECT_EQ(replies[2].bytes, "next");
}

TEST(ReplySplitter, FinishGivesThePartialRest) {
  ReplySplitter splitter("\n", 100);
  std::vector<SplitReply> replies;
  splitter.Feed("half a re", replies);
  splitter.Finish(replies);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes, "half a re");
}

TEST(LineSplitter, LinesAcrossPiecesAndTooLongLines) {
  LineSplitter splitter("\n", 8);
  std::vector<std::string> lines;
  splitter.Feed("*IDN?\nFRE", lines);
  // Twenty bytes without a newline exceed the limit of 8 plus the termination, so the line is
  // dropped, including the "xx" that arrives later.
  splitter.Feed("Q 5\n" + std::string(20, 'x'), lines);
  splitter.Feed("xx\nOK?\n", lines);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "*IDN?");
  EXPECT_EQ(lines[1], "FREQ 5");
  EXPECT_EQ(lines[2], "OK?");
}

}  // namespace
}  // namespace instsim

/*
 * Checks the escaping of quoted text against a table, and the size bound of ReadFileText on a file
 * written for the test.
 */
#include "yamlfile/problems.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "yamlfile/file_text.h"

namespace yamlfile {
namespace {

TEST(Problems, QuotedTextStaysOneLineAndOneDetail) {
  struct Case {
    std::string text;
    Shown how;
    std::string shown;
  };
  const Case cases[] = {
      {"plain words", Shown::kOneLine, "plain words"},
      {"a\nb\tc\x7f", Shown::kOneLine, "a\\x0ab\\x09c\\x7f"},
      {"a****b", Shown::kOneLine, "a****b"},
      {"a****b", Shown::kOneDetail, "a***\\x2ab"},
      // Only the fourth star is escaped; the next three may follow it.
      {"********", Shown::kOneDetail, "***\\x2a***\\x2a"},
      {"***", Shown::kOneDetail, "***"},
      {"\xc3\xa9", Shown::kOneDetail, "\xc3\xa9"},  // bytes above 0x7f pass
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Printable(c.text, c.how), c.shown) << c.text;
  }
  // Only the reason passes through Printable; its quotes stay and the byte 0x01 becomes four
  // characters.
  EXPECT_EQ(Problem("dev.yaml", 7, "key \"\x01\" unknown", Shown::kOneLine),
            "dev.yaml:7: key \"\\x01\" unknown");
}

TEST(Problems, FileTextIsBounded) {
  const std::string path = ::testing::TempDir() + "yamlfile_text_test.yaml";
  {
    // The inner scope closes the stream, so the bytes are in the file before it is read.
    std::ofstream out(path, std::ios::binary);
    // 20,000 bytes take three reads of the 8,192-byte buffer.
    out << std::string(20000, 'x');
  }
  FileText whole = ReadFileText(path);
  EXPECT_TRUE(whole.opened);
  EXPECT_FALSE(whole.too_large);
  EXPECT_FALSE(whole.read_error);
  EXPECT_EQ(whole.text.size(), 20000u);
  // The bound is inclusive: 20,000 is not more than 20,000, but it is more than 19,999.
  EXPECT_FALSE(ReadFileText(path, 20000).too_large);
  EXPECT_TRUE(ReadFileText(path, 19999).too_large);
  std::remove(path.c_str());
  EXPECT_FALSE(ReadFileText(path).opened);
}

}  // namespace
}  // namespace yamlfile

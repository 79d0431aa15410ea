/*
 * Checks how KsInstParser takes an instrument string apart and what it leaves behind after a null
 * string. A table pairs each input with the full set of fields it must produce, and every row is
 * parsed twice, by a reused parser and by a fresh one. The other tests cover the error text: its
 * wording, who owns it, and that a later good parse empties it.
 */
#include "KsInstParser.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// A plain copy of the parsed fields, in the order the table rows list them. The error text is left
// out and has to be checked separately.
struct Fields {
  std::string resource;
  std::string host;
  int port;
  std::string interfaceName;
  int boardNum;
  std::string address;
  std::string remainder;
};

// Copies the text, so the result no longer depends on the parser's own storage.
std::string Text(StringList& s) { return s.consolidate(); }

Fields FieldsOf(KsInstParser& p) {
  return {Text(p.m_resource), Text(p.m_host),    p.m_port,           Text(p.m_interfaceName),
          p.m_boardNum,       Text(p.m_address), Text(p.m_remainder)};
}

// Compares field by field so that a failure names the field that differs.
void ExpectFields(KsInstParser& p, const Fields& want) {
  const Fields got = FieldsOf(p);
  EXPECT_EQ(got.resource, want.resource);
  EXPECT_EQ(got.host, want.host);
  EXPECT_EQ(got.port, want.port);
  EXPECT_EQ(got.interfaceName, want.interfaceName);
  EXPECT_EQ(got.boardNum, want.boardNum);
  EXPECT_EQ(got.address, want.address);
  EXPECT_EQ(got.remainder, want.remainder);
}

struct ParseCase {
  const char* input;
  Fields want;
};

TEST(KsInstParserTest, SplitsStringsIntoFields) {
  // Two rows traced: in "GPIB0:::20::INSTR" the first two colons form the separator and the third
  // ends an empty address, so the remainder is "20::INSTR" without its colons. In "ab[c[d" no
  // group is closed and no colon is found, so the whole text is the first part and its last
  // character gives board number 100 - 48 = 52.
  const ParseCase cases[] = {
      // Groups.
      {"[GPIB0::20::INSTR][localhost][4790]",
       {"GPIB0::20::INSTR", "localhost", 4790, "GPIB", 0, "20", "INSTR"}},
      {"[GPIB0:20:INSTR][localhost][4790]",
       {"GPIB0:20:INSTR", "localhost", 4790, "GPIB", 0, "20", "INSTR"}},
      {"GPIB0::20::INSTR", {"GPIB0::20::INSTR", "", 0, "GPIB", 0, "20", "INSTR"}},
      {"ab[c[d", {"abcd", "", 0, "abc", 'd' - '0', "", ""}},
      {"[r][hostname", {"r", "hostname", 0, "", 'r' - '0', "", ""}},
      {"[r]ho[st]99]", {"r", "host", 99, "", 'r' - '0', "", ""}},
      {"[r][h][12", {"r", "h", 0, "", 'r' - '0', "", ""}},
      {"[r][h][12ab]", {"r", "h", 12, "", 'r' - '0', "", ""}},
      {"[r][h][ab12]", {"r", "h", 0, "", 'r' - '0', "", ""}},
      {"[r][h][ -7]", {"r", "h", -7, "", 'r' - '0', "", ""}},
      {"[r][h][4790]5]ignored", {"r", "h", 4790, "", 'r' - '0', "", ""}},
      {"[r][h][]", {"r", "h", 0, "", 'r' - '0', "", ""}},
      // Resource split.
      {"[GPIB0::20]", {"GPIB0::20", "", 0, "GPIB", 0, "20", "20"}},
      {"[GPIB0::20::A::B:C]", {"GPIB0::20::A::B:C", "", 0, "GPIB", 0, "20", "ABC"}},
      {"[GPIB0:::20::INSTR]", {"GPIB0:::20::INSTR", "", 0, "GPIB", 0, "", "20INSTR"}},
      {"[GPIB0::20:]", {"GPIB0::20:", "", 0, "GPIB", 0, "20", ""}},
      {"[GPIB0:]", {"GPIB0:", "", 0, "GPIB", 0, "", ""}},
      {"[GPIB0::]", {"GPIB0::", "", 0, "GPIB", 0, "", ""}},
      {"[GPIB0]", {"GPIB0", "", 0, "GPIB", 0, "", ""}},
      // Board number: the last character of the first part only.
      {"[GPIB12::5]", {"GPIB12::5", "", 0, "GPIB1", 2, "5", "5"}},
      {"[GPIBA::5]", {"GPIBA::5", "", 0, "GPIB", 'A' - 48, "5", "5"}},
      {"[7::5]", {"7::5", "", 0, "", 7, "5", "5"}},
      {"[GPIB\xC3::1]", {"GPIB\xC3::1", "", 0, "GPIB", -61 - 48, "1", "1"}},
      // Empty first part: empty interface name, board number 0.
      {"", {"", "", 0, "", 0, "", ""}},
      {"[]", {"", "", 0, "", 0, "", ""}},
      {"]host]80]", {"", "host", 80, "", 0, "", ""}},
      {"[:20::INSTR]", {":20::INSTR", "", 0, "", 0, "20", "INSTR"}},
      {"[::]", {"::", "", 0, "", 0, "", ""}},
  };
  KsInstParser parser;  // reused: every parse starts from a reset
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parser.set(c.input), nullptr);
    ExpectFields(parser, c.want);
    EXPECT_STREQ(parser.m_errorText.consolidate(), "");

    // Covers the constructor as well, and shows that the reused parser's answer owes nothing to
    // the row before.
    KsInstParser fresh(c.input);
    ExpectFields(fresh, c.want);
  }
}

TEST(KsInstParserTest, NullStringReturnsItsErrorTextAndResetsEveryField) {
  // Starts from filled fields, so that a reset that skipped one of them would show.
  KsInstParser parser("[GPIB0::20::INSTR][localhost][4790]");
  const char* result = parser.set(nullptr);
  ASSERT_NE(result, nullptr);
  EXPECT_STREQ(result, "The instrument string is NULL");
  // EXPECT_EQ on two char pointers compares addresses, not text, which is what proves ownership.
  EXPECT_EQ(result, parser.m_errorText.consolidate());  // owned by the parser
  ExpectFields(parser, {"", "", 0, "", 0, "", ""});
}

TEST(KsInstParserTest, SuccessfulParseAfterNullEmptiesTheErrorText) {
  KsInstParser parser;
  ASSERT_NE(parser.set(nullptr), nullptr);
  EXPECT_EQ(parser.set("[7::5]"), nullptr);
  EXPECT_STREQ(parser.m_errorText.consolidate(), "");
  ExpectFields(parser, {"7::5", "", 0, "", 7, "5", "5"});
}

// The default constructor parses a null string, so the error text is set before any call to set().
TEST(KsInstParserTest, DefaultConstructedIsAsAfterNull) {
  KsInstParser parser;
  ExpectFields(parser, {"", "", 0, "", 0, "", ""});
  EXPECT_STREQ(parser.m_errorText.consolidate(), "The instrument string is NULL");

  KsInstParser fromNull(nullptr);
  ExpectFields(fromNull, {"", "", 0, "", 0, "", ""});
  EXPECT_STREQ(fromNull.m_errorText.consolidate(), "The instrument string is NULL");
}

}  // namespace

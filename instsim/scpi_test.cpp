/*
 * Checks the SCPI text rules mostly through tables of inputs and expected results, with the
 * failing input printed beside each mismatch. The tests follow a command's way in, from pattern
 * matching through unit splitting and path resolution to message ends and blocks, with numbers and
 * truth values between. The last scan test compares a scan resumed over growing input with a
 * single scan of the whole, so the two must change together.
 */
#include "instsim/scpi.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

// The refused rows matter as much as the accepted ones: "FREQU" lies between the two forms, "CENT"
// lacks a required parent, and in "FREQ;VOLT" the ';' is just another character of a mnemonic that
// equals neither form.
TEST(Scpi, HeaderMatchingShortLongCaseAndOptionalNodes) {
  struct Case {
    const char* pattern;
    const char* header;
    bool match;
  };
  const Case cases[] = {
      {"FREQuency", "FREQ", true},
      {"FREQuency", "frequency", true},
      {"FREQuency", "FrEq", true},
      {"FREQuency", "FREQU", false},  // neither form
      {"FREQuency", "FRE", false},
      {"FREQuency", "FREQ?", false},  // a query is not the setter
      {"FREQuency?", "freq?", true},
      {"FREQuency?", "FREQ", false},
      {"FREQuency:CENTer", "FREQ:CENT", true},
      {"FREQuency:CENTer", ":FREQ:CENT", true},  // from the root
      {"FREQuency:CENTer", "FREQ:CENTER", true},
      {"FREQuency:CENTer", "FREQ", false},
      {"FREQuency:CENTer", "CENT", false},
      {"[SENSe:]FREQuency:CENTer", "FREQ:CENT", true},
      {"[SENSe:]FREQuency:CENTer", "SENS:FREQ:CENT", true},
      {"[SENSe:]FREQuency:CENTer", "SENSE:FREQ:CENT", true},
      {"[SENSe:]FREQuency:CENTer", "SENS:CENT", false},
      {"SYSTem:ERRor[:NEXT]?", "SYST:ERR?", true},
      {"SYSTem:ERRor[:NEXT]?", "syst:err:next?", true},
      {"SYSTem:ERRor[:NEXT]?", "SYST:ERR:COUN?", false},
      {"OUTPut[:STATe]", "OUTP", true},
      {"OUTPut[:STATe]", "OUTP:STAT", true},
      {"*IDN?", "*idn?", true},
      {"*IDN?", "*IDN", false},
      {"TRACe[:DATA]?", "TRAC:RAMP?", false},
      {"FREQ", "FREQ;VOLT", false},  // joined commands are not taken
      {"FREQ", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchHeader(CompileHeader(c.pattern), c.header), c.match)
        << c.pattern << " vs " << c.header;
  }
  // A pattern without '?' must accept both spellings here, though MatchHeader refuses the first.
  EXPECT_TRUE(MatchHeaderIgnoringQuery(CompileHeader("FREQuency"), "FREQ?"));
  EXPECT_TRUE(MatchHeaderIgnoringQuery(CompileHeader("FREQuency"), "FREQ"));
}

TEST(Scpi, MalformedPatternsAreRefused) {
  // In order: nothing at all, a capital after a lower-case letter, an unclosed bracket, a trailing
  // ':', no required mnemonic, a '?' before the end, and a blank within a mnemonic.
  for (const char* bad : {"", "FrEQ", "FREQ:[", "FREQ:", "[OPT]", "A:B?C", "FR EQ"}) {
    EXPECT_THROW(CompileHeader(bad), std::string) << bad;
  }
}

TEST(Scpi, SplitAndNormalize) {
  // The trailing '\r' counts as a blank, so a line ending left on the command does not reach the
  // argument.
  CommandLine c = SplitCommand("  FREQ:CENT   2e6  \r");
  EXPECT_EQ(c.header, "FREQ:CENT");
  EXPECT_EQ(c.argument, "2e6");
  EXPECT_FALSE(c.query);
  EXPECT_TRUE(SplitCommand("*IDN?").query);
  // The tab and space after the comma become one space, while the trailing one disappears.
  EXPECT_EQ(NormalizeCommand(" CAL:DATA  1,\t 2 "), "CAL:DATA 1, 2");
  EXPECT_EQ(NormalizeCommand("*IDN?"), "*IDN?");
}

TEST(Scpi, NumbersInAndOut) {
  struct In {
    const char* text;
    std::optional<double> value;
  };
  // "0x10", "inf" and "nan" fail on their characters, whereas "1e999" passes that check and is
  // refused for its range. An empty value means nullopt.
  const In inputs[] = {{"1000", 1000},   {"+2", 2},   {"-3.5e-6", -3.5e-6}, {" 1e6 ", 1e6},
                       {"0.125", 0.125}, {"", {}},    {"abc", {}},          {"1e6Hz", {}},
                       {"0x10", {}},     {"inf", {}}, {"nan", {}},          {"1e999", {}}};
  for (const In& in : inputs) EXPECT_EQ(ParseNumber(in.text), in.value) << in.text;

  struct Out {
    double value;
    const char* text;
  };
  // Covers both sides of the exponent rule: 1e6 and 2e9 need one digit to read back but are
  // written out, while 1e20 lies beyond the 17-digit limit and keeps its exponent. Negative zero
  // must lose its sign.
  const Out outputs[] = {{1000, "1000"},        {0.125, "0.125"},
                         {-3.5e-6, "-3.5e-06"}, {0, "0"},
                         {-0.0, "0"},           {1e6, "1000000"},
                         {2e9, "2000000000"},   {-40, "-40"},
                         {0.1, "0.1"},          {1.0 / 3, "0.3333333333333333"},
                         {1e20, "1e+20"},       {1234.5, "1234.5"}};
  for (const Out& out : outputs) EXPECT_EQ(FormatNumber(out.value), out.text) << out.text;
  // Exact equality is intended: the text must give back the same double, not a close one.
  for (double v : {1.0 / 3, 2.0 / 7, 1e-300, 123456789.123, -9.87654321e12}) {
    EXPECT_EQ(*ParseNumber(FormatNumber(v)), v);
  }
}

TEST(Scpi, TruthValues) {
  EXPECT_EQ(ParseBool("on"), true);
  EXPECT_EQ(ParseBool("OFF"), false);
  EXPECT_EQ(ParseBool("1"), true);
  EXPECT_EQ(ParseBool("0"), false);
  // Numbers other than 0 and 1 are not truth values, even though they parse as numbers.
  EXPECT_EQ(ParseBool("2"), std::nullopt);
  EXPECT_EQ(ParseBool("yes"), std::nullopt);
}

TEST(Scpi, ReplyFormats) {
  EXPECT_EQ(FormatNumberWith("%.3f", 1.23456), "1.235");
  EXPECT_EQ(FormatNumberWith("%+.2e", 1500), "+1.50e+03");
  // An integer conversion rounds rather than truncates, so 41.6 gives 42, not 41.
  EXPECT_EQ(FormatNumberWith("%d", 41.6), "42");
  EXPECT_EQ(FormatNumberWith("%05d", 7), "00007");
  // The escaped "%%" must be passed over when the conversion letter is looked for.
  EXPECT_EQ(FormatNumberWith("100%% %g", 3), "100% 3");
  // Covers conversions that take no number, two conversions, none, a length modifier
  // (FormatNumberWith inserts its own), and a width that puts the letter nine characters after the
  // '%', one over the limit.
  for (const char* bad : {"%s", "%d %d", "none", "%n", "%ld", "%99999999f"}) {
    EXPECT_THROW(CheckNumberFormat(bad), std::string) << bad;
  }
  EXPECT_NO_THROW(CheckNumberFormat("%.6g V"));
}

TEST(Scpi, NumericSuffixesSelectTheirInstanceAndAMissingOneMeansOne) {
  struct Case {
    const char* pattern;
    const char* header;
    bool match;
  };
  // "CHAN02" shows that leading zeros are allowed in a received suffix. The "L2cap" rows show why
  // each split is tried: "L2" is the short form of instance 1, not instance 2 of "L", and "L22"
  // would be instance 2.
  const Case cases[] = {
      {"CHANnel1:SCALe", "CHAN1:SCAL", true},
      {"CHANnel1:SCALe", "CHAN:SCAL", true},  // no suffix: instance 1
      {"CHANnel1:SCALe", "channel1:scale", true},
      {"CHANnel1:SCALe", "CHAN2:SCAL", false},
      {"CHANnel2:SCALe", "CHAN2:SCAL", true},
      {"CHANnel2:SCALe", "CHANNEL2:SCAL", true},
      {"CHANnel2:SCALe", "CHAN:SCAL", false},
      {"CHANnel2:SCALe", "CHAN02:SCAL", true},
      {"CHANnel:SCALe", "CHAN1:SCAL", true},  // a pattern without one is instance 1
      {"CHANnel:SCALe", "CHAN3:SCAL", false},
      {"CHANnel1:SCALe", "CHAN0:SCAL", false},
      {"CHANnel1:SCALe", "CHAN1:SCAL1", true},
      {"CHANnel1:SCALe", "CHAN1:SCAL2", false},
      {"CHANnel12:SCALe", "CHAN12:SCAL", true},
      {"CHANnel12:SCALe", "CHAN1:SCAL", false},
      {"[SOURce1:]VOLTage", "SOUR1:VOLT", true},
      {"[SOURce1:]VOLTage", "VOLT", true},
      {"[SOURce2:]VOLTage", "SOUR2:VOLT", true},
      {"[SOURce2:]VOLTage", "SOUR:VOLT", false},
      {"FREQuency", "FREQ1", true},
      {"FREQuency", "FREQ1X", false},
      {"L2cap", "L2", true},  // a short form that ends in a digit of its own
      {"L2cap", "l2cap1", true},
      {"L2cap", "L22", false},
      {"L2cap3", "L23", true},
      {"L2cap3", "L2CAP3", true},
      {"L2cap3", "L2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchHeader(CompileHeader(c.pattern), c.header), c.match)
        << c.pattern << " vs " << c.header;
  }
  // Instance 0 is refused when the pattern is compiled, matching the refusal of "CHAN0" on input.
  EXPECT_THROW(CompileHeader("CHANnel0"), std::string);
}

TEST(Scpi, MessagesSplitIntoUnitsOutsideQuotesAndBlocks) {
  // The five payload bytes are 'a', ';', a newline, a space and a quote. Read as text, they would
  // split the unit, be trimmed, or open a string that hides the next ';'.
  const std::string block = std::string("#15a;\n \"");
  struct Case {
    std::string message;
    std::vector<std::pair<std::string, std::string>> units;  // header, argument
  };
  const Case cases[] = {
      {"VOLT 1;CURR 0.5", {{"VOLT", "1"}, {"CURR", "0.5"}}},
      {" VOLT  1 ; :CURR?  ", {{"VOLT", "1"}, {":CURR?", ""}}},
      {"VOLT 1;;CURR 2;", {{"VOLT", "1"}, {"CURR", "2"}}},
      {"DISP:TEXT \"a;b\";*OPC?", {{"DISP:TEXT", "\"a;b\""}, {"*OPC?", ""}}},
      {"DISP:TEXT 'it''s;x'", {{"DISP:TEXT", "'it''s;x'"}}},
      {"DATA " + block + ";DATA?", {{"DATA", block}, {"DATA?", ""}}},
      {"DATA 1," + block, {{"DATA", "1," + block}}},
      {"DATA " + block + "  ", {{"DATA", block}}},
      {"DATA #0ab;c", {{"DATA", "#0ab"}, {"c", ""}}},    // indefinite: not taken as a block
      {"DATA #19ab;c", {{"DATA", "#19ab"}, {"c", ""}}},  // shorter than it says: text
      {"SERIAL#12;X", {{"SERIAL#12", ""}, {"X", ""}}},   // '#' in a header is text
      {"", {}},
      {" ; ", {}},
  };
  for (const Case& c : cases) {
    std::vector<CommandLine> units = SplitMessage(c.message);
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same count.
    ASSERT_EQ(units.size(), c.units.size()) << c.message;
    for (size_t i = 0; i < units.size(); ++i) {
      EXPECT_EQ(units[i].header, c.units[i].first) << c.message;
      EXPECT_EQ(units[i].argument, c.units[i].second) << c.message;
    }
  }
}

TEST(Scpi, PathOfCompoundMessages) {
  struct Case {
    std::vector<const char*> headers;
    std::vector<const char*> resolved;
  };
  // The "*OPC?" row shows a common command between two relative headers leaving the path alone. In
  // the last row the rooted header replaces "MEAS:VOLT:" with "MEAS:", so "AC?" lands one level
  // higher.
  const Case cases[] = {
      {{"VOLT", "CURR"}, {"VOLT", "CURR"}},
      {{"SOUR:VOLT", "CURR"}, {"SOUR:VOLT", "SOUR:CURR"}},
      {{"SOUR:VOLT", ":OUTP"}, {"SOUR:VOLT", "OUTP"}},
      {{"SOUR:VOLT", "*OPC?", "CURR?"}, {"SOUR:VOLT", "*OPC?", "SOUR:CURR?"}},
      {{"MEAS:VOLT:DC?", "AC?"}, {"MEAS:VOLT:DC?", "MEAS:VOLT:AC?"}},
      {{"MEAS:VOLT:DC?", ":MEAS:CURR?", "AC?"}, {"MEAS:VOLT:DC?", "MEAS:CURR?", "MEAS:AC?"}},
  };
  for (const Case& c : cases) {
    // Starts empty for each case and is carried through its headers, as over the units of one
    // message.
    std::string path;
    for (size_t i = 0; i < c.headers.size(); ++i) {
      EXPECT_EQ(ResolvePath(path, c.headers[i]), c.resolved[i]) << c.headers[0];
    }
  }
}

TEST(Scpi, MessageEndsAtTheTerminationOutsideBlocks) {
  const std::string payload = "x\ny\n\n";
  struct Case {
    std::string input;
    std::string termination;
    size_t end;       // npos: incomplete
    size_t wait_for;  // when incomplete
    size_t block_bytes;
  };
  const size_t npos = std::string::npos;
  // In "DATA #3200" the header ends at 10 and promises 200 bytes, so no rescan is useful before
  // 210 have arrived; those bytes already count in block_bytes. In "DATA #1" the length is still
  // unknown, so one more byte is awaited.
  const Case cases[] = {
      {"VOLT 1\nCURR 2\n", "\n", 6, 0, 0},
      {"VOLT 1", "\n", npos, 7, 0},
      {"DATA #15" + payload + "\n", "\n", 13, 0, 5},
      {"DATA #15" + payload, "\n", npos, 14, 5},
      {"DATA #15x\ny", "\n", npos, 13, 5},
      {"DATA #1", "\n", npos, 8, 0},  // the length digits are not there yet
      {"DATA #3200", "\n", npos, 210, 200},
      {"DATA 1,#12\r\n;X?\r\n", "\r\n", 15, 0, 2},
      {"DATA \"#12\"\n", "\n", 10, 0, 0},    // inside a quoted string: text
      {"DATA \"open\nX\n", "\n", 10, 0, 0},  // a quote does not hide the termination
      {"DATA#12\n\n", "\n", 7, 0, 0},        // not after a blank: text
      {"DATA #0abc\n", "\n", 10, 0, 0},
  };
  for (const Case& c : cases) {
    const MessageScan scan = ScanMessage(c.input, c.termination);
    EXPECT_EQ(scan.end, c.end) << c.input;
    // On a complete scan wait_for has no meaning and is not compared.
    if (c.end == npos) {
      EXPECT_EQ(scan.wait_for, c.wait_for) << c.input;
    }
    EXPECT_EQ(scan.block_bytes, c.block_bytes) << c.input;
  }
  // The offset counts from the start of the input, not from `from`: the second '\n' is at 3.
  EXPECT_EQ(ScanMessage("A\nB\n", "\n", 2).end, 3u);  // from the second message
}

TEST(Scpi, AScanResumedAsInputArrivesFindsWhatOneScanFinds) {
  // Holds the termination, a quote and what looks like a block header, each of which would mislead
  // a scan that looked inside the block.
  const std::string payload = "a\r\n\"#15b;\r\n";
  // The second input loses its quote state if a resume forgets it, and "#11x" would then count one
  // block byte. The third has two blocks, of 3 and 2 bytes, so a resume between them must carry
  // the first 3 to reach 5.
  const std::string inputs[] = {
      "DATA #214" + payload + "\r\nNEXT\r\n",
      "TEXT \"quoted #11x\" more\r\n",
      "DATA 1,#13\r\n\r,#12ab\r\n",
      "PLAIN LINE WITH NO BLOCK\r\n",
  };
  for (const std::string& input : inputs) {
    const MessageScan whole = ScanMessage(input, "\r\n");
    for (size_t step : {1u, 2u, 3u, 7u}) {
      MessageScan scan;
      bool resuming = false;
      for (size_t have = 1; have <= input.size(); have += step) {
        const std::string_view part(input.data(), std::min(have, input.size()));
        // Waits as a caller may, which also checks that wait_for is never too large: skipping past
        // the real end would give a different result.
        if (resuming && part.size() < scan.wait_for) continue;
        // `scan` may be both source and target, because the earlier state is read before the
        // result is assigned.
        scan = ScanMessage(part, "\r\n", 0, resuming ? &scan : nullptr);
        resuming = scan.end == std::string::npos;
        if (!resuming) break;
      }
      // Steps larger than one can pass the input's size without a scan of all of it, so the rest
      // is scanned here.
      if (resuming) scan = ScanMessage(input, "\r\n", 0, &scan);
      EXPECT_EQ(scan.end, whole.end) << input << " in steps of " << step;
      EXPECT_EQ(scan.block_bytes, whole.block_bytes) << input << " in steps of " << step;
    }
  }
}

TEST(Scpi, BlockPayloadIsExactlyOneBlock) {
  EXPECT_EQ(BlockPayload("#13a\nb").value_or("-"), "a\nb");
  // A block of length zero has a payload, an empty one; the "-" fallback tells it apart from
  // nullopt.
  EXPECT_EQ(BlockPayload("#10").value_or("-"), "");
  // "#13ab" is one byte short and "#13abcd" one too long; "#0abc" gives no length, and "#x3abc"
  // has no digit after the '#'.
  for (const char* bad : {"", "abc", "#13ab", "#13abcd", "#0abc", "#x3abc"}) {
    EXPECT_FALSE(BlockPayload(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace instsim

#include "instsim/scpi.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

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
  EXPECT_TRUE(MatchHeaderIgnoringQuery(CompileHeader("FREQuency"), "FREQ?"));
  EXPECT_TRUE(MatchHeaderIgnoringQuery(CompileHeader("FREQuency"), "FREQ"));
}

TEST(Scpi, MalformedPatternsAreRefused) {
  for (const char* bad : {"", "FrEQ", "FREQ:[", "FREQ:", "[OPT]", "A:B?C", "FR EQ"}) {
    EXPECT_THROW(CompileHeader(bad), std::string) << bad;
  }
}

TEST(Scpi, SplitAndNormalize) {
  CommandLine c = SplitCommand("  FREQ:CENT   2e6  \r");
  EXPECT_EQ(c.header, "FREQ:CENT");
  EXPECT_EQ(c.argument, "2e6");
  EXPECT_FALSE(c.query);
  EXPECT_TRUE(SplitCommand("*IDN?").query);
  EXPECT_EQ(NormalizeCommand(" CAL:DATA  1,\t 2 "), "CAL:DATA 1, 2");
  EXPECT_EQ(NormalizeCommand("*IDN?"), "*IDN?");
}

TEST(Scpi, NumbersInAndOut) {
  struct In {
    const char* text;
    std::optional<double> value;
  };
  const In inputs[] = {{"1000", 1000},   {"+2", 2},   {"-3.5e-6", -3.5e-6}, {" 1e6 ", 1e6},
                       {"0.125", 0.125}, {"", {}},    {"abc", {}},          {"1e6Hz", {}},
                       {"0x10", {}},     {"inf", {}}, {"nan", {}},          {"1e999", {}}};
  for (const In& in : inputs) EXPECT_EQ(ParseNumber(in.text), in.value) << in.text;

  struct Out {
    double value;
    const char* text;
  };
  const Out outputs[] = {{1000, "1000"},        {0.125, "0.125"},
                         {-3.5e-6, "-3.5e-06"}, {0, "0"},
                         {-0.0, "0"},           {1e6, "1000000"},
                         {2e9, "2000000000"},   {-40, "-40"},
                         {0.1, "0.1"},          {1.0 / 3, "0.3333333333333333"},
                         {1e20, "1e+20"},       {1234.5, "1234.5"}};
  for (const Out& out : outputs) EXPECT_EQ(FormatNumber(out.value), out.text) << out.text;
  for (double v : {1.0 / 3, 2.0 / 7, 1e-300, 123456789.123, -9.87654321e12}) {
    EXPECT_EQ(*ParseNumber(FormatNumber(v)), v);
  }
}

TEST(Scpi, TruthValues) {
  EXPECT_EQ(ParseBool("on"), true);
  EXPECT_EQ(ParseBool("OFF"), false);
  EXPECT_EQ(ParseBool("1"), true);
  EXPECT_EQ(ParseBool("0"), false);
  EXPECT_EQ(ParseBool("2"), std::nullopt);
  EXPECT_EQ(ParseBool("yes"), std::nullopt);
}

TEST(Scpi, ReplyFormats) {
  EXPECT_EQ(FormatNumberWith("%.3f", 1.23456), "1.235");
  EXPECT_EQ(FormatNumberWith("%+.2e", 1500), "+1.50e+03");
  EXPECT_EQ(FormatNumberWith("%d", 41.6), "42");
  EXPECT_EQ(FormatNumberWith("%05d", 7), "00007");
  EXPECT_EQ(FormatNumberWith("100%% %g", 3), "100% 3");
  for (const char* bad : {"%s", "%d %d", "none", "%n", "%ld", "%99999999f"}) {
    EXPECT_THROW(CheckNumberFormat(bad), std::string) << bad;
  }
  EXPECT_NO_THROW(CheckNumberFormat("%.6g V"));
}

}  // namespace
}  // namespace instsim

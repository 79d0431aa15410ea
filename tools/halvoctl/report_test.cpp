/*
 * Checks the report helpers by their exact output: which values stay bare in JSON, where an error
 * text is split, and what a failure writes to each stream. String streams take the place of stdout
 * and stderr.
 */
#include "tools/halvoctl/report.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tools/halvoctl/exit_codes.h"

namespace halvoctl {
namespace {

TEST(Report, JsonValuesKeepTheirType) {
  struct Case {
    const char* type;
    const char* text;
    const char* json;
  };
  // "1." and "01" look like numbers but break JSON's grammar, so they must come out quoted. The
  // last row sends a quote, a line feed, a backslash, a tab and control 1 through JsonQuote in one
  // text.
  const Case cases[] = {
      {"Double", "10", "10"},
      {"Double", "-2.5e-3", "-2.5e-3"},
      {"Double", "inf", "\"inf\""},  // not a JSON number
      {"Double", "nan", "\"nan\""},
      {"Double", "1.", "\"1.\""},
      {"Double", "01", "\"01\""},
      {"Int32[]", "7", "7"},
      {"Byte", "255", "255"},
      {"Bool", "True", "true"},
      {"Bool", "False", "false"},
      {"Bool", "maybe", "\"maybe\""},
      {"Complex", "1+2i", "\"1+2i\""},
      {"String", "42", "\"42\""},
      {"String", "say \"hi\"\n\\\t\x01", "\"say \\\"hi\\\"\\n\\\\\\t\\u0001\""},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonValue(c.type, c.text), c.json) << c.type << c.text;
}

TEST(Report, ErrorLinesSplitAtTheServersAndTheLibrarysSeparators) {
  EXPECT_EQ(ErrorLines("one"), std::vector<std::string>{"one"});
  // A separator at the very end still opens a line, so the last one is empty.
  EXPECT_EQ(ErrorLines("a****b****"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(ErrorLines("CM Error: a\nb"), (std::vector<std::string>{"CM Error: a", "b"}));
}

TEST(Report, FailureGoesToStderrAndIntoTheJsonObject) {
  std::ostringstream out, err;
  CommandLine json;
  json.json = true;
  json.command = Command::kCall;
  EXPECT_EQ(ReportFailure(json, out, err, kExitFailed, "first****second"), kExitFailed);
  EXPECT_EQ(err.str(), "halvoctl: first\n  second\n");
  EXPECT_EQ(out.str(),
            "{\"ok\":false,\"command\":\"call\",\"exit\":1,\"error\":[\"first\",\"second\"]}\n");

  // Without the json flag the object stream must stay empty, while the exit code is still handed
  // back.
  std::ostringstream out2, err2;
  EXPECT_EQ(ReportFailure(CommandLine(), out2, err2, kExitUnreachable, "x"), kExitUnreachable);
  EXPECT_EQ(out2.str(), "");
}

}  // namespace
}  // namespace halvoctl

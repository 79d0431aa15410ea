/*
 * Hands lists of words to ParseCommandLine and compares the fields of the CommandLine that comes
 * back, so no server, file or child process is involved. The words are those after the program
 * name. A refused line is reported by throwing a std::string, and the tests hold that text to
 * exact wording. Each parse returns a new value and the tests share no state, so they can run in
 * any order. The usage text is checked separately, by searching it for the words a reader needs.
 */
#include "tools/halvoctl/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvoctl {
namespace {

using Words = std::vector<std::string>;

// Options such as --host and --json belong to no single command, so they are accepted on either
// side of the command word.
TEST(CommandLine, GlobalOptionsBeforeAndAfterTheCommand) {
  CommandLine cl = ParseCommandLine({"--host", "10.0.0.5", "ping", "--port", "5000", "--json"});
  EXPECT_EQ(cl.command, Command::kPing);
  EXPECT_EQ(cl.host, "10.0.0.5");
  EXPECT_EQ(cl.port, 5000);
  EXPECT_TRUE(cl.json);
  // No --count was given, so ping keeps its default of 3.
  EXPECT_EQ(cl.count, 3);

  // The new result replaces the whole of cl, so the host, port and json checked next are defaults,
  // not leftovers from the first parse.
  cl = ParseCommandLine({"types"});
  EXPECT_EQ(cl.host, "localhost");
  EXPECT_EQ(cl.port, 4790);
  EXPECT_FALSE(cl.json);
}

TEST(CommandLine, OperandsOfEachCommand) {
  CommandLine cl = ParseCommandLine({"import", "dsp.dll"});
  EXPECT_EQ(cl.command, Command::kImport);
  EXPECT_EQ(cl.path, "dsp.dll");

  cl = ParseCommandLine({"methods", "dsp.Dsp"});
  EXPECT_EQ(cl.command, Command::kMethods);
  EXPECT_EQ(cl.type, "dsp.Dsp");

  // --allow-system-library consumes the word after it. That leaves cmath.xol as the one operand
  // instead of making libm.so.6 the path.
  cl = ParseCommandLine({"check", "--allow-system-library", "libm.so.6", "cmath.xol"});
  EXPECT_EQ(cl.command, Command::kCheck);
  EXPECT_EQ(cl.path, "cmath.xol");
  EXPECT_EQ(cl.sonames, Words{"libm.so.6"});

  cl = ParseCommandLine({"ping", "--count", "10"});
  EXPECT_EQ(cl.count, 10);
}

TEST(CommandLine, MethodsTakesATypeOrAPathToImport) {
  struct Case {
    Words args;
    std::string path, type;
  };
  // A dot alone does not make an operand a file: dsp.Dsp stays a type while dsp.dll becomes a
  // path. A slash does make one, so sub/meter is a path without any extension.
  const Case cases[] = {
      {{"methods", "dsp.Dsp"}, "", "dsp.Dsp"},  // library.Type, not a file
      {{"methods", "Stats"}, "", "Stats"},
      {{"methods", "dsp.dll"}, "dsp.dll", ""},
      {{"methods", "cmath.xol", "Math"}, "cmath.xol", "Math"},
      {{"methods", "dmm.drv", "Dmm"}, "dmm.drv", "Dmm"},
      {{"methods", "sub/meter", "Meter"}, "sub/meter", "Meter"},  // a driver named by its path
  };
  for (const Case& c : cases) {
    const CommandLine cl = ParseCommandLine(c.args);
    // args[1] is the first operand and serves as the failure label, so each case needs at least
    // two words.
    EXPECT_EQ(cl.path, c.path) << c.args[1];
    EXPECT_EQ(cl.type, c.type) << c.args[1];
  }
  // Dsp has neither a file extension nor a slash, so it is taken as the type and Gain is left
  // over. In the next line a.xol and T fill both places and x is one too many.
  EXPECT_THROW(ParseCommandLine({"methods", "Dsp", "Gain"}), std::string);
  EXPECT_THROW(ParseCommandLine({"methods", "a.xol", "T", "x"}), std::string);
  EXPECT_TRUE(ParseCommandLine({"--version"}).version);
  EXPECT_EQ(ParseCommandLine({"roots"}).command, Command::kRoots);
  EXPECT_THROW(ParseCommandLine({"roots", "x"}), std::string);
}

TEST(CommandLine, CallTakesArgumentTextsAsTheyAre) {
  // Texts that look like options are values once the method is named.
  CommandLine cl = ParseCommandLine(
      {"call", "--construct", "--occurrence", "1", "dsp.dll", "Dsp", "Gain", "-2.5", "--json"});
  EXPECT_EQ(cl.command, Command::kCall);
  EXPECT_TRUE(cl.construct);
  EXPECT_EQ(cl.occurrence, 1);
  // The --json word came after the method name Gain, so it went into that call's arguments and the
  // flag stayed off.
  EXPECT_FALSE(cl.json);
  EXPECT_EQ(cl.path, "dsp.dll");
  EXPECT_EQ(cl.type, "Dsp");
  // ASSERT rather than EXPECT: calls[0] below must not be read when the list is empty.
  ASSERT_EQ(cl.calls.size(), 1u);
  EXPECT_EQ(cl.calls[0].method, "Gain");
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(cl.calls[0].args, (Words{"-2.5", "--json"}));
}

TEST(CommandLine, ThenStartsTheNextMethod) {
  CommandLine cl = ParseCommandLine({"--json", "call", "--construct", "dmm.drv", "Dmm", "Open",
                                     "TCPIP::127.0.0.1::5025::SOCKET", "--then", "Identify",
                                     "--then", "SetRange", "10", ""});
  ASSERT_EQ(cl.calls.size(), 3u);
  EXPECT_EQ(cl.calls[0].method, "Open");
  EXPECT_EQ(cl.calls[0].args, Words{"TCPIP::127.0.0.1::5025::SOCKET"});
  EXPECT_EQ(cl.calls[1].method, "Identify");
  EXPECT_TRUE(cl.calls[1].args.empty());
  EXPECT_EQ(cl.calls[2].method, "SetRange");
  // An empty word is a real argument value and must not be dropped, so SetRange has two arguments
  // here.
  EXPECT_EQ(cl.calls[2].args, (Words{"10", ""}));
  EXPECT_TRUE(cl.json);
}

TEST(CommandLine, DoubleDashEndsTheOptions) {
  // The -- word is consumed and not stored. After it, -odd.dll is an operand although it starts
  // with a dash.
  CommandLine cl = ParseCommandLine({"call", "--", "-odd.dll", "T", "M", "1"});
  EXPECT_EQ(cl.path, "-odd.dll");
  ASSERT_EQ(cl.calls.size(), 1u);
  EXPECT_EQ(cl.calls[0].args, Words{"1"});
}

TEST(CommandLine, HelpWinsOverEverythingElse) {
  EXPECT_TRUE(ParseCommandLine({"--help"}).help);
  // call lacks its path, type and method here, yet the help flag is returned instead of a refusal.
  EXPECT_TRUE(ParseCommandLine({"call", "-h"}).help);
}

TEST(CommandLine, RefusesWithOneLineReason) {
  struct Case {
    Words args;
    std::string reason;
  };
  // An option with no word after it and an option given an empty word are refused differently, as
  // --port and --host show. Numbers must be whole and within range: 0 and 70000 fall outside 1 to
  // 65535, and 47x has text after its digits.
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"--verbose", "ping"}, "unknown option --verbose"},
      {{"ping", "--construct"}, "unknown option --construct for ping"},
      {{"--port"}, "--port wants a value"},
      {{"--port", "0", "ping"}, "--port wants a whole number from 1 to 65535, not \"0\""},
      {{"--port", "70000", "ping"}, "--port wants a whole number from 1 to 65535, not \"70000\""},
      {{"--port", "47x", "ping"}, "--port wants a whole number from 1 to 65535, not \"47x\""},
      {{"--host", "", "ping"}, "--host wants a host name or address"},
      {{"ping", "--count", "0"}, "--count wants a whole number from 1 to 1000, not \"0\""},
      {{"import"}, "import wants a file path"},
      {{"import", "a.dll", "b.dll"}, "unexpected operand \"b.dll\" for import"},
      {{"methods"}, "methods wants a type name, or a file path and a type"},
      {{"types", "extra"}, "unexpected operand \"extra\" for types"},
      {{"check"}, "check wants a file path"},
      {{"check", "--allow-system-library", "", "x.xol"},
       "--allow-system-library wants a library name"},
      {{"call", "dsp.dll", "Dsp"}, "call wants PATH TYPE METHOD [ARG...]"},
      {{"call", "dsp.dll", "Dsp", "Gain", "--then"}, "--then wants a method name"},
      {{"call", "--occurrence", "-1", "a.dll", "T", "M"},
       "--occurrence wants a whole number from 0 to 1000000, not \"-1\""},
  };
  for (const Case& c : cases) {
    // Stays empty when nothing is thrown. No expected reason is empty, so a line that is wrongly
    // accepted fails the comparison.
    std::string reason;
    try {
      ParseCommandLine(c.args);
    } catch (const std::string& why) {
      reason = why;
    }
    EXPECT_EQ(reason, c.reason) << "args: " << testing::PrintToString(c.args);
    EXPECT_EQ(reason.find('\n'), std::string::npos);
  }
}

TEST(CommandLine, UsageNamesEveryCommandAndExitCode) {
  const std::string usage = UsageText();
  // The last entry includes its leading spaces and number, which ties exit code 3 to its meaning
  // in the printed table.
  for (const char* word : {"ping", "import PATH", "types", "methods TYPE", "call", "check",
                           "--json", "--construct", "--then", "  3  no method server answers"}) {
    EXPECT_NE(usage.find(word), std::string::npos) << word;
  }
}

}  // namespace
}  // namespace halvoctl

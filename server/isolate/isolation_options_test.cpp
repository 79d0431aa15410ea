/*
 * Checks how ParseOptions reads the isolation options: the values it stores, the defaults it
 * leaves, the reason it throws for a bad value, and the help text. Each parse starts from its own
 * argument list, so the cases share no state.
 */
#include <gtest/gtest.h>

#include "server/options.h"

namespace halvod {
namespace {

// Answers the thrown reason, or an empty text when parsing succeeds, so a value wrongly accepted
// shows up as a mismatch. Only std::string is caught; another exception type fails the test by
// itself.
std::string Refusal(const std::vector<std::string>& args) {
  try {
    ParseOptions(args);
  } catch (const std::string& why) {
    return why;
  }
  return "";
}

TEST(IsolationOptions, ParseAndKeepTheCommandLine) {
  // This must name an existing directory, since ParseOptions refuses a root that is not one.
  const std::string dir = HALVOD_TEST_CRASHY_DIR;
  Options o = ParseOptions({"--isolate-root", dir, "--isolate-timeout", "5", "--threads", "2"});
  EXPECT_FALSE(o.isolate_all);
  EXPECT_EQ(o.isolated_roots, std::vector<std::string>{dir});
  EXPECT_EQ(o.library_roots, std::vector<std::string>{dir});  // a library root too
  EXPECT_EQ(o.isolate_timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.host_child_fd, -1);
  // A host process re-reads exactly what halvod was given.
  EXPECT_EQ(o.args, (std::vector<std::string>{"--isolate-root", dir, "--isolate-timeout", "5",
                                              "--threads", "2"}));

  o = ParseOptions({"--isolate", "--host-child", "3"});
  EXPECT_TRUE(o.isolate_all);
  EXPECT_EQ(o.host_child_fd, 3);
  EXPECT_EQ(o.isolate_timeout, std::chrono::seconds(30));
  // The 64-bit operand matters: 4 << 30 is 4294967296, which does not fit a 32-bit int.
  EXPECT_EQ(o.isolate_memory, uint64_t{4} << 30);
  EXPECT_EQ(ParseOptions({"--isolate-memory", "64M"}).isolate_memory, uint64_t{64} << 20);
  EXPECT_EQ(ParseOptions({"--isolate-memory", "0"}).isolate_memory, 0u);

  EXPECT_TRUE(ParseOptions({"--threads", "2"}).args.empty());  // kept only when isolating
}

TEST(IsolationOptions, BadValuesAreOneLineReasons) {
  // Descriptors 0 to 2 are the standard streams, hence the lower bound of 3 for --host-child.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--isolate-root", "/no/such/dir"}, "--isolate-root /no/such/dir: not a directory"},
      {{"--isolate-root"}, "--isolate-root needs a value"},
      {{"--isolate-timeout", "0"}, "--isolate-timeout 0: expected a number from 1 to 3600"},
      {{"--isolate-timeout", "2s"}, "--isolate-timeout 2s: expected a number from 1 to 3600"},
      {{"--host-child", "1"}, "--host-child 1: expected a number from 3 to 1024"},
      {{"--isolate-memory", "1M"},
       "--isolate-memory 1M: expected 0 (no bound) or a size of at least 16M"},
      {{"--isolate-memory", "lots"},
       "--isolate-memory lots: expected a size from 0 to 1099511627776"},
  };
  for (const auto& [args, why] : cases) EXPECT_EQ(Refusal(args), why);
}

TEST(IsolationOptions, HelpNamesThem) {
  // The space after "--isolate " keeps the longer option names from satisfying that search.
  for (const char* option :
       {"--isolate ", "--isolate-root DIR", "--isolate-timeout SECS", "--isolate-memory SIZE"}) {
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
  }
}

}  // namespace
}  // namespace halvod

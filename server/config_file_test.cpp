/*
 * Checks the reader on literal text first, then the option parser on real files in a temporary
 * folder. The text tests compare keys, values, line numbers and refusal messages. The fixture's
 * tests write h.yaml, pass its path with --config, and look at the resulting options or the thrown
 * text. Environment lookups are passed in as functions, so each test chooses what a variable
 * holds.
 */
#include "server/config_file.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "server/options.h"
#include "server/testing/temp_dir.h"

namespace halvod {
namespace {

// Gives the thrown message, or "accepted" when nothing is thrown, which matches no expected
// reason. An exception of another type escapes and fails the test.
std::string Refusal(const std::string& text) {
  try {
    ReadConfigText("h.yaml", text);
    return "accepted";
  } catch (const std::string& why) {
    return why;
  }
}

TEST(ConfigFile, SettingsCarryTheirLines) {
  auto s = ReadConfigText("h.yaml",
                          "# comment\nport: 4790\nlibrary-root:\n  - a\n  - b\nisolate: true\n");
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[0].key, "port");
  EXPECT_EQ(s[0].value, "4790");
  EXPECT_EQ(s[0].line, 2);
  EXPECT_EQ(s[1].value, "a");
  EXPECT_EQ(s[1].line, 4);
  EXPECT_TRUE(s[1].from_list);
  EXPECT_EQ(s[2].line, 5);
  EXPECT_EQ(s[3].value, "true");
  EXPECT_TRUE(ReadConfigText("h.yaml", "").empty());
  EXPECT_TRUE(ReadConfigText("h.yaml", "# nothing set\n").empty());
}

TEST(ConfigFile, ProblemsNameFileLineAndReason) {
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {"- a\n- b\n", "h.yaml:1: expected a map of option names to values"},
      {"port:\n", "h.yaml:1: port: needs a value"},
      {"port: 1\nalias:\n  x: y\n", "h.yaml:3: alias: expected a value, not a map"},
      {"port: 1\nalias:\n  - [a]\n", "h.yaml:3: alias: a list item that is not a value"},
      {"? [a, b]\n: 1\n", "h.yaml:1: a key that is not a name"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.text), c.reason) << c.text;
  // The YAML library chooses the position and wording of a syntax error, so only the path at the
  // start and the fixed marker are checked.
  EXPECT_EQ(Refusal("port: 1\nthreads: [\n").rfind("h.yaml:", 0), 0u);
  EXPECT_NE(Refusal("port: 1\nthreads: [\n").find(": not YAML: "), std::string::npos);
}

// A file, the command line over it, and what each part of it means.
class ConfigOptions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(base_ / "libs");
    std::filesystem::create_directories(base_ / "other");
  }
  std::string Write(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream((base_ / "h.yaml").string()) << text;
    return (base_ / "h.yaml").string();
  }
  testing::TempDir dir_{"halvod-config"};
  // Initialised from dir_, which must therefore stay declared above it.
  const std::filesystem::path base_ = dir_.path();
};

GetEnv NoEnv() {
  return [](const char*) -> const char* { return nullptr; };
}

TEST_F(ConfigOptions, TheCommandLineReplacesWhatTheFileSays) {
  const std::string file = Write(
      "port: 5000\nthreads: 2\nlibrary-root: [libs]\nalias: [GPIB0::1::INSTR=127.0.0.1:1]\n"
      "max-frame: 1M\nlog-level: debug\nidle-timeout: 60\n");
  Options f = ParseOptions({"--config", file}, NoEnv());
  EXPECT_EQ(f.server.port, 5000);
  EXPECT_EQ(f.server.threads, 2u);
  // Relative to the file's folder.
  EXPECT_EQ(f.library_roots, std::vector<std::string>{(base_ / "libs").string()});
  EXPECT_EQ(f.instrument_aliases.size(), 1u);
  EXPECT_EQ(f.limits.max_frame_bytes, uint64_t{1} << 20);
  EXPECT_EQ(f.log_level, LogLevel::kDebug);
  EXPECT_EQ(f.server.idle_timeout, std::chrono::seconds(60));

  // The library root given here replaces the file's list instead of adding to it; threads and the
  // alias, not given here, keep the file's values.
  Options o = ParseOptions({"--port", "6000", "--config", file, "--library-root",
                            (base_ / "other").string(), "--log-level=error"},
                           NoEnv());
  EXPECT_EQ(o.server.port, 6000);  // before or after --config: the command line wins
  EXPECT_EQ(o.server.threads, 2u);
  EXPECT_EQ(o.library_roots, std::vector<std::string>{(base_ / "other").string()});
  EXPECT_EQ(o.log_level, LogLevel::kError);
  EXPECT_EQ(o.instrument_aliases.size(), 1u);
}

TEST_F(ConfigOptions, TheTokenComesOnlyFromTheEnvironment) {
  const std::string file = Write("listen: 0.0.0.0\ntoken-env: LAB_TOKEN\nallow-plaintext: true\n");
  auto env = [](const char* name) -> const char* {
    return std::string(name) == "LAB_TOKEN" ? "a-s3cret-of-16-bytes" : nullptr;
  };
  Options o = ParseOptions({"--config", file}, env);
  EXPECT_EQ(o.token, "a-s3cret-of-16-bytes");
  try {
    ParseOptions({"--config", file}, NoEnv());
    FAIL() << "accepted";
  } catch (const std::string& why) {
    EXPECT_EQ(why, file + ":2: token-env LAB_TOKEN: the environment variable is not set or empty");
  }
}

TEST_F(ConfigOptions, KeysOnlyTheCommandLineHas) {
  for (const char* key : {"config", "help", "host-child"}) {
    const std::string file = Write(std::string(key) + ": x\n");
    try {
      ParseOptions({"--config", file}, NoEnv());
      // Unlike FAIL, this does not leave the test, so the remaining keys are still tried.
      ADD_FAILURE() << key << " accepted";
    } catch (const std::string& why) {
      EXPECT_EQ(why, file + ":1: unknown key \"" + key + "\"");
    }
  }
}

}  // namespace
}  // namespace halvod

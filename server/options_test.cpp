#include "server/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "server/tls_context.h"

namespace halvod {
namespace {

// Builds an environment holding one variable; asking for another name gives null, as for an unset
// one. The name is copied but `value` is kept as a bare pointer, so its text must outlive the
// returned function. Env("", nullptr) answers null to every name.
GetEnv Env(const char* name, const char* value) {
  std::string n = name;
  return [n, value](const char* asked) { return n == asked ? value : nullptr; };
}

// Turns a parse into one comparable string: the thrown reason, or "accepted" when nothing is
// thrown. Only std::string is caught, so an exception of another type escapes and fails the test.
std::string Refusal(const std::vector<std::string>& args, const GetEnv& env = Env("", nullptr)) {
  try {
    ParseOptions(args, env);
    return "accepted";
  } catch (const std::string& why) {
    return why;
  }
}

TEST(Options, DefaultsAreLoopbackAndNoToken) {
  Options o = ParseOptions({}, Env("", nullptr));
  EXPECT_EQ(o.server.listen, "127.0.0.1");
  EXPECT_EQ(o.server.port, 4790);
  EXPECT_TRUE(o.library_roots.empty());
  EXPECT_TRUE(o.token.empty());
  EXPECT_EQ(o.limits.max_frame_bytes, uint64_t{64} << 20);
  EXPECT_FALSE(o.help);
}

TEST(Options, ValuesInBothSpellings) {
  Options o = ParseOptions({"--port=0", "--library-root", ".", "--library-root=/", "--threads", "8",
                            "--max-frame", "1M", "--max-array=100K", "--max-name", "256",
                            "--frame-timeout", "5", "--max-connections", "3", "--listen", "::1"},
                           Env("", nullptr));
  EXPECT_EQ(o.server.port, 0);
  // A repeatable option collects its items in the order given, whichever spelling each one used.
  EXPECT_EQ(o.library_roots, (std::vector<std::string>{".", "/"}));
  EXPECT_EQ(o.server.threads, 8u);
  // Suffixes are powers of 1024: 1M is 1 << 20 = 1048576 bytes, and 100K below is 100 << 10 =
  // 102400.
  EXPECT_EQ(o.limits.max_frame_bytes, uint64_t{1} << 20);
  EXPECT_EQ(o.limits.max_array_length, uint64_t{100} << 10);
  EXPECT_EQ(o.limits.max_name_length, 256u);
  EXPECT_EQ(o.server.frame_timeout, std::chrono::seconds(5));
  EXPECT_EQ(o.server.max_connections, 3u);
  EXPECT_EQ(o.server.listen, "::1");
}

TEST(Options, BoundsOnTimeAndResources) {
  Options d = ParseOptions({}, Env("", nullptr));
  EXPECT_EQ(d.server.call_threads, 0u);  // one per core
  EXPECT_EQ(d.server.greeting_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.server.idle_timeout, std::chrono::seconds(0));
  EXPECT_EQ(d.server.max_connections_per_address, 0u);
  EXPECT_EQ(d.server.max_instances, 1024u);
  EXPECT_EQ(d.server.drain_timeout, std::chrono::seconds(5));
  Options o = ParseOptions(
      {"--call-threads", "3", "--greeting-timeout=2", "--idle-timeout", "60",
       "--max-connections-per-address", "8", "--max-instances", "0", "--drain-timeout", "0"},
      Env("", nullptr));
  EXPECT_EQ(o.server.call_threads, 3u);
  EXPECT_EQ(o.server.greeting_timeout, std::chrono::seconds(2));
  EXPECT_EQ(o.server.idle_timeout, std::chrono::seconds(60));
  EXPECT_EQ(o.server.max_connections_per_address, 8u);
  EXPECT_EQ(o.server.max_instances, 0u);
  EXPECT_EQ(o.server.drain_timeout, std::chrono::seconds(0));
  // The default of 0 is reached only by leaving the option out; given explicitly, 0 falls below
  // the minimum of 1 and is refused.
  EXPECT_EQ(Refusal({"--call-threads", "0"}), "--call-threads 0: expected a number from 1 to 1024");
  EXPECT_EQ(Refusal({"--greeting-timeout", "0"}),
            "--greeting-timeout 0: expected a number from 1 to 3600");
  // Every option is in the help text.
  for (const char* option :
       {"--call-threads", "--greeting-timeout", "--idle-timeout", "--max-connections-per-address",
        "--max-instances", "--drain-timeout"}) {
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
  }
}

TEST(Options, BeyondLoopbackOnlyWithAToken) {
  // Neither a token nor TLS is given here, and the refusal is about the token, so that check comes
  // before the TLS one.
  EXPECT_NE(Refusal({"--listen", "0.0.0.0"}).find("a shared token is required"), std::string::npos);
  EXPECT_NE(Refusal({"--listen", "192.0.2.1"}).find("a shared token is required"),
            std::string::npos);
  // Parsing only: nothing is bound here.
  Options o = ParseOptions({"--listen", "0.0.0.0", "--token-env", "T", "--allow-plaintext"},
                           Env("T", "a-secret-of-16-bytes"));
  EXPECT_EQ(o.token, "a-secret-of-16-bytes");
  // A variable that is set but empty is refused like a missing one, so naming a variable can't
  // silently leave the server without a token.
  EXPECT_EQ(Refusal({"--token-env", "T"}, Env("T", "")),
            "--token-env T: the environment variable is not set or empty");
  // The token is held to the name length limit: 65 bytes against --max-name 64 is one too many.
  // The temporary string behind c_str() lives until the whole expression ends, which is after the
  // parse.
  EXPECT_EQ(
      Refusal({"--token-env", "T", "--max-name", "64"}, Env("T", std::string(65, 'x').c_str())),
      "--token-env T: the token is longer than --max-name allows");
}

// Off loopback a token must have 16 bytes of text; on loopback any will do.
TEST(Options, BeyondLoopbackTheTokenIsLongEnoughToResistGuessing) {
  // Plaintext is allowed by name so that the TLS requirement doesn't refuse these arguments and
  // token length alone decides the outcome.
  const std::vector<std::string> beyond = {"--listen", "0.0.0.0", "--token-env", "T",
                                           "--allow-plaintext"};
  EXPECT_EQ(Refusal(beyond, Env("T", "x")),
            "--token-env T: the token is 1 bytes; a server that listens beyond loopback needs one "
            "of at least 16 (e.g. 32 random characters)");
  // The two sides of kMinTokenBytes: this text is 15 bytes and is refused, the next is 16 and is
  // accepted.
  EXPECT_NE(Refusal(beyond, Env("T", "fifteen-bytes!!")).find("the token is 15 bytes"),
            std::string::npos);
  EXPECT_EQ(ParseOptions(beyond, Env("T", "sixteen-bytes!!!")).token, "sixteen-bytes!!!");
  EXPECT_EQ(ParseOptions({"--token-env", "T"}, Env("T", "x")).token, "x");
}

// Beyond loopback the token travels only under TLS, unless plaintext is
// asked for by name; TLS takes a certificate and its key together.
TEST(Options, BeyondLoopbackOnlyWithTlsOrPlaintextByName) {
  // An empty file is enough, because the parser accepts these paths without reading a certificate
  // or key out of them.
  const std::string file = ::testing::TempDir() + "halvod_options_tls.pem";
  FILE* f = std::fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  const GetEnv token = Env("T", "a-secret-of-16-bytes");
  const std::string tls_required =
      "--listen 0.0.0.0: not a loopback address, so TLS is required (--tls-cert FILE --tls-key "
      "FILE), or --allow-plaintext to send the token and every call in the clear";
  // The same environment serves all cases, so T has a value even where --token-env isn't given;
  // the "shared token is required" case shows that the variable counts only when named. The first
  // argument of a case matters: it tells TLS cases from the others and begins the message expected
  // of a build without TLS.
  struct Case {
    std::vector<std::string> args;
    std::string refusal;  // "accepted"
  } cases[] = {
      {{"--listen", "0.0.0.0", "--token-env", "T"}, tls_required},
      {{"--listen", "0.0.0.0", "--token-env", "T", "--allow-plaintext"}, "accepted"},
      {{"--listen", "127.0.0.1", "--token-env", "T"}, "accepted"},
      {{"--listen", "::1"}, "accepted"},
      {{"--listen", "0.0.0.0", "--allow-plaintext"},
       "--listen 0.0.0.0: not a loopback address, so a shared token is required (--token-env "
       "NAME)"},
      {{"--tls-cert", "/nonexistent/cert.pem", "--tls-key", file},
       "--tls-cert /nonexistent/cert.pem: no such file"},
      {{"--tls-cert", file}, "--tls-cert: TLS needs both --tls-cert and --tls-key"},
      {{"--tls-key", file}, "--tls-key: TLS needs both --tls-cert and --tls-key"},
  };
  for (const Case& c : cases) {
    // A build without TLS refuses the TLS options themselves first.
    const bool tls_option = c.args[0].rfind("--tls-", 0) == 0;
    const std::string expected = tls_option && !TlsBuiltIn()
                                     ? c.args[0] + ": TLS is not available in this build of halvod"
                                     : c.refusal;
    EXPECT_EQ(Refusal(c.args, token), expected) << c.args[0];
  }
  if (TlsBuiltIn()) {
    Options o = ParseOptions(
        {"--listen", "0.0.0.0", "--token-env", "T", "--tls-cert", file, "--tls-key=" + file},
        token);
    EXPECT_EQ(o.server.tls_cert, file);
    EXPECT_EQ(o.server.tls_key, file);
    // TLS alone satisfies the rule for listening beyond loopback; the plaintext flag stays off.
    EXPECT_FALSE(o.allow_plaintext);
  } else {
    EXPECT_EQ(Refusal({"--tls-cert", file}),
              "--tls-cert: TLS is not available in this build of halvod");
  }
  for (const char* option : {"--tls-cert", "--tls-key", "--allow-plaintext"}) {
    EXPECT_NE(UsageText().find(option), std::string::npos) << option;
  }
  std::remove(file.c_str());
}

TEST(Options, BadValuesNameTheOption) {
  // Each refusal repeats the value as typed, which is why an empty --library-root leaves a space
  // before the colon. "1K" fails for --port because a plain number takes no suffix, while "2G" is
  // a well-formed size that fails on range: 2147483648 is above 1073741824.
  struct Case {
    std::vector<std::string> args;
    std::string why;
  } cases[] = {
      {{"--port", "-1"}, "--port -1: expected a number from 0 to 65535"},
      {{"--port", "1K"}, "--port 1K: expected a number from 0 to 65535"},
      {{"--threads", "0"}, "--threads 0: expected a number from 1 to 256"},
      {{"--max-frame", "2G"}, "--max-frame 2G: expected a size from 1024 to 1073741824"},
      {{"--frame-timeout"}, "--frame-timeout needs a value"},
      {{"--listen", "not-an-ip"}, "--listen not-an-ip: not an IP address"},
      {{"--library-root", ""}, "--library-root : not a directory"},
      {{"-x"}, "unknown option: -x"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.args), c.why) << c.args[0];
}

}  // namespace
}  // namespace halvod

namespace halvod {
namespace {

// The docs/operators.md table row of `row`, as the table makes it.
std::string DocRow(const OptionRow& row) {
  // An empty default is written "none", so a row named x with no default that applies at a restart
  // reads "| `x` | none | at a restart |".
  const std::string def = *row.default_text != '\0' ? row.default_text : "none";
  return std::string("| `") + row.name + "` | " + def + " | " + AppliesText(row.applies) + " |";
}

TEST(OptionTable, OperatorsPageListsEveryFileOptionAsTheTableSays) {
  std::ifstream page(HALVOD_DOCS_DIR "/operators.md");
  ASSERT_TRUE(page.good());
  std::vector<std::string> rows;
  for (std::string line; std::getline(page, line);) {
    // Only lines that open with a backquoted first cell count, which passes over the table's
    // header and separator. Any other table in the page written that way would be taken in too.
    if (line.rfind("| `", 0) == 0) rows.push_back(line);
  }
  std::vector<std::string> expected;
  for (const OptionRow& row : OptionTable()) {
    // Options that are not keys of the configuration file have no row in the page.
    if (row.in_file) expected.push_back(DocRow(row));
  }
  std::string all;
  // Joins the expected rows into text for the failure message, ready to paste into the page.
  for (const std::string& r : expected) all += r + "\n";
  // Compares whole vectors, so the page must match in order and number of rows as well as in
  // wording.
  EXPECT_EQ(rows, expected) << "docs/operators.md's option table should read:\n" << all;
}

TEST(OptionTable, EveryRowIsInTheHelpAndKeepsItsBounds) {
  for (const OptionRow& row : OptionTable()) {
    SCOPED_TRACE(row.name);
    const std::string option = std::string("--") + row.name;
    if (row.help != nullptr) {
      // The spaces on both sides make this a match on the full name: without the trailing one,
      // "--isolate" would be found inside "--isolate-root".
      EXPECT_NE(UsageText().find("  " + option + " "), std::string::npos);
    }
    // Only numbers and sizes have bounds to try; text and flags stop here.
    if (row.value_kind != ValueKind::kNumber && row.value_kind != ValueKind::kSize) continue;
    if (std::string(row.name) == "host-child") continue;  // hosts are started, not configured
#if defined(_WIN32)
    // Refused whatever their value: there is no isolation on Windows.
    if (std::string(row.name).rfind("isolate", 0) == 0) continue;
#endif
    // Both ends accepted (and named in the refusal of what lies beyond).
    const std::string bounds = "from " + std::to_string(row.min) + " to " + std::to_string(row.max);
    for (uint64_t v : {row.min, row.max}) {
      // The option is given alone, so a numeric option that needed another one beside it would
      // fail here. Sizes are passed as plain digits, without a suffix. For --call-threads the
      // values tried are 1 and 1024, then 1025 and 0 below.
      EXPECT_EQ(Refusal({option, std::to_string(v)}), "accepted") << v;
    }
    EXPECT_NE(Refusal({option, std::to_string(row.max + 1)}).find(bounds), std::string::npos);
    // The bounds are unsigned, so with a minimum of 0 the subtraction would wrap round to the
    // largest uint64_t instead of giving a value below the range.
    if (row.min > 0) {
      EXPECT_NE(Refusal({option, std::to_string(row.min - 1)}).find(bounds), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace halvod

// What halvod lets in: the shared token, the library roots, its command line.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "KsInstClient.h"
#include "tests/testing/e2e_support.h"

namespace halvod_test {
namespace {

namespace fs = std::filesystem;

// Starts real halvod processes and pins down, by exact text or exit status, what they accept and
// refuse. Connection tests run a client operation inside Thrown, which gives "nothing" on success
// and otherwise the exception's text behind a type tag such as "string:". They then search the
// server's log for what the client cannot see. Command-line tests use RunHalvod and check the exit
// status and the text left in err.
const char kToken[] = "e2e-shared-token-7f3a";

class Token : public ::testing::Test {
 protected:
  // The environment belongs to the whole test process, so a token left set would reach the clients
  // of later tests.
  void TearDown() override { unsetenv("HALVO_TOKEN"); }
};

TEST_F(Token, OnlyTheRightTokenGetsIn) {
  ServerOptions options;
  options.extra_args = {"--token-env", "HALVOD_E2E_TOKEN"};
  // The option carries just the variable's name; the token itself reaches the server through its
  // environment.
  options.extra_env = {std::string("HALVOD_E2E_TOKEN=") + kToken};
  ServerProcess server(options);

  const std::string refused = "string:CM Error: handshake refused: wrong or missing token";
  unsetenv("HALVO_TOKEN");
  EXPECT_EQ(Thrown([&] { KsInstClient c("dsp.dll", "Dsp", kLoopback, server.port()); }), refused);
  // Differs from kToken in the last character alone, so a comparison of length or of a prefix
  // would wrongly accept it.
  setenv("HALVO_TOKEN", "e2e-shared-token-7f3b", 1);
  EXPECT_EQ(Thrown([&] { KsInstClient c("dsp.dll", "Dsp", kLoopback, server.port()); }), refused);
  setenv("HALVO_TOKEN", kToken, 1);
  EXPECT_EQ(Thrown([&] { KsInstClient c("dsp.dll", "Dsp", kLoopback, server.port()); }), "nothing");

  std::string log = server.Log();
  EXPECT_NE(log.find("wrong or missing token"), std::string::npos) << log;
  // Searches for the part both tokens share, so neither the right one nor the refused one may
  // appear. The check before it shows that the refusals were logged at all.
  EXPECT_EQ(log.find("e2e-shared-token"), std::string::npos) << "the log shows a token";
}

// A library root with a link out of it, and a library outside it.
class LibraryRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char dir[] = "/tmp/halvod-roots-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    fs::create_directories(base_ / "root" / "sub");
    fs::create_directories(base_ / "outside");
    const fs::path dsp = fs::path(ExampleLibraryRoot()) / "libdsp.so";
    fs::copy_file(dsp, base_ / "root" / "libdsp.so");
    // The new name makes "libfar" in the log point to this copy alone. Clients would ask for it as
    // far.dll.
    fs::copy_file(dsp, base_ / "outside" / "libfar.so");
    fs::create_symlink(base_ / "outside" / "libfar.so", base_ / "root" / "liblink.so");
    std::ofstream(base_ / "root" / "sub" / "notes.txt") << "not a library";
  }
  void TearDown() override {
    std::error_code ec;
    // remove_all deletes the symlink itself without following it, and the error_code overload
    // keeps a failed cleanup from throwing.
    fs::remove_all(base_, ec);
  }
  fs::path base_;
};

TEST_F(LibraryRoots, NothingOutsideTheRootsIsOpened) {
  ServerOptions options;
  options.roots = {(base_ / "root").string()};
  ServerProcess server(options);
  // A new client for every path, so no case inherits a connection or an error from the one before.
  auto import = [&](const std::string& path) {
    return Thrown([&] {
      HalvoClient client;
      client.AddConfigEntry(kLoopback, server.port());
      client.AddLibrary(kLoopback, path, server.port());
    });
  };
  // Outside the roots reads as not there: a client cannot probe the server's files.
  const std::string missing = "string:library not found in the library roots: ";
  // Shares the text of a missing file: /etc/passwd exists and /etc/no-such-file does not, yet the
  // answers differ only in the path echoed back.
  const std::string outside = missing;
  const std::string far_abs = (base_ / "outside" / "far.dll").string();
  struct Case {
    std::string path, thrown;
  } cases[] = {
      {"dsp.dll", "nothing"},
      {"sub/../dsp.dll", "nothing"},                           // stays inside
      {"../outside/far.dll", outside + "../outside/far.dll"},  // climbs out
      {"link.dll", outside + "link.dll"},                      // a link that leads out
      {far_abs, outside + far_abs},                            // absolute, elsewhere
      {"/etc/passwd", outside + "/etc/passwd"},
      {"/etc/no-such-file", missing + "/etc/no-such-file"},
      {"missing.dll", missing + "missing.dll"},
      {"sub", "string:not a library file: sub"},
  };
  for (const Case& c : cases) EXPECT_EQ(import(c.path), c.thrown) << c.path;
  EXPECT_TRUE(LogShows(server, "imported library \"dsp\""));
  // Catches a library that was opened and then refused, which the client's text would not reveal.
  // Requested paths say "far.dll", so an echoed request does not match.
  EXPECT_EQ(server.Log().find("libfar"), std::string::npos) << "a library outside was loaded";
}

// A native library asked for by its file name is driver import, and is
// refused as a binary file, whether or not the same file was imported as a
// native library before.
TEST(ImportByKind, TheAnswerNeverDependsOnWhatOthersImported) {
  ServerProcess server{ServerOptions{}};
  const std::string refused =
      "string:CM Error: libdsp.so is a binary file, not an instrument driver (a YAML text)\na "
      "native library is imported by its \".dll\" name, e.g. dsp.dll";
  EXPECT_EQ(Thrown([&] { KsInstClient c("libdsp.so", "Dsp", kLoopback, server.port()); }), refused);
  // Loads libdsp.so into the same server, so the repeated request below meets a library already
  // imported.
  EXPECT_EQ(Thrown([&] { KsInstClient c("dsp.dll", "Dsp", kLoopback, server.port()); }), "nothing");
  EXPECT_EQ(Thrown([&] { KsInstClient c("libdsp.so", "Dsp", kLoopback, server.port()); }), refused);
}

TEST(CommandLine, BadInputExitsWithOneLine) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  } cases[] = {
      {{"--port", "70000"}, "--port 70000: expected a number from 0 to 65535"},
      {{"--port"}, "--port needs a value"},
      {{"--listen", "0.0.0.0"}, "not a loopback address, so a shared token is required"},
      {{"--listen", "localhost"}, "--listen localhost: not an IP address"},
      {{"--library-root", "/nonexistent/halvod"}, "not a directory"},
      {{"--token-env", "HALVOD_E2E_UNSET"}, "the environment variable is not set or empty"},
      {{"--max-frame", "12x"}, "--max-frame 12x: expected a size"},
      {{"--frobnicate"}, "unknown option: --frobnicate"},
      {{"stray"}, "unexpected argument: stray"},
  };
  for (const Case& c : cases) {
    std::string err;
    EXPECT_EQ(RunHalvod(c.args, &err), 2) << c.args[0];
    // Also rules out empty output, which the next check would pass: find returns npos, and size()
    // - 1 wraps round to the same value.
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line: " << err;
  }
  std::string err;
  EXPECT_EQ(RunHalvod({"--help"}, &err), 0);
}

// Off loopback a token that could be guessed is refused at start-up, with
// the reason; nothing listens.
TEST(CommandLine, AShortTokenOffLoopbackIsRefused) {
  std::string err;
  // --allow-plaintext lifts the TLS requirement and port 0 takes any free port, leaving the 4-byte
  // token as the reason to refuse.
  EXPECT_EQ(RunHalvod({"--listen", "0.0.0.0", "--port", "0", "--token-env", "HALVOD_E2E_SHORT",
                       "--allow-plaintext"},
                      &err, {"HALVOD_E2E_SHORT=tiny"}),
            2);
  EXPECT_EQ(err,
            "halvod: --token-env HALVOD_E2E_SHORT: the token is 4 bytes; a server that listens "
            "beyond loopback needs one of at least 16 (e.g. 32 random characters) (see --help)\n");
}

TEST(CommandLine, PortInUseExitsNonZero) {
  ServerProcess first;
  std::string err;
  // The first server holds the port while it lives. Status 1 marks a valid command line that fails
  // at start-up, against 2 for bad arguments.
  EXPECT_EQ(RunHalvod({"--port", std::to_string(first.port())}, &err), 1);
  EXPECT_NE(err.find("cannot listen on 127.0.0.1 port " + std::to_string(first.port())),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace halvod_test

// halvod as operators run it, end to end: the configuration file and its
// precedence, SIGHUP reload with connections kept, a rebuilt library loaded
// for new clients while old instances keep theirs, client-facing errors
// without the server's own paths, and the timestamped log.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "tests/testing/e2e_support.h"

namespace halvod_test {
namespace {

namespace fs = std::filesystem;

// A temporary folder with a library root in it and a configuration file.
class Operations : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/halvod-ops-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    base_ = dir;
    fs::create_directories(base_ / "root");
    fs::create_directories(base_ / "more");
    fs::create_directories(base_ / "outside");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }
  void WriteConfig(const std::string& text) { std::ofstream(base_ / "halvod.yaml") << text; }
  std::string ConfigPath() const { return (base_ / "halvod.yaml").string(); }
  // Copies `from` to `to` through a new file renamed into place, as an
  // install does, so that the old file's readers keep the old contents.
  static void Install(const fs::path& from, const fs::path& to) {
    const fs::path temp = to.string() + ".new";
    fs::copy_file(from, temp, fs::copy_options::overwrite_existing);
    fs::rename(temp, to);
  }
  static fs::path Version(int v) {
    return fs::path(HALVOD_VERSIONS) / ("libversioned" + std::to_string(v) + ".so");
  }
  static int Lines(const std::string& log, const std::string& text) {
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  fs::path base_;
};

// Waits (at most 5 s) until the log of a server started directly holds `text`.
bool LogShowsWithin(const halvod::testing::HalvodProcess& server, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (server.Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Imports `path` and answers "nothing" or what was thrown.
std::string ImportThrows(uint16_t port, const std::string& path, const std::string& type) {
  return Thrown([&] { KsInstClient c(path.c_str(), type.c_str(), kLoopback, port); });
}

double Gain(KsInstClient& dsp, double a, double b) {
  KsMethodInterface call;
  dsp.GetKsMethod(call, "Gain", 2, 0);
  double y = 0;
  call << a << b;
  call.Call();
  call >> y;
  return y;
}

TEST_F(Operations, TheFileConfiguresAndTheCommandLineWins) {
  WriteConfig("# halvod for the lab\nlibrary-root: " + std::string(HALVOD_LIBROOT) +
              "\nport: 1\nmax-instances: 7\nlog-level: warning\n");
  // port 1 from the file is replaced: the server listens on a free port.
  halvod::testing::HalvodOptions raw;
  raw.program = HALVOD_PATH;
  raw.extra_args = {"--config", ConfigPath(), "--port", "0", "--log-level", "info"};
  halvod::testing::HalvodProcess server(raw);
  ASSERT_NE(server.port(), 0) << server.failure();
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  EXPECT_EQ(Gain(dsp, 2.0, 4.0), 8.0);
  // The command line's info level: imports are logged.
  EXPECT_NE(server.Log().find("imported library \"dsp\""), std::string::npos) << server.Log();
  EXPECT_NE(server.Log().find("configuration read from " + ConfigPath()), std::string::npos);
}

TEST_F(Operations, BadFilesExitWithFileLineAndReason) {
  struct Case {
    std::string text;
    std::string reason;  // after "halvod: FILE:"
  } cases[] = {
      {"port: 4790\nthreads: many\n", "2: threads many: expected a number from 1 to 256"},
      {"port: 4790\nfrobnicate: 1\n", "2: unknown key \"frobnicate\""},
      {"token: hunter2\n", "1: token: the token is never read from a file"},
      {"library-root: /nonexistent/halvod\n",
       "1: library-root /nonexistent/halvod: not a directory"},
      {"port: [1, 2]\n", "1: port: takes one value, not a list"},
      {"port: 1\nport: 2\n", "2: port: given twice"},
      {"listen: 0.0.0.0\n", "1: listen 0.0.0.0: not a loopback address"},
      {"port: 4790\n  bad indent: [\n", "not YAML"},
      {"- a list\n", "1: expected a map of option names to values"},
  };
  for (const Case& c : cases) {
    WriteConfig(c.text);
    std::string err;
    EXPECT_EQ(RunHalvod({"--config", ConfigPath()}, &err), 2) << c.text;
    EXPECT_NE(err.find("halvod: " + ConfigPath() + ":"), std::string::npos) << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << c.text << " -> " << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line: " << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << "the log shows a token";
  }
  std::string err;
  EXPECT_EQ(RunHalvod({"--config", (base_ / "none.yaml").string()}, &err), 2);
  EXPECT_NE(err.find("none.yaml:0: cannot be read"), std::string::npos) << err;
}

TEST_F(Operations, SighupAddsARootAndKeepsConnections) {
  Install(Version(1), base_ / "more" / "libversioned.so");
  WriteConfig("library-root: " + std::string(HALVOD_LIBROOT) + "\n");
  halvod::testing::HalvodOptions raw;
  raw.program = HALVOD_PATH;
  raw.extra_args = {"--config", ConfigPath(), "--port", "0"};
  halvod::testing::HalvodProcess server(raw);
  ASSERT_NE(server.port(), 0) << server.failure();

  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  EXPECT_EQ(Gain(dsp, 1.0, 3.0), 3.0);
  EXPECT_EQ(ImportThrows(server.port(), "versioned.dll", "Versioned"),
            "string:CM Error: library not found in the library roots: versioned.dll");

  // A second root, by a path relative to the file, and a limit; then a bad file.
  WriteConfig("library-root: [" + std::string(HALVOD_LIBROOT) +
              ", more]\nmax-instances: 2\nthreads: 9\n");
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(LogShowsWithin(server, "reloaded: 2 library root(s)")) << server.Log();
  EXPECT_NE(server.Log().find("threads changed; it takes effect only when halvod is restarted"),
            std::string::npos)
      << server.Log();
  EXPECT_EQ(ImportThrows(server.port(), "versioned.dll", "Versioned"), "nothing");
  // The connection opened before the reload still serves, unbroken: once
  // the other clients' connections are closed, it is the one left open.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (Lines(server.Log(), "connection opened") - Lines(server.Log(), "connection closed") > 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const int closed = Lines(server.Log(), "connection closed");
  ASSERT_EQ(Lines(server.Log(), "connection opened") - closed, 1) << server.Log();
  EXPECT_EQ(Gain(dsp, 2.0, 3.0), 6.0);
  EXPECT_EQ(Lines(server.Log(), "connection closed"), closed) << server.Log();

  WriteConfig("library-root: [\n");
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(LogShowsWithin(
      server, "reload failed, the running configuration stays: " + ConfigPath() + ":"))
      << server.Log();
  EXPECT_EQ(ImportThrows(server.port(), "versioned.dll", "Versioned"), "nothing");
  EXPECT_EQ(Gain(dsp, 2.0, 5.0), 10.0);
}

// Host processes of halvod `pid` now (its children that are not zombies).
int Children(pid_t pid) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "PID (COMM) STATE PPID ...": COMM may hold spaces, so read after ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == pid && state != "Z") ++n;
  }
  return n;
}

TEST_F(Operations, SighupDoesWhatItsLogLineSaysForIsolation) {
  WriteConfig("library-root: " + std::string(HALVOD_LIBROOT) + "\nisolate: false\n");
  halvod::testing::HalvodOptions raw;
  raw.program = HALVOD_PATH;
  raw.extra_args = {"--config", ConfigPath(), "--port", "0"};
  halvod::testing::HalvodProcess server(raw);
  ASSERT_NE(server.port(), 0) << server.failure();
  EXPECT_EQ(ImportThrows(server.port(), "dsp.dll", "Dsp"), "nothing");
  EXPECT_EQ(Children(server.pid()), 0);

  WriteConfig("library-root: " + std::string(HALVOD_LIBROOT) + "\nisolate: true\n");
  ASSERT_EQ(kill(server.pid(), SIGHUP), 0);
  ASSERT_TRUE(LogShowsWithin(server, "reloaded: 1 library root(s)")) << server.Log();
  EXPECT_NE(server.Log().find("isolate changed; it takes effect at once"), std::string::npos)
      << server.Log();
  EXPECT_EQ(server.Log().find("isolate changed; it takes effect only when halvod is restarted"),
            std::string::npos)
      << server.Log();
  // The next import runs in a host process of its own, as the line says.
  KsInstClient accumulator("accumulator.dll", "Accumulator", kLoopback, server.port());
  EXPECT_EQ(Children(server.pid()), 1) << server.Log();
}

TEST_F(Operations, ARebuiltLibraryServesNewClientsWhileOldInstancesKeepTheOld) {
  Install(Version(1), base_ / "root" / "libversioned.so");
  ServerOptions options;
  options.roots = {(base_ / "root").string()};
  ServerProcess server(options);

  auto version = [](KsMethodInterface& call) {
    int v = 0;
    call.Call();
    call >> v;
    return v;
  };
  KsInstClient old_client("versioned.dll", "Versioned", kLoopback, server.port());
  KsMethodInterface old_call;
  old_client.GetKsMethod(old_call, "Version", 0, 0);
  old_call.ConstructType();
  EXPECT_EQ(version(old_call), 1);

  Install(Version(2), base_ / "root" / "libversioned.so");
  KsInstClient new_client("versioned.dll", "Versioned", kLoopback, server.port());
  KsMethodInterface new_call;
  new_client.GetKsMethod(new_call, "Version", 0, 0);
  new_call.ConstructType();
  EXPECT_EQ(version(new_call), 2);
  // The instance made before the change still runs the code it was made by.
  EXPECT_EQ(version(old_call), 1);
  EXPECT_TRUE(LogShows(server, "reloaded library \"versioned\"")) << server.Log();
  // Unchanged since: imported again, not loaded again.
  KsInstClient third("versioned.dll", "Versioned", kLoopback, server.port());
  EXPECT_EQ(Lines(server.Log(), "reloaded library \"versioned\""), 1) << server.Log();
  old_call.Release();
  new_call.Release();
}

TEST_F(Operations, ClientErrorsNameNoPathOfTheServer) {
  const fs::path root = base_ / "root";
  fs::create_directories(root / "sub");
  std::ofstream(root / "sub" / "libjunk.so") << "not a shared library";
  std::ofstream(root / "bad.xol") << "library: nothing-here.so\n";
  std::ofstream(root / "broken.drv") << "type: [\n";
  fs::copy_file(fs::path(HALVOD_LIBROOT) / "libdsp.so", base_ / "outside" / "libfar.so");
  ServerOptions options;
  options.roots = {root.string()};
  ServerProcess server(options);

  const std::vector<std::pair<std::string, std::string>> imports = {
      {"sub/junk.dll", "sub/libjunk.so"},  {"bad.xol", "bad.xol:1: "},
      {"broken.drv", "broken.drv:"},       {"missing.dll", "not found in the library roots"},
      {"../outside/far.dll", "not found"}, {"../outside/gone.dll", "not found"},
  };
  std::vector<std::string> texts;
  for (const auto& [path, says] : imports) {
    const std::string why = ImportThrows(server.port(), path, "T");
    EXPECT_NE(why.find(says), std::string::npos) << path << ": " << why;
    texts.push_back(why);
  }
  // A file outside that exists reads exactly like one that does not.
  EXPECT_EQ(texts[4].substr(0, texts[4].find(": ../")), texts[5].substr(0, texts[5].find(": ../")));
  const std::string canonical = fs::canonical(base_).string();
  for (const std::string& why : texts) {
    EXPECT_EQ(why.find(base_.string()), std::string::npos) << why;
    EXPECT_EQ(why.find(canonical), std::string::npos) << why;
  }
  // The operator's log keeps the whole story, absolute paths included.
  EXPECT_TRUE(LogShows(server, "resolves outside the library roots")) << server.Log();
  EXPECT_NE(server.Log().find((root / "sub" / "libjunk.so").string()), std::string::npos)
      << server.Log();
}

TEST_F(Operations, LogLinesAreTimestampedAndBounded) {
  ServerOptions options;
  ServerProcess server(options);
  {
    KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
    KsMethodInterface call;
    for (int k = 0; k < 200; ++k) {
      dsp.GetKsMethod(call, "Fail", 1, 0);  // a failed call object is bound afresh
      call << "flood****detail";
      Thrown([&] { call.Call(); });
    }
    EXPECT_NE(ImportThrows(server.port(), "missing.dll", "Dsp"), "nothing");
  }
  ASSERT_TRUE(LogShows(server, "connection closed: 127.0.0.1:")) << server.Log();
  const std::string log = server.Log();
  EXPECT_NE(log.find("connection opened: 127.0.0.1:"), std::string::npos) << log;
  EXPECT_TRUE(std::regex_search(
      log, std::regex("connection closed: 127\\.0\\.0\\.1:[0-9]+ [(]halvo[)] after "
                      "[0-9]+\\.[0-9]{3} s, by the client")))
      << log;
  EXPECT_NE(log.find("imported library \"dsp\""), std::string::npos) << log;
  EXPECT_NE(log.find("refused import of missing.dll: library not found"), std::string::npos) << log;
  EXPECT_NE(log.find("call dsp.Dsp.Fail failed for 127.0.0.1:"), std::string::npos) << log;
  // Every line of the reason, on the one log line of the failure.
  EXPECT_TRUE(std::regex_search(
      log,
      std::regex("call dsp\\.Dsp\\.Fail failed for 127\\.0\\.0\\.1:[0-9]+: [^\n]*flood; detail\n")))
      << log;
  EXPECT_EQ(log.find("\ndetail"), std::string::npos) << "a reason's lines are not log lines";
  // 200 identical failures within the window: a few lines, not 200.
  EXPECT_LE(Lines(log, "call dsp.Dsp.Fail failed"), 5) << log;
  const std::regex line(
      "^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}Z halvod: .+");
  std::istringstream lines(log);
  int n = 0;
  for (std::string l; std::getline(lines, l); ++n) {
    EXPECT_TRUE(std::regex_match(l, line)) << l;
  }
  EXPECT_GT(n, 3);
}

}  // namespace
}  // namespace halvod_test

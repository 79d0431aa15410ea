// Record and replay end to end: a driver session through halvod is recorded
// by `instsim --record` sitting in front of the spectrum analyser, and the
// same session against instsim serving the recorded file gives the same
// results, the noisy trace and the binary blocks byte for byte.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "server/testing/halvod_process.h"
#include "tests/instruments/testing/instsim_process.h"

namespace {

using instsim_test::InstsimProcess;

// Everything the session reads, in order.
struct Readings {
  std::vector<double> numbers;
  std::vector<std::vector<double>> traces;
};

std::vector<double> Values(Array& a) {
  std::vector<double> v;
  for (int k = 0; k < a.getSize(); ++k) v.push_back(a.getDoubleElement(k));
  a.free();
  return v;
}

// One spectrum analyser session at `resource` through halvod on `port`.
Readings Drive(uint16_t port, const std::string& resource) {
  Readings r;
  KsInstClient sa("specan.drv", "SpectrumAnalyzer", "127.0.0.1", port);
  KsMethodInterface call;
  sa.GetKsMethod(call, "Open", 1, 0);
  call.ConstructType();
  call << resource.c_str();
  call.Call();
  sa.GetKsMethod(call, "SetCenter", 1, 0);
  call << 2.5e6;
  call.Call();
  sa.GetKsMethod(call, "SetPoints", 1, 0);
  call << 16;
  call.Call();
  int points = 0;
  sa.GetKsMethod(call, "GetPoints", 0, 0);
  call.Call();
  call >> points;
  r.numbers.push_back(points);
  for (const char* method : {"ReadRamp", "ReadTrace", "ReadTraceAscii"}) {
    Array trace;
    sa.GetKsMethod(call, method, 0, 0);
    call.Call();
    call >> trace;
    r.traces.push_back(Values(trace));
  }
  double freq = 0, level = 0;
  sa.GetKsMethod(call, "PeakMarker", 0, 0);
  call.Call();
  call >> freq >> level;
  r.numbers.push_back(freq);
  r.numbers.push_back(level);
  call.Release();
  return r;
}

class TempDir {
 public:
  TempDir() {
    char path[] = "/tmp/instsim-record-XXXXXX";
    if (mkdtemp(path) != nullptr) path_ = path;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Socket(uint16_t port) {
  return "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
}

TEST(RecordReplayEndToEnd, ReplayOfARecordedDriverSessionGivesTheSameResults) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string file = dir.path() + "/session.yaml";

  halvod::testing::HalvodOptions options;
  options.program = HALVOD_PATH;
  options.roots = {HALVOD_LIBROOT};
  halvod::testing::HalvodProcess server(options);
  ASSERT_NE(server.port(), 0) << server.failure();

  Readings recorded;
  {
    InstsimProcess analyser(INSTSIM_PATH,
                            {"--port", "0", "--device", INSTRUMENTS_DIR "/specan.yaml"});
    ASSERT_NE(analyser.port(), 0) << analyser.failure();
    InstsimProcess recorder(INSTSIM_PATH,
                            {"--record", file, "--forward",
                             "127.0.0.1:" + std::to_string(analyser.port()), "--port", "0"});
    ASSERT_NE(recorder.port(), 0) << recorder.failure();
    recorded = Drive(server.port(), Socket(recorder.port()));
    // SIGTERM writes the file once more, whole, and ends with status 0.
    const int status = recorder.Stop();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << recorder.Log();
  }
  ASSERT_EQ(recorded.numbers, (std::vector<double>{16, 2.5e6, -40}));
  ASSERT_EQ(recorded.traces.size(), 3u);
  for (const auto& t : recorded.traces) EXPECT_EQ(t.size(), 16u);
  EXPECT_EQ(recorded.traces[0][15], 15.0);
  const std::string text = ReadText(file);
  EXPECT_NE(text.find("TRAC?"), std::string::npos) << text;
  EXPECT_NE(text.find("block"), std::string::npos) << text;

  // No analyser any more: only the recording answers.
  InstsimProcess replay(INSTSIM_PATH, {"--port", "0", "--device", file});
  ASSERT_NE(replay.port(), 0) << replay.failure() << "\n" << text;
  const Readings replayed = Drive(server.port(), Socket(replay.port()));
  EXPECT_EQ(replayed.numbers, recorded.numbers);
  EXPECT_EQ(replayed.traces, recorded.traces);
  const std::string log = server.Log();
  for (const char* fault : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(log.find(fault), std::string::npos) << log;
  }
}

}  // namespace

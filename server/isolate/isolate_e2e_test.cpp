// A real halvod with isolated libraries: a library that crashes costs only
// its own calls; dsp.dll beside it keeps serving, and the crashed library
// serves again on the next call.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "server/testing/halvod_process.h"

namespace halvod {
namespace {

std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  }
  return "";
}

double Gain(KsMethodInterface& gain, double x, double g) {
  gain << x << g;
  gain.Call();
  double d = 0;
  gain >> d;
  return d;
}

double Gain(KsMethodInterface& twice, double x) {
  twice << x;
  twice.Call();
  double d = 0;
  twice >> d;
  return d;
}

int Next(KsMethodInterface& next) {
  next.Call();
  int n = 0;
  next >> n;
  return n;
}

// --isolate for everything, or --isolate-root for the crashing library's folder only.
class IsolatedServer : public ::testing::TestWithParam<bool> {};

TEST_P(IsolatedServer, ACrashingLibraryLeavesTheServerServing) {
  testing::HalvodOptions options;
  options.program = HALVOD_PATH;
  options.roots = {HALVOD_TEST_LIBROOT};
  if (GetParam()) {
    options.roots.push_back(HALVOD_TEST_CRASHY_DIR);
    options.extra_args = {"--isolate"};
  } else {
    options.extra_args = {"--isolate-root", HALVOD_TEST_CRASHY_DIR};
  }
  options.extra_args.push_back("--isolate-timeout");
  options.extra_args.push_back("10");
  testing::HalvodProcess server(options);
  ASSERT_NE(server.port(), 0) << server.failure();

  KsInstClient dsp("dsp.dll", "Dsp", "127.0.0.1", server.port());
  std::unique_ptr<KsMethodInterface> gain(dsp.GetKsMethod("Gain", 2, 0));
  ASSERT_NE(gain, nullptr);
  EXPECT_EQ(Gain(*gain, 3, 4), 12.0);

  KsInstClient crashy("crashy.dll", "Faults", "127.0.0.1", server.port());
  std::unique_ptr<KsMethodInterface> segv(crashy.GetKsMethod("Segv", 0, 0));
  std::unique_ptr<KsMethodInterface> twice(crashy.GetKsMethod("Twice", 1, 0));
  ASSERT_NE(segv, nullptr);
  ASSERT_NE(twice, nullptr);
  KsInstClient counter("crashy.dll", "Counter", "127.0.0.1", server.port());
  std::unique_ptr<KsMethodInterface> next(counter.GetKsMethod("Next", 0, 0));
  ASSERT_NE(next, nullptr);
  next->ConstructType();
  EXPECT_EQ(Next(*next), 1);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string error = Thrown([&] { segv->Call(); });
    EXPECT_NE(error.find("Library crashy.so failed: its host process died of signal 11 (SIGSEGV)"),
              std::string::npos)
        << error;
    EXPECT_EQ(Gain(*twice, 1.5), 3.0);  // the host started again
    EXPECT_EQ(Gain(*gain, 2, 5), 10.0);
    // The instance the client made before the first crash is gone with its host.
    const std::string lost = Thrown([&] { Next(*next); });
    EXPECT_NE(lost.find("was lost"), std::string::npos) << lost;
  }
  // A new client of the crashed library's object type gets a new instance.
  KsInstClient again("crashy.dll", "Counter", "127.0.0.1", server.port());
  std::unique_ptr<KsMethodInterface> next_again(again.GetKsMethod("Next", 0, 0));
  next_again->ConstructType();
  EXPECT_EQ(Next(*next_again), 1);
  EXPECT_EQ(Next(*next_again), 2);
  EXPECT_EQ(Gain(*gain, 1, 1), 1.0);
  EXPECT_NE(server.Log().find("died of signal 11"), std::string::npos) << server.Log();
  EXPECT_EQ(server.Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Options, IsolatedServer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "IsolateAll" : "IsolateRoot";
                         });

}  // namespace
}  // namespace halvod

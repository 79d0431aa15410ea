// A real halvod with isolated libraries: a library that crashes costs only
// its own calls; dsp.dll beside it keeps serving, and the crashed library
// serves again on the next call.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "server/testing/halvod_process.h"

// clang says "address sanitizer" through __has_feature, g++ through a macro.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KSINST_ADDRESS_SANITIZER 1
#endif
#endif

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

int CallInt(KsInstClient& lib, const char* method, int in_count, const std::vector<int>& in) {
  std::unique_ptr<KsMethodInterface> m(lib.GetKsMethod(method, in_count, 0));
  if (m == nullptr) throw std::string("no method ") + method;
  for (int v : in) *m << v;
  m->Call();
  int out = 0;
  *m >> out;
  return out;
}

// True once process `pid` is gone (or a zombie nobody reaps yet), waiting at
// most `within`.
bool Ends(int pid, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pid_field, name, state;
    if (!(stat >> pid_field >> name >> state) || state == "Z") return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

testing::HalvodOptions Isolating(std::vector<std::string> extra) {
  testing::HalvodOptions options;
  options.program = HALVOD_PATH;
  options.roots = {HALVOD_TEST_LIBROOT};
  options.extra_args = {"--isolate-root", HALVOD_TEST_CRASHY_DIR};
  options.extra_args.insert(options.extra_args.end(), extra.begin(), extra.end());
  return options;
}

// A library that forks: its host's death is seen from the process at once,
// not at the call deadline (the forked child still holds the lane open), and
// the children end with their host.
TEST(FencedHost, AForkingLibraryDiesWithItsHostAndIsReportedAtOnce) {
  testing::HalvodProcess server(Isolating({"--isolate-timeout", "60"}));
  ASSERT_NE(server.port(), 0) << server.failure();
  KsInstClient crashy("crashy.dll", "Faults", "127.0.0.1", server.port());
  const int waiting = CallInt(crashy, "Fork", 0, {});
  ASSERT_GT(waiting, 0);
  EXPECT_FALSE(Ends(waiting, std::chrono::milliseconds(0)));
  const std::string error = Thrown([&] { CallInt(crashy, "ForkSegv", 0, {}); });
  EXPECT_NE(error.find("Library crashy.so failed: its host process died of signal 11 (SIGSEGV)"),
            std::string::npos)
      << error;
  EXPECT_TRUE(Ends(waiting, std::chrono::seconds(5))) << "the forked child outlived its host";
  // Served again by a new host; stopping the server ends that host's children too.
  const int again = CallInt(crashy, "Fork", 0, {});
  ASSERT_GT(again, 0);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_TRUE(Ends(again, std::chrono::seconds(5))) << "a forked child outlived halvod";
}

// A library that allocates without end meets the kernel's bound in its host,
// and the server, the other libraries and that library serve on.
TEST(FencedHost, MemoryIsBoundedByTheKernel) {
#if defined(__SANITIZE_ADDRESS__) || defined(KSINST_ADDRESS_SANITIZER)
  GTEST_SKIP() << "the address sanitizer's allocator reports running out of memory by "
                  "symbolizing, which needs the memory the bound withholds";
#endif
  testing::HalvodProcess server(Isolating({"--isolate-memory", "64M"}));
  ASSERT_NE(server.port(), 0) << server.failure();
  KsInstClient crashy("crashy.dll", "Faults", "127.0.0.1", server.port());
  int got = -1;
  // An allocator that ends the process when memory runs out (a sanitizer's)
  // meets the same bound; the host's death is then the answer.
  const std::string died = Thrown([&] { got = CallInt(crashy, "Hog", 1, {1024}); });
  if (server.Log().find("the kernel refused the limit") != std::string::npos) {
    GTEST_SKIP() << "this kernel refuses the memory limit: " << server.Log();
  }
  if (died.empty()) {
    EXPECT_GT(got, 0);
    EXPECT_LT(got, 64) << "1 MiB blocks allocated past a 64M bound";
  } else {
    EXPECT_NE(died.find("Library crashy.so failed: its host process died of signal"),
              std::string::npos)
        << died;
  }
  KsInstClient dsp("dsp.dll", "Dsp", "127.0.0.1", server.port());
  std::unique_ptr<KsMethodInterface> gain(dsp.GetKsMethod("Gain", 2, 0));
  EXPECT_EQ(Gain(*gain, 3, 4), 12.0);
  EXPECT_EQ(CallInt(crashy, "Hog", 1, {8}), 8);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// 20,000 lines a library writes reach the log as a few, rate-limited.
TEST(FencedHost, ALibrarysOutputIsBoundedInTheLog) {
  testing::HalvodProcess server(Isolating({}));
  ASSERT_NE(server.port(), 0) << server.failure();
  KsInstClient crashy("crashy.dll", "Faults", "127.0.0.1", server.port());
  std::unique_ptr<KsMethodInterface> chatter(crashy.GetKsMethod("Chatter", 1, 0));
  *chatter << 20000;
  chatter->Call();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (server.Log().find("wrote: chatter line 4") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string log = server.Log();
  EXPECT_NE(log.find("library crashy.so wrote: chatter line 0"), std::string::npos) << log;
  EXPECT_LE(Count(log, "wrote: chatter line"), 5u) << log;
  EXPECT_LT(Count(log, "\n"), 50u) << log;
}

// A program a library runs (system(), popen()) inherits none of the
// server's sockets, event descriptors or shared memory files, in halvod
// itself and in an isolated host.
class NoInheritedDescriptors : public ::testing::TestWithParam<bool> {};

TEST_P(NoInheritedDescriptors, InAProgramALibraryRuns) {
  testing::HalvodOptions options;
  options.program = HALVOD_PATH;
  options.roots = {HALVOD_TEST_LIBROOT, HALVOD_TEST_CRASHY_DIR};
  if (GetParam()) options.extra_args = {"--isolate"};
  testing::HalvodProcess server(options);
  ASSERT_NE(server.port(), 0) << server.failure();
  KsInstClient dsp("dsp.dll", "Dsp", "127.0.0.1", server.port());  // one more connection
  KsInstClient crashy("crashy.dll", "Faults", "127.0.0.1", server.port());
  EXPECT_EQ(CallInt(crashy, "InheritedFds", 0, {}), 0);
}

INSTANTIATE_TEST_SUITE_P(Hosts, NoInheritedDescriptors, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Isolated" : "InProcess";
                         });

}  // namespace
}  // namespace halvod

#include "server/isolate/isolated_library.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include "server/native/native_library.h"

namespace halvod {
namespace {

using halvo::Value;
using std::chrono::milliseconds;

// Under ASan a host process would report a wild write itself and abort; the
// tests want the signal as a build without it sees it. Set before any test
// starts a host process (the host inherits the environment).
const bool kHostsSeeSignals = [] {
  const char* old = std::getenv("ASAN_OPTIONS");
  std::string options = old != nullptr ? old : "";
  options += options.empty() ? "handle_segv=0" : ":handle_segv=0";
  setenv("ASAN_OPTIONS", options.c_str(), 1);
  return true;
}();

const char kCrashy[] = HALVOD_TEST_CRASHY;
const std::string kDsp = std::string(HALVOD_TEST_LIBROOT) + "/libdsp.so";

std::shared_ptr<IsolationSettings> Settings(milliseconds deadline = milliseconds(10000)) {
  auto s = std::make_shared<IsolationSettings>();
  s->program = HALVOD_PATH;
  s->args = {"--library-root", HALVOD_TEST_LIBROOT};
  s->deadline = deadline;
  return s;
}

std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::string& s) {
    return s;
  }
  return "";
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Calls methods of one library by name.
class Caller {
 public:
  explicit Caller(HostedLibrary& lib) : lib_(lib) {}

  std::vector<halvo::ResultValue> Call(const std::string& type, const std::string& method,
                                       const std::string& handle = "",
                                       std::vector<std::vector<Value>> args = {}) {
    const auto methods = lib_.Methods(type);
    uint32_t index = 0;
    while (index < methods.size() && methods[index].name != method) ++index;
    if (index == methods.size()) throw std::string("test: no method " + method);
    std::vector<const std::vector<Value>*> pointers;
    for (const auto& a : args) pointers.push_back(&a);
    std::vector<halvo::ResultValue> results;
    lib_.Invoke(type, index, handle, pointers, results);
    return results;
  }
  // The method's return value: the last result.
  Value Scalar(const std::string& type, const std::string& method, const std::string& handle = "",
               std::vector<std::vector<Value>> args = {}) {
    return Call(type, method, handle, std::move(args)).back().scalar;
  }
  int64_t Pid() { return Scalar("Faults", "Pid").i; }

 private:
  HostedLibrary& lib_;
};

TEST(IsolatedLibrary, DescribesAndAnswersAsInProcess) {
  auto isolated = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings());
  auto local = LoadNativeLibrary(kCrashy);
  EXPECT_EQ(isolated->TypeNames(), local->TypeNames());
  for (const std::string& type : local->TypeNames()) {
    const auto a = isolated->Methods(type);
    const auto b = local->Methods(type);
    ASSERT_EQ(a.size(), b.size());
    for (size_t m = 0; m < a.size(); ++m) {
      EXPECT_EQ(a[m].name, b[m].name);
      EXPECT_EQ(a[m].arguments.size(), b[m].arguments.size());
      EXPECT_EQ(a[m].results.size(), b[m].results.size());
    }
  }
  EXPECT_TRUE(isolated->Methods("Nothing").empty());

  Caller iso(*isolated), in(*local);
  EXPECT_EQ(iso.Scalar("Faults", "Twice", "", {{Value::Double(21)}}).re, 42.0);
  EXPECT_NE(iso.Pid(), getpid());
  // The library's and the host's own refusals reach the caller unchanged.
  EXPECT_EQ(Thrown([&] { iso.Call("Faults", "Refuse"); }),
            Thrown([&] { in.Call("Faults", "Refuse"); }));
  EXPECT_EQ(Thrown([&] { iso.Call("Faults", "Twice"); }),
            Thrown([&] { in.Call("Faults", "Twice"); }));
  EXPECT_EQ(Thrown([&] { isolated->CreateInstance("Nothing"); }),
            Thrown([&] { local->CreateInstance("Nothing"); }));
}

TEST(IsolatedLibrary, InstancesKeepStateAndAreReleased) {
  auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings());
  Caller c(*lib);
  const std::string a = lib->CreateInstance("Counter");
  const std::string b = lib->CreateInstance("Counter");
  EXPECT_NE(a, b);
  EXPECT_EQ(c.Scalar("Counter", "Next", a).i, 1);
  EXPECT_EQ(c.Scalar("Counter", "Next", a).i, 2);
  EXPECT_EQ(c.Scalar("Counter", "Next", b).i, 1);
  lib->ReleaseInstance("Counter", a);
  lib->ReleaseInstance("Counter", a);  // twice: ignored
  lib->ReleaseInstance("Counter", "junk");
  const std::string released = Thrown([&] { c.Call("Counter", "Next", a); });
  EXPECT_TRUE(Has(released, "no instance")) << released;
  EXPECT_EQ(c.Scalar("Counter", "Next", b).i, 2);
}

// How a host process goes down, and how the error says it.
struct Crash {
  const char* method;
  const char* how;
};

class IsolatedCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(IsolatedCrash, FailsOnlyThatLibraryAndStartsAgain) {
  auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings());
  auto other = LoadIsolated(halvo::ImportKind::kNative, kDsp, Settings());
  Caller c(*lib), dsp(*other);
  const std::string counter = lib->CreateInstance("Counter");
  EXPECT_EQ(c.Scalar("Counter", "Next", counter).i, 1);
  const int64_t first_pid = c.Pid();

  const std::string error = Thrown([&] { c.Call("Faults", GetParam().method); });
  EXPECT_EQ(error, std::string("Library crashy.so failed: its host process ") + GetParam().how +
                       "****its instances are lost; the next call starts the library again");
  EXPECT_EQ(kill(static_cast<pid_t>(first_pid), 0), -1);  // reaped, not left a zombie
  EXPECT_EQ(errno, ESRCH);

  // The other library never noticed.
  EXPECT_EQ(dsp.Scalar("Dsp", "Gain", "", {{Value::Double(3)}, {Value::Double(4)}}).re, 12.0);
  // The instance is reported lost, released quietly, and stays lost.
  const std::string lost = Thrown([&] { c.Call("Counter", "Next", counter); });
  EXPECT_EQ(lost, "Instance " + counter +
                      " of library crashy.so was lost when the library's host process "
                      "stopped****construct a new one");
  // The next call starts the library again, in a new process.
  EXPECT_EQ(c.Scalar("Faults", "Twice", "", {{Value::Double(2)}}).re, 4.0);
  EXPECT_NE(c.Pid(), first_pid);
  EXPECT_EQ(Thrown([&] { c.Call("Counter", "Next", counter); }), lost);
  lib->ReleaseInstance("Counter", counter);
  const std::string fresh = lib->CreateInstance("Counter");
  EXPECT_NE(fresh, counter);
  EXPECT_EQ(c.Scalar("Counter", "Next", fresh).i, 1);
}

INSTANTIATE_TEST_SUITE_P(Ways, IsolatedCrash,
                         ::testing::Values(Crash{"Segv", "died of signal 11 (SIGSEGV)"},
                                           Crash{"Abort", "died of signal 6 (SIGABRT)"},
                                           Crash{"Exit", "exited with status 3"}),
                         [](const ::testing::TestParamInfo<Crash>& info) {
                           return std::string(info.param.method);
                         });

TEST(IsolatedLibrary, HangPastTheDeadlineIsKilled) {
  auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings(milliseconds(300)));
  Caller c(*lib);
  const int64_t pid = c.Pid();
  EXPECT_EQ(Thrown([&] { c.Call("Faults", "Hang"); }),
            "Library crashy.so failed: its host process did not answer within 300 ms and was "
            "stopped****its instances are lost; the next call starts the library again");
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1);
  EXPECT_EQ(c.Scalar("Faults", "Twice", "", {{Value::Double(1)}}).re, 2.0);
}

// Calls in flight on a host that dies fail with its death, not with a
// timeout; calls on other lanes run while one hangs.
TEST(IsolatedLibrary, CallsRunSideBySideAndShareTheHostsEnd) {
  auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings(milliseconds(20000)));
  Caller c(*lib);
  std::atomic<bool> hang_done{false}, hang_calling{false};
  std::string hang_error;
  std::thread hanging([&] {
    hang_calling = true;
    hang_error = Thrown([&] { c.Call("Faults", "Hang"); });
    hang_done = true;
  });
  // Hang must reach this host before Segv ends it; otherwise it would start
  // the next host and hang there until the deadline.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!hang_calling && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  std::this_thread::sleep_for(milliseconds(200));
  // A bounded number of fine calls while Hang holds its lane.
  for (int k = 0; k < 50; ++k) {
    EXPECT_EQ(c.Scalar("Faults", "Twice", "", {{Value::Double(k)}}).re, 2.0 * k);
  }
  EXPECT_FALSE(hang_done);
  EXPECT_TRUE(Has(Thrown([&] { c.Call("Faults", "Segv"); }), "SIGSEGV"));
  hanging.join();
  EXPECT_TRUE(Has(hang_error, "died of signal 11 (SIGSEGV)")) << hang_error;
}

std::vector<Value> RandomDoubles(size_t n) {
  std::mt19937_64 rng(n);
  std::vector<Value> v;
  v.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    uint64_t bits = rng();
    double d;
    std::memcpy(&d, &bits, sizeof d);
    v.push_back(Value::Double(d));
  }
  return v;
}

TEST(IsolatedLibrary, ArraysRoundTripExactlyThroughSharedMemory) {
  auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings());
  Caller c(*lib);
  for (size_t n : {size_t{0}, size_t{1}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const std::vector<Value> sent = RandomDoubles(n);
    const auto results = c.Call("Faults", "Echo", "", {sent});
    const halvo::ResultValue& r = results.back();
    ASSERT_EQ(r.native_type, halvo::NativeType::kDouble);
    ASSERT_EQ(r.native_count, n);
    const auto* got = static_cast<const double*>(r.native_begin);
    size_t differ = 0;
    for (size_t k = 0; k < n; ++k) differ += std::memcmp(&got[k], &sent[k].re, 8) != 0;
    EXPECT_EQ(differ, 0u);
    EXPECT_EQ(r.keep != nullptr, n != 0);
  }
}

// Packed arrays given to InvokeNative reach the host's library packed and
// come back exactly, as the same elements sent as values do.
TEST(IsolatedLibrary, PackedArgumentsCrossThroughSharedMemory) {
  auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings());
  const auto methods = lib->Methods("Faults");
  uint32_t echo = 0;
  while (echo < methods.size() && methods[echo].name != "Echo") ++echo;
  ASSERT_LT(echo, methods.size());
  for (size_t n : {size_t{0}, size_t{3}, size_t{1} << 20}) {
    SCOPED_TRACE(n);
    const std::vector<Value> values = RandomDoubles(n);
    std::vector<double> sent(n);
    for (size_t k = 0; k < n; ++k) sent[k] = values[k].re;
    halvo::NativeRange native;
    native.type = halvo::NativeType::kDouble;
    native.begin = sent.data();
    native.end = sent.data() + n;
    const std::vector<Value> none;
    std::vector<halvo::ResultValue> results;
    lib->InvokeNative("Faults", echo, "", {&none}, {native}, results);
    ASSERT_FALSE(results.empty());
    const halvo::ResultValue& r = results.back();
    ASSERT_EQ(r.native_type, halvo::NativeType::kDouble);
    ASSERT_EQ(r.native_count, n);
    EXPECT_TRUE(n == 0 || std::memcmp(r.native_begin, sent.data(), n * sizeof(double)) == 0);
  }
}

// Output arrays answer exactly as in-process, zeroed where the library did
// not write, whatever the lane carried before: small ones, large ones (past
// the lane's first region, then in the region grown for them), several in
// one call grown and shrunk while both are held (the library checks that
// every element it is given is zero), and ones larger than halvod clears
// after a reply.
TEST(IsolatedLibrary, OutputArraysAnswerAsInProcessWhateverTheLaneHeld) {
  auto isolated = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings());
  auto local = LoadNativeLibrary(kCrashy);
  Caller iso(*isolated), in(*local);
  const int kLarge = 1 << 20, kHuge = 9 << 20;  // 72 MB of doubles
  struct Step {
    const char* method;
    int n;
  };
  const Step steps[] = {{"Ramp", 1000},     {"Sparse", 1000},   {"Ramp", kLarge},
                        {"Sparse", kLarge}, {"Sparse", kLarge}, {"Pair", kLarge},
                        {"Pair", kLarge},   {"Pair", kLarge},   {"Sparse", 10},
                        {"Ramp", kHuge},    {"Sparse", kHuge},  {"Sparse", kHuge},
                        {"Pair", 3},        {"Sparse", kLarge}};
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.method) + "(" + std::to_string(step.n) + ")");
    const auto want = in.Call("Faults", step.method, "", {{Value::Int(step.n)}});
    const auto got = iso.Call("Faults", step.method, "", {{Value::Int(step.n)}});
    ASSERT_EQ(got.size(), want.size());
    for (size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(k);
      ASSERT_EQ(got[k].is_array, want[k].is_array);
      ASSERT_EQ(got[k].native_type, want[k].native_type);
      ASSERT_EQ(got[k].native_count, want[k].native_count);
      if (want[k].native_count == 0) continue;
      halvo::NativeRange r;
      r.type = want[k].native_type;
      EXPECT_EQ(std::memcmp(got[k].native_begin, want[k].native_begin,
                            want[k].native_count * r.ElementSize()),
                0);
    }
  }
}

// A result read in place holds its lane: later calls use other lanes and
// leave it as it was; once released, the lane serves again.
TEST(IsolatedLibrary, ResultsReadInPlaceStayIntact) {
  auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings());
  Caller c(*lib);
  auto first = c.Call("Faults", "Ramp", "", {{Value::Int(1000)}});
  for (int k = 0; k < 3; ++k) c.Call("Faults", "Ramp", "", {{Value::Int(1000 + k)}});
  const auto* p = static_cast<const double*>(first.back().native_begin);
  for (int k = 0; k < 1000; ++k) ASSERT_EQ(p[k], 1.0 + k / 4.0) << k;
  first.clear();
  // The host may die while results are held; they stay readable.
  auto held = c.Call("Faults", "Ramp", "", {{Value::Int(1 << 20)}});
  Thrown([&] { c.Call("Faults", "Segv"); });
  const auto* q = static_cast<const double*>(held.back().native_begin);
  EXPECT_EQ(q[(1 << 20) - 1], 1.0 + ((1 << 20) - 1) / 4.0);
}

TEST(IsolatedLibrary, LoadRefusalsAndBadHosts) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("isolate_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string junk = (dir / "junk.so").string();
  std::ofstream(junk) << "not a library";
  // The loader's refusal, unchanged.
  EXPECT_EQ(Thrown([&] { LoadIsolated(halvo::ImportKind::kNative, junk, Settings()); }),
            Thrown([&] { LoadNativeLibrary(junk); }));

  auto not_a_host = Settings();
  not_a_host->program = "/bin/true";
  not_a_host->args.clear();
  EXPECT_EQ(Thrown([&] { LoadIsolated(halvo::ImportKind::kNative, kCrashy, not_a_host); }),
            "Library crashy.so failed: its host process exited with status 0****its instances "
            "are lost; the next call starts the library again");
  auto missing = Settings();
  missing->program = (dir / "no-such-program").string();
  EXPECT_TRUE(Has(Thrown([&] { LoadIsolated(halvo::ImportKind::kNative, kCrashy, missing); }),
                  "cannot start"));
  std::filesystem::remove_all(dir);
}

// A host started again must describe what was imported.
TEST(IsolatedLibrary, RestartRefusesALibraryThatChanged) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("isolate_swap_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "swapped.so";
  std::filesystem::copy_file(kCrashy, file);
  auto lib = LoadIsolated(halvo::ImportKind::kNative, file.string(), Settings());
  Caller c(*lib);
  std::filesystem::remove(file);
  std::filesystem::copy_file(kDsp, file);
  EXPECT_TRUE(Has(Thrown([&] { c.Call("Faults", "Segv"); }), "SIGSEGV"));
  EXPECT_EQ(Thrown([&] { c.Call("Faults", "Twice", "", {{Value::Double(1)}}); }),
            "Library swapped.so cannot be started again: its file now describes other types or "
            "methods than when it was imported****restart the server to import it anew");
  std::filesystem::remove_all(dir);
}

TEST(IsolatedLibrary, EveryKindLoadsInItsHost) {
  const std::string root = HALVOD_TEST_LIBROOT;
  for (auto [kind, file] : {std::pair{halvo::ImportKind::kXol, root + "/xolstats.xol"},
                            std::pair{halvo::ImportKind::kDriver, root + "/dmm.drv"}}) {
    SCOPED_TRACE(file);
    auto lib = LoadIsolated(kind, file, Settings());
    EXPECT_FALSE(lib->TypeNames().empty());
  }
}

// A result or an argument larger than a lane may carry fails that call with
// the limit's text; the lane serves the next call as before.
TEST(IsolatedLibrary, TransfersPastTheLimitFailThatCallOnly) {
  auto settings = Settings();
  settings->max_transfer_bytes = 1 << 20;
  auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, settings);
  Caller c(*lib);
  const int64_t pid = c.Pid();
  const std::vector<Value> big(1 << 18, Value::Double(1));  // 2 MB packed
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { c.Call("Faults", "Ramp", "", {{Value::Int(1 << 18)}}); },
           [&] { c.Call("Faults", "Echo", "", {big}); }}) {
    const std::string error = Thrown(call);
    EXPECT_TRUE(Has(error, "bytes of shared memory, more than the 1048576 allowed")) << error;
    const auto results = c.Call("Faults", "Ramp", "", {{Value::Int(1 << 16)}});
    ASSERT_EQ(results.back().native_count, size_t{1} << 16);
    EXPECT_EQ(static_cast<const double*>(results.back().native_begin)[(1 << 16) - 1],
              1.0 + ((1 << 16) - 1) / 4.0);
  }
  EXPECT_EQ(c.Pid(), pid);
}

// A ".xol" binding's output arrays take the same way through the lane:
// exact, whether they fit in the lane's region or not (yet).
TEST(IsolatedLibrary, XolOutputArraysAreExactThroughTheLane) {
  auto lib = LoadIsolated(halvo::ImportKind::kXol,
                          std::string(HALVOD_TEST_LIBROOT) + "/xolstats.xol", Settings());
  Caller c(*lib);
  for (size_t n : {size_t{1} << 18, size_t{1} << 18, size_t{1000}, size_t{1} << 19}) {
    SCOPED_TRACE(n);
    std::vector<Value> x(n);
    for (size_t k = 0; k < n; ++k) x[k] = Value::Double(static_cast<double>(k) * 0.25 - 1e3);
    const auto results = c.Call("Stats", "Scale", "", {x, {Value::Double(3)}});
    ASSERT_FALSE(results.empty());
    const halvo::ResultValue& y = results.front();
    ASSERT_EQ(y.native_type, halvo::NativeType::kDouble);
    ASSERT_EQ(y.native_count, n);
    const auto* got = static_cast<const double*>(y.native_begin);
    size_t differ = 0;
    for (size_t k = 0; k < n; ++k) differ += got[k] != x[k].re * 3;
    EXPECT_EQ(differ, 0u);
  }
}

TEST(IsolatedLibrary, DestructionEndsTheHost) {
  int64_t pid;
  {
    auto lib = LoadIsolated(halvo::ImportKind::kNative, kCrashy, Settings());
    pid = Caller(*lib).Pid();
    EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), 0);
  }
  EXPECT_EQ(kill(static_cast<pid_t>(pid), 0), -1);
}

TEST(IsolateLoaders, IsolatesOnlyWhatIsAsked) {
  const std::filesystem::path libroot = std::filesystem::canonical(HALVOD_TEST_LIBROOT);
  const std::filesystem::path crashy_dir = std::filesystem::canonical(HALVOD_TEST_CRASHY_DIR);
  struct Case {
    bool all;
    std::vector<std::filesystem::path> roots;
    bool isolated;  // crashy.so
  };
  const Case cases[] = {{true, {}, true},
                        {false, {libroot, crashy_dir}, true},
                        {false, {libroot}, false},
                        {false, {}, false}};
  for (const Case& c : cases) {
    LibraryLoaders loaders;
    loaders.native = LoadNativeLibrary;
    IsolateLoaders(loaders, Settings(), c.all, c.roots);
    EXPECT_EQ(Caller(*loaders.native(kCrashy)).Pid() != getpid(), c.isolated);
    EXPECT_FALSE(loaders.xol);  // no loader, none made up
  }
}

// This process's children that have not ended, whichever thread started
// them; with `zombies`, those ended and not yet reaped too.
std::set<pid_t> Children(bool zombies = false) {
  std::set<pid_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream list(task.path() / "children");
    for (pid_t pid; list >> pid;) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string field, name, state;
      if (stat >> field >> name >> state && (zombies || state != "Z")) out.insert(pid);
    }
  }
  return out;
}

std::set<pid_t> Without(std::set<pid_t> all, const std::set<pid_t>& old) {
  for (pid_t pid : old) all.erase(pid);
  return all;
}

// Whether `holds` comes true within 10 s, looking every 10 ms.
bool Eventually(const std::function<bool()>& holds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!holds()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

// Isolating loaders start one host ahead of the first import. That import
// takes it; a spare that ended while it waited is not taken for a
// library's host (the import starts one instead, rather than failing with
// the spare's death). Each library gets a host of its own, halvod runs no
// process beyond one per library once the spare is taken, and none
// outlives the loaders.
TEST(IsolateLoaders, TheSpareHostServesTheFirstImportAndEndsWithTheLoaders) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the spare was killed while it waited" : "the spare waited");
    const std::set<pid_t> before = Children(true);
    {
      LibraryLoaders loaders;
      loaders.native = LoadNativeLibrary;
      IsolateLoaders(loaders, Settings(), true, {});
      const std::set<pid_t> started = Without(Children(), before);
      ASSERT_EQ(started.size(), 1u) << "one spare";
      const pid_t spare = *started.begin();
      if (killed) {
        ASSERT_EQ(kill(spare, SIGKILL), 0);
        ASSERT_TRUE(Eventually([&] { return Children().count(spare) == 0; }));
      }
      std::vector<std::unique_ptr<HostedLibrary>> libraries;
      std::set<pid_t> hosts;
      for (int k = 0; k < 3; ++k) {
        libraries.push_back(loaders.native(kCrashy));
        const auto pid = static_cast<pid_t>(Caller(*libraries.back()).Pid());
        EXPECT_NE(pid, getpid());
        if (k == 0) {
          EXPECT_EQ(pid == spare, !killed) << "the first import takes the spare";
        }
        EXPECT_TRUE(hosts.insert(pid).second) << "two libraries in one host process";
        EXPECT_EQ(Without(Children(), before), hosts) << "a process beside the libraries' hosts";
      }
    }
    EXPECT_TRUE(Eventually([&] { return Without(Children(true), before).empty(); }))
        << "a host or the spare outlived the loaders";
  }
}

}  // namespace
}  // namespace halvod

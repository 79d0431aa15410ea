// isolate_bench: what library isolation costs, side by side in one run.
//
// 1. Through KsInstClient against two halvod processes, one hosting dsp.dll
//    in-process and one with --isolate: Call() of Dsp.Mac (scalar),
//    Call() + `>> Array` of Dsp.Ramp with 1,000,000 Double elements (and
//    10,000, 100,000 and 4,000,000: below, around and past the sizes a lane
//    starts with and grows to), and BenchNative.Sum of 1,000,000 (and
//    100,000) Double arguments.
// 2. The host exchange alone, without the network: HostedLibrary::Invoke of
//    the same methods on the native host and on the isolated wrapper, so that
//    the difference in (1) can be told apart from the rest of the call.
//
// Samples of both sides are taken in alternating blocks so that drift of the
// machine hits both alike. Prints medians and ratios against the targets.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "bench/program.h"
#include "bench/side_by_side.h"
#include "server/isolate/isolated_library.h"
#include "server/native/native_library.h"
#include "server/testing/halvod_process.h"

namespace {

using bench::AlternateMedians;
using bench::Clock;
using bench::Die;
using bench::ForEachOption;
using bench::Nanos;
using bench::WholeNumber;

struct Options {
  std::string halvod = ISOLATE_BENCH_HALVOD;
  std::string library_root = ISOLATE_BENCH_LIBROOT;
  int iterations = 20000;     // scalar calls per side
  int array_iterations = 40;  // array deliveries per side
  int elements = 1000000;
};

const char kUsage[] =
    "usage: isolate_bench [options]\n"
    "Starts two halvod on 127.0.0.1, one with --isolate, and compares calls of dsp.dll.\n"
    "  --halvod PATH            the server program (default: the one built here)\n"
    "  --library-root DIR       holds dsp.dll (default: the example libraries)\n"
    "  --iterations N           scalar calls per side (default: 20000)\n"
    "  --array-iterations N     array deliveries per side (default: 40)\n"
    "  --elements N             elements of the array result (default: 1000000)\n"
    "  --help                   this text\n";

int PositiveInt(const char* text, const char* option) {
  return WholeNumber(text, option, 1, 100000000);
}

Options Parse(int argc, char** argv) {
  Options o;
  ForEachOption(argc, argv, kUsage, [&o](const std::string& a, const char* v) {
    if (a == "--halvod") {
      o.halvod = v;
    } else if (a == "--library-root") {
      o.library_root = v;
    } else if (a == "--iterations") {
      o.iterations = PositiveInt(v, "--iterations");
    } else if (a == "--array-iterations") {
      o.array_iterations = PositiveInt(v, "--array-iterations");
    } else if (a == "--elements") {
      o.elements = PositiveInt(v, "--elements");
    } else {
      return false;
    }
    return true;
  });
  return o;
}

void Row(const char* what, double in_process, double isolated, double unit, const char* name,
         double target) {
  const double ratio = isolated / in_process;
  std::printf("  %-30s in-process %9.3f %s   isolated %9.3f %s   ratio %.3f", what,
              in_process / unit, name, isolated / unit, name, ratio);
  if (target > 0) std::printf("   target <= %.2f %s", target, bench::Verdict(ratio, target));
  std::printf("\n");
}

KsMethodInterface* Method(KsInstClient& client, const char* name, int args) {
  KsMethodInterface* m = client.GetKsMethod(name, args, 0);
  if (m == nullptr) Die(std::string("dsp.dll has no method ") + name);
  return m;
}

double MacOnce(KsMethodInterface& m, double x) {
  m << x << 2.0 << 0.5;
  auto t0 = Clock::now();
  m.Call();
  auto t1 = Clock::now();
  double d = 0;
  m >> d;
  if (d != x * 2.0 + 0.5) Die("Mac answered a wrong value");
  return Nanos(t0, t1);
}

double RampOnce(KsMethodInterface& m, int n) {
  m << n;
  auto t0 = Clock::now();
  m.Call();
  Array out;
  m >> out;
  auto t1 = Clock::now();
  const bool right = out.getSize() == n && out.m_doubleArray[n - 1] == static_cast<double>(n - 1);
  out.free();
  if (!right) Die("Ramp delivered wrong elements");
  return Nanos(t0, t1);
}

// The array sizes of a table, each once, smallest first.
std::vector<int> Sizes(std::vector<int> sizes) {
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

halvod::testing::HalvodProcess* Start(const Options& o, bool isolate) {
  halvod::testing::HalvodOptions options;
  options.program = o.halvod;
  options.roots = {o.library_root};
  options.extra_args = {"--listen", "127.0.0.1"};
  if (isolate) options.extra_args.push_back("--isolate");
  auto* server = new halvod::testing::HalvodProcess(options);
  if (server->port() == 0) Die(server->failure());
  return server;
}

// The host exchange alone: one Invoke through each HostedLibrary.
void HostExchange(const Options& o) {
  const std::string file = o.library_root + "/libdsp.so";
  auto settings = std::make_shared<halvod::IsolationSettings>();
  settings->program = o.halvod;
  settings->args = {"--library-root", o.library_root};
  std::unique_ptr<halvod::HostedLibrary> local = halvod::LoadNativeLibrary(file);
  std::unique_ptr<halvod::HostedLibrary> isolated =
      halvod::LoadIsolated(halvo::ImportKind::kNative, file, settings);
  auto index = [&](const char* name) {
    const auto methods = local->Methods("Dsp");
    for (uint32_t k = 0; k < methods.size(); ++k) {
      if (methods[k].name == name) return k;
    }
    Die(std::string("dsp.dll has no method ") + name);
  };
  const uint32_t mac = index("Mac"), ramp = index("Ramp");
  const std::vector<halvo::Value> a = {halvo::Value::Double(3)}, b = {halvo::Value::Double(2)},
                                  c = {halvo::Value::Double(0.5)},
                                  n = {halvo::Value::Int(o.elements)};
  auto invoke = [](halvod::HostedLibrary& lib, uint32_t method,
                   const std::vector<const std::vector<halvo::Value>*>& args) {
    std::vector<halvo::ResultValue> results;
    auto t0 = Clock::now();
    lib.Invoke("Dsp", method, "", args, results);
    return Nanos(t0, Clock::now());
  };
  std::printf("\nthe host exchange alone (HostedLibrary::Invoke, no network):\n");
  auto scalar = AlternateMedians(
      o.iterations, 1000,
      [&] {
        return invoke(*local, mac, {&a, &b, &c});
      },
      [&] {
        return invoke(*isolated, mac, {&a, &b, &c});
      });
  Row("Invoke of Mac", scalar.first, scalar.second, 1e3, "us", 0);
  std::printf("  %-30s %.3f us per call\n", "isolation's own cost",
              (scalar.second - scalar.first) / 1e3);
  auto array = AlternateMedians(
      o.array_iterations, 5, [&] { return invoke(*local, ramp, {&n}); },
      [&] { return invoke(*isolated, ramp, {&n}); });
  Row("Invoke of Ramp(n)", array.first, array.second, 1e6, "ms", 0);
  std::printf("  %-30s %.3f ms per call\n", "isolation's own cost",
              (array.second - array.first) / 1e6);
}

void Run(const Options& o) {
  std::unique_ptr<halvod::testing::HalvodProcess> plain(Start(o, false));
  std::unique_ptr<halvod::testing::HalvodProcess> isolated(Start(o, true));
  std::printf("halvod in-process on 127.0.0.1:%u, --isolate on 127.0.0.1:%u, dsp.dll in %s\n",
              plain->port(), isolated->port(), o.library_root.c_str());
  KsInstClient c_plain("dsp.dll", "Dsp", "127.0.0.1", plain->port());
  KsInstClient c_iso("dsp.dll", "Dsp", "127.0.0.1", isolated->port());
  std::unique_ptr<KsMethodInterface> mac_plain(Method(c_plain, "Mac", 3)),
      mac_iso(Method(c_iso, "Mac", 3)), ramp_plain(Method(c_plain, "Ramp", 1)),
      ramp_iso(Method(c_iso, "Ramp", 1));

  std::printf("\nthrough KsInstClient and halvod (medians of %d scalar calls, %d arrays):\n",
              o.iterations, o.array_iterations);
  double x = 0;
  AlternateMedians(
      std::min(o.iterations, 2000), 500, [&] { return MacOnce(*mac_plain, x += 1); },
      [&] { return MacOnce(*mac_iso, x += 1); });
  auto scalar = AlternateMedians(
      o.iterations, 1000, [&] { return MacOnce(*mac_plain, x += 1); },
      [&] { return MacOnce(*mac_iso, x += 1); });
  Row("scalar Call() of Mac", scalar.first, scalar.second, 1e3, "us", 1.5);
  // The result direction. The --elements row is the one with a target of
  // its own; a small array costs what a scalar call does.
  char what[64];
  for (const int n : Sizes({10000, 100000, o.elements, 4000000})) {
    AlternateMedians(
        3, 3, [&] { return RampOnce(*ramp_plain, n); }, [&] { return RampOnce(*ramp_iso, n); });
    auto array = AlternateMedians(
        o.array_iterations, 5, [&] { return RampOnce(*ramp_plain, n); },
        [&] { return RampOnce(*ramp_iso, n); });
    std::snprintf(what, sizeof what, "%d-Double result of Ramp", n);
    const bool small = n < 100000;
    Row(what, array.first, array.second, small ? 1e3 : 1e6, small ? "us" : "ms",
        small ? 1.5 : 1.15);
  }

  // The input direction: a packed array of doubles into BenchNative.Sum.
  KsInstClient b_plain("bench_native.dll", "BenchNative", "127.0.0.1", plain->port());
  KsInstClient b_iso("bench_native.dll", "BenchNative", "127.0.0.1", isolated->port());
  std::unique_ptr<KsMethodInterface> sum_plain(Method(b_plain, "Sum", 1)),
      sum_iso(Method(b_iso, "Sum", 1));
  for (const int n : Sizes({100000, o.elements})) {
    std::vector<double> input(static_cast<size_t>(n));
    for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<double>(k % 7);
    double expected = 0;
    for (double v : input) expected += v;
    Array in(input.data(), n);
    auto sum_once = [&](KsMethodInterface& m) {
      m << in;  // pushed before the clock starts: the client's part, alike for both
      auto t0 = Clock::now();
      m.Call();
      auto t1 = Clock::now();
      double got = 0;
      m >> got;
      if (got != expected) Die("Sum answered a wrong value");
      return Nanos(t0, t1);
    };
    AlternateMedians(
        3, 3, [&] { return sum_once(*sum_plain); }, [&] { return sum_once(*sum_iso); });
    auto input_row = AlternateMedians(
        o.array_iterations, 5, [&] { return sum_once(*sum_plain); },
        [&] { return sum_once(*sum_iso); });
    std::snprintf(what, sizeof what, "%d-Double argument of Sum", n);
    Row(what, input_row.first, input_row.second, 1e6, "ms", 1.5);
  }

  HostExchange(o);
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("isolate_bench");
  const Options o = Parse(argc, argv);
  return bench::RunOrDie([&o] { Run(o); });
}

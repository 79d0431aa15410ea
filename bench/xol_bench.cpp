// xol_bench: what a call through a ".xol" binding (libffi) costs against
// the same call through a library written against halvo_native.h, side by
// side in one run against one halvod.
//
// 1. A scalar: Call() of Math.Hypot of cmath.xol (libm's hypot) against
//    BenchNative.Hypot of the native example bench_native.
// 2. An array: Call() and >> Array of Stats.Scale of xolstats.xol with a
//    1,000,000-double argument and result, against BenchNative.Scale doing
//    the same work.
//
// halvod is started here on a free loopback port, allowing libm.so.6.
// Prints the medians, p99s and the ratios.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "bench/program.h"
#include "bench/side_by_side.h"
#include "server/testing/halvod_process.h"

namespace {

using bench::Alternate;
using bench::Clock;
using bench::Compare;
using bench::Die;
using bench::ForEachOption;
using bench::Nanos;
using bench::Summarise;
using bench::Verdict;
using bench::WholeNumber;

struct Options {
  std::string halvod = XOL_BENCH_HALVOD;
  std::string library_root = XOL_BENCH_LIBROOT;
  int iterations = 20000;     // scalar calls per side
  int array_iterations = 40;  // array calls per side
  int elements = 1000000;     // elements of the array argument and result
};

const char kUsage[] =
    "usage: xol_bench [options]\n"
    "Starts halvod on 127.0.0.1 and compares calls through \".xol\" bindings with the same\n"
    "calls through a native-header library.\n"
    "  --halvod PATH            the server program (default: the one built here)\n"
    "  --library-root DIR       the server's library root, holding cmath.xol, xolstats.xol\n"
    "                           and the bench_native library\n"
    "  --iterations N           scalar calls per side (default: 20000)\n"
    "  --array-iterations N     array calls per side (default: 40)\n"
    "  --elements N             elements of the array (default: 1000000)\n"
    "  --help                   this text\n";

int Count(const char* text, const char* option) { return WholeNumber(text, option, 1, 16000000); }

Options Parse(int argc, char** argv) {
  Options o;
  ForEachOption(argc, argv, kUsage, [&o](const std::string& a, const char* v) {
    if (a == "--halvod") {
      o.halvod = v;
    } else if (a == "--library-root") {
      o.library_root = v;
    } else if (a == "--iterations") {
      o.iterations = Count(v, "--iterations");
    } else if (a == "--array-iterations") {
      o.array_iterations = Count(v, "--array-iterations");
    } else if (a == "--elements") {
      o.elements = Count(v, "--elements");
    } else {
      return false;
    }
    return true;
  });
  return o;
}

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o) {}

  void Run() {
    halvod::testing::HalvodOptions server_options;
    server_options.program = o_.halvod;
    server_options.roots = {o_.library_root};
    server_options.extra_args = {"--allow-system-library", "libm.so.6"};
    halvod::testing::HalvodProcess server(server_options);
    if (server.port() == 0) Die(server.failure());
    std::printf("halvod on %u\n", server.port());
    const int port = server.port();

    KsInstClient math("cmath.xol", "Math", "127.0.0.1", port);
    KsInstClient stats("xolstats.xol", "Stats", "127.0.0.1", port);
    KsInstClient native("bench_native.dll", "BenchNative", "127.0.0.1", port);
    std::unique_ptr<KsMethodInterface> xol_hypot(math.GetKsMethod("Hypot", 2, 0));
    std::unique_ptr<KsMethodInterface> native_hypot(native.GetKsMethod("Hypot", 2, 0));
    std::unique_ptr<KsMethodInterface> xol_scale(stats.GetKsMethod("Scale", 2, 0));
    std::unique_ptr<KsMethodInterface> native_scale(native.GetKsMethod("Scale", 2, 0));
    if (!xol_hypot || !native_hypot || !xol_scale || !native_scale) Die("a method is missing");

    const double scalar = Scalar(*native_hypot, *xol_hypot);
    const double array = Arrays(*native_scale, *xol_scale);
    std::printf("\nratios (.xol binding / native library, medians):\n");
    std::printf("  hypot               %.3f   target <= 1.1   %s\n", scalar, Verdict(scalar, 1.1));
    std::printf("  %d-double Scale  %.3f   target <= 1.1   %s\n", o_.elements, array,
                Verdict(array, 1.1));
  }

 private:
  double Scalar(KsMethodInterface& native, KsMethodInterface& xol) {
    double x = 3.0;
    auto once = [&x](KsMethodInterface& m) {
      m << x << 4.0;
      auto t0 = Clock::now();
      m.Call();
      double r = 0;
      m >> r;
      auto t1 = Clock::now();
      if (r <= 4.0) Die("Hypot answered a wrong value");
      x += 1.0;
      return Nanos(t0, t1);
    };
    std::vector<double> native_s, xol_s;
    Alternate(
        o_.iterations, 1000, 500, [&] { return once(native); }, [&] { return once(xol); },
        &native_s, &xol_s);
    return Compare("Hypot(x, 4), microseconds", o_.iterations, "native library (halvo_native.h)",
                   Summarise(native_s), "cmath.xol over libm (libffi)", Summarise(xol_s), 1e3,
                   "us");
  }

  double Arrays(KsMethodInterface& native, KsMethodInterface& xol) {
    std::vector<double> input(static_cast<size_t>(o_.elements));
    for (size_t k = 0; k < input.size(); ++k) input[k] = static_cast<double>(k);
    Array x(input.data(), o_.elements);
    // The inputs are pushed before the clock starts: that part is the
    // client's alone and the same for both routes.
    auto once = [&](KsMethodInterface& m) {
      m << x << 0.5;
      auto t0 = Clock::now();
      m.Call();
      Array y;
      m >> y;
      auto t1 = Clock::now();
      const bool right = y.getSize() == o_.elements &&
                         y.getDoubleElement(o_.elements - 1) == 0.5 * (o_.elements - 1);
      y.free();
      if (!right) Die("Scale answered a wrong array");
      return Nanos(t0, t1);
    };
    std::vector<double> native_s, xol_s;
    Alternate(
        o_.array_iterations, 5, 3, [&] { return once(native); }, [&] { return once(xol); },
        &native_s, &xol_s);
    const std::string title =
        "Scale of " + std::to_string(o_.elements) + " doubles (Call() and >> Array), milliseconds";
    return Compare(title.c_str(), o_.array_iterations, "native library (halvo_native.h)",
                   Summarise(native_s), "xolstats.xol (libffi)", Summarise(xol_s), 1e6, "ms");
  }

  const Options o_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("xol_bench");
  const Options o = Parse(argc, argv);
  return bench::RunOrDie([&o] { Bench(o).Run(); });
}

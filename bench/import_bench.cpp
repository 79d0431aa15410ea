// import_bench: the first import of a type of 1,000 methods, for every host
// (native library, ".xol" file, driver file, each also under --isolate),
// against the 20 ms target, and beside another halvod (an older build) when
// one is given.
//
// Each sample starts a fresh server and takes two imports on it: the first
// import the process makes (with the server's memory: its peak resident size
// during the import over its size before, and what it keeps), then the
// first import of a second file (another copy under a new name), on a server
// that has imported before. Servers are sampled in turn, so that drift of a
// shared machine hits them alike. An isolated library is read in its host
// process, whose memory is not counted.
//
// Prints the medians, the ratio to the other halvod and each host's
// verdict against the target.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KsInstClient.h"
#include "bench/program.h"
#include "bench/side_by_side.h"
#include "bench/wide_files.h"
#include "server/testing/halvod_process.h"

namespace {

using bench::Clock;
using bench::Die;
using bench::ForEachOption;
using bench::Nanos;
using bench::Summarise;
using bench::Verdict;
using bench::WholeNumber;

constexpr int kMethods = 1000;  // bench_wide's count; the generated files match it
constexpr double kImportTargetMs = 20;

struct Options {
  std::string halvod = IMPORT_BENCH_HALVOD;
  std::string base_halvod;  // empty: no other halvod
  std::string library_root = IMPORT_BENCH_LIBROOT;
  int imports = 7;  // first imports per host and halvod
  int only = -1;    // one host kind alone (for profiling); -1: all
};

const char kUsage[] =
    "usage: import_bench [options]\n"
    "Starts halvod on 127.0.0.1 (once plain, once with --isolate) and times the first import\n"
    "of a type of 1,000 methods for every host, with the server's memory, against the 20 ms\n"
    "target.\n"
    "  --halvod PATH            the server program (default: the one built here)\n"
    "  --base-halvod PATH       another server program (e.g. an older build), sampled in turn\n"
    "                           with the first and compared with it\n"
    "  --library-root DIR       the library root holding the bench_wide library\n"
    "  --imports N              first imports per host and server (default: 7)\n"
    "  --only HOST              one host alone (e.g. under perf): native, isolate, xol,\n"
    "                           xol-isolate, driver or driver-isolate\n"
    "  --help                   this text\n";

Options Parse(int argc, char** argv) {
  Options o;
  ForEachOption(argc, argv, kUsage, [&o](const std::string& a, const char* v) {
    if (a == "--halvod") {
      o.halvod = v;
    } else if (a == "--base-halvod") {
      o.base_halvod = v;
    } else if (a == "--library-root") {
      o.library_root = v;
    } else if (a == "--imports") {
      o.imports = WholeNumber(v, "--imports", 1, 100);
    } else if (a == "--only") {
      const std::string h = v;
      const char* const names[] = {"native", "isolate",     "xol",
                                   "driver", "xol-isolate", "driver-isolate"};
      o.only = -2;
      for (int k = 0; k < 6; ++k) {
        if (h == names[k]) o.only = k;
      }
      if (o.only == -2) Die("--only takes a host named in --help, not " + h);
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// A figure of /proc/<pid>/status in kB ("VmRSS", "VmHWM"); 0 when unread.
long StatusKb(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string head = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.compare(0, head.size(), head) == 0) return std::atol(line.c_str() + head.size());
  }
  return 0;
}

// Resets the process's resident high-water mark to its present size.
void ResetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
}

enum HostKind { kNative, kIsolated, kXol, kDriver, kXolIsolated, kDriverIsolated, kHostKinds };
bool Isolated(int h) { return h == kIsolated || h == kXolIsolated || h == kDriverIsolated; }
const char* const kHostNames[kHostKinds] = {
    "native library", "native library, --isolate", ".xol file",
    "driver file",    ".xol file, --isolate",      "driver file, --isolate"};

// One halvod build and its samples.
struct Side {
  std::string label;
  std::string program;
  std::vector<double> ms[kHostKinds], again_ms[kHostKinds], peak_kb[kHostKinds],
      kept_kb[kHostKinds];
};

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o) {}

  void Run() {
    char scratch[] = "/tmp/import_bench.XXXXXX";
    if (mkdtemp(scratch) == nullptr) Die("cannot make a scratch folder");
    scratch_ = scratch;
    native_ = bench::ReadAll(o_.library_root + "/libbench_wide.so");
    if (native_.empty()) Die("no libbench_wide.so in " + o_.library_root);
    xol_ = bench::WideXol(kMethods);
    driver_ = bench::WideDriver(kMethods);

    std::vector<std::unique_ptr<Side>> sides;
    auto add = [&sides](const char* label, const std::string& program) {
      sides.push_back(std::make_unique<Side>());
      sides.back()->label = label;
      sides.back()->program = program;
    };
    add("this halvod", o_.halvod);
    if (!o_.base_halvod.empty()) add("base halvod", o_.base_halvod);
    std::printf("first import of a type of %d methods, %d fresh servers per host and halvod\n",
                kMethods, o_.imports);
    for (const auto& side : sides) {
      std::printf("  %s: %s\n", side->label.c_str(), side->program.c_str());
    }
    for (int h = 0; h < kHostKinds; ++h) {
      if (o_.only >= 0 && h != o_.only) continue;
      for (int k = 0; k < o_.imports; ++k) {
        // Who goes first alternates, so that neither always follows the other.
        for (size_t n = 0; n < sides.size(); ++n) {
          const size_t s = (n + static_cast<size_t>(k)) % sides.size();
          Sample(*sides[s], s, h, k);
        }
      }
    }
    Report(sides);
    for (const std::string& f : written_) std::remove(f.c_str());
    rmdir(scratch_.c_str());
  }

 private:
  // Writes copy `k` of host `h`'s file for side `s` and answers the path a
  // client asks for.
  std::string Copy(size_t s, int h, int k) {
    const std::string tag = std::to_string(s) + "_" + std::to_string(k);
    std::string file, asked;
    const std::string* text = nullptr;
    switch (h) {
      case kNative:
      case kIsolated:
        // Each host its own copies: a library is one server's first import once.
        file = "libwide" + std::to_string(h) + "_" + tag + ".so";
        asked = "wide" + std::to_string(h) + "_" + tag + ".dll";
        text = &native_;
        break;
      case kXol:
      case kXolIsolated:
        file = asked = "xwide" + std::to_string(h) + "_" + tag + ".xol";
        text = &xol_;
        break;
      default:
        file = asked = "dwide" + std::to_string(h) + "_" + tag + ".drv";
        text = &driver_;
        break;
    }
    bench::WriteFile(scratch_ + "/" + file, *text);
    written_.push_back(scratch_ + "/" + file);
    return asked;
  }

  // One fresh server of `side` for host `h`: its first import, then another.
  void Sample(Side& side, size_t s, int h, int k) {
    halvod::testing::HalvodOptions options;
    options.program = side.program;
    options.roots = {scratch_};
    options.extra_args = {"--listen", "127.0.0.1", "--allow-system-library", "libm.so.6"};
    if (Isolated(h)) options.extra_args.push_back("--isolate");
    halvod::testing::HalvodProcess server(options);
    if (server.port() == 0) Die(side.label + ": " + server.failure());
    const pid_t pid = server.pid();
    const std::string first = Copy(s, h, 2 * k), second = Copy(s, h, 2 * k + 1);
    ResetPeak(pid);
    const long before = StatusKb(pid, "VmRSS");
    side.ms[h].push_back(ImportMs(first, server.port()));
    const long peak = StatusKb(pid, "VmHWM");
    const long after = StatusKb(pid, "VmRSS");
    side.peak_kb[h].push_back(static_cast<double>(peak - before));
    side.kept_kb[h].push_back(static_cast<double>(after - before));
    side.again_ms[h].push_back(ImportMs(second, server.port()));
  }

  static double ImportMs(const std::string& file, uint16_t port) {
    const auto t0 = Clock::now();
    { KsInstClient client(file.c_str(), "Wide", "127.0.0.1", port); }
    return Nanos(t0, Clock::now()) / 1e6;
  }

  void Report(const std::vector<std::unique_ptr<Side>>& sides) {
    std::vector<std::string> verdicts;
    for (int h = 0; h < kHostKinds; ++h) {
      if (o_.only >= 0 && h != o_.only) continue;
      std::printf("\n%s:\n", kHostNames[h]);
      double slower = 0, this_first = 0, this_again = 0;
      for (size_t s = 0; s < sides.size(); ++s) {
        const Side& side = *sides[s];
        const bench::Stats t = Summarise(side.ms[h]);
        const bench::Stats again = Summarise(side.again_ms[h]);
        std::printf(
            "  %-12s first import %8.2f ms (p99 %8.2f), a second file %8.2f ms; memory of the "
            "first: peak +%5.1f MB, kept +%5.1f MB\n",
            side.label.c_str(), t.median, t.p99, again.median,
            Summarise(side.peak_kb[h]).median / 1024, Summarise(side.kept_kb[h]).median / 1024);
        if (s == 0) {
          slower = std::max(t.median, again.median);
          this_first = t.median;
          this_again = again.median;
        } else {
          std::printf("  ratio %s / %s: first %.3f, second file %.3f\n", sides[0]->label.c_str(),
                      side.label.c_str(), this_first / t.median, this_again / again.median);
        }
      }
      char line[160];
      std::snprintf(line, sizeof line,
                    "  %-27s first import %8.2f ms, the slower of the two (<= %.0f: %s)\n",
                    kHostNames[h], slower, kImportTargetMs, Verdict(slower, kImportTargetMs));
      verdicts.push_back(line);
    }
    std::printf("\ntargets (%s):\n", sides[0]->label.c_str());
    for (const std::string& v : verdicts) std::printf("%s", v.c_str());
  }

  const Options o_;
  std::string scratch_, native_, xol_, driver_;
  std::vector<std::string> written_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("import_bench");
  const Options o = Parse(argc, argv);
  return bench::RunOrDie([&o] { Bench(o).Run(); });
}

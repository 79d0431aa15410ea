// lookup_bench: method lookup and first import on a type of 1,000 methods,
// for every host, beside the floor of walking the same names in memory.
//
// One type "Wide" of methods M0000..M0999 (each Hypot(Double, Double) ->
// Double) comes as a native library (bench_wide), as a ".xol" file over
// libm's hypot and as a driver file, all written here into a scratch library
// root; the native library is also imported by a second halvod with
// --isolate.
//
// 1. First import: the KsInstClient constructor on a file the server has
//    not seen (a fresh copy per sample), then its first GetKsMethod.
// 2. Lookup: GetKsMethod("M0999", 2, 0), the last method of the walk, as
//    the first lookup of a new client on the imported file, that client's
//    lookup of another name (M0500) right after, and the same lookup again
//    on a client that has looked up before, each against the 50 us target,
//    beside the floor of one plain round trip to the same server (a catalog
//    request on a connection of its own, alternated with the first lookups)
//    and beside walking 1,000 names and argument counts held in a vector.
//    A new client opens connections of its own and holds nothing of the
//    clients before it, so its first lookup costs what a new process's does.
//
// Prints the medians and each figure against its target.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "asio.hpp"
#include "bench/program.h"
#include "bench/side_by_side.h"
#include "bench/wide_files.h"
#include "halvo/wire/messages.h"
#include "server/testing/halvod_process.h"

namespace {

using bench::Alternate;
using bench::Clock;
using bench::Die;
using bench::ForEachOption;
using bench::Nanos;
using bench::Summarise;
using bench::Verdict;
using bench::WholeNumber;

constexpr int kMethods = 1000;  // bench_wide's count; the generated files match it
constexpr double kLookupTargetUs = 50;
constexpr double kImportTargetMs = 20;

struct Options {
  std::string halvod = LOOKUP_BENCH_HALVOD;
  std::string library_root = LOOKUP_BENCH_LIBROOT;
  int lookups = 2000;  // lookups per side
  int imports = 7;     // first imports per host
  int clients = 201;   // new clients on an imported file per host
};

const char kUsage[] =
    "usage: lookup_bench [options]\n"
    "Starts two halvod on 127.0.0.1 (one with --isolate) and times method lookup and the\n"
    "first import on a type of 1,000 methods for every host.\n"
    "  --halvod PATH            the server program (default: the one built here)\n"
    "  --library-root DIR       the library root holding the bench_wide library\n"
    "  --lookups N              lookups per side (default: 2000)\n"
    "  --imports N              first imports per host (default: 7)\n"
    "  --clients N              new clients on an imported file per host (default: 201)\n"
    "  --help                   this text\n";

Options Parse(int argc, char** argv) {
  Options o;
  ForEachOption(argc, argv, kUsage, [&o](const std::string& a, const char* v) {
    if (a == "--halvod") {
      o.halvod = v;
    } else if (a == "--library-root") {
      o.library_root = v;
    } else if (a == "--lookups") {
      o.lookups = WholeNumber(v, "--lookups", 1, 1000000);
    } else if (a == "--clients") {
      o.clients = WholeNumber(v, "--clients", 1, 10000);
    } else if (a == "--imports") {
      o.imports = WholeNumber(v, "--imports", 1, 100);
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// One plain round trip to a server: a catalog request on a connection of
// its own, greeted once. Every read gives up after 5 s.
class RoundTrip {
 public:
  explicit RoundTrip(uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::address_v4::loopback(), port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    timeval limit{5, 0};
    setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    halvo::wire::OutFrame hello;
    halvo::wire::BuildHello(hello, {"lookup_bench", ""});
    Exchange(hello);
    halvo::wire::BuildCatalogRequest(catalog_);
  }
  // One round trip; answers its nanoseconds.
  double Once() {
    auto t0 = Clock::now();
    Exchange(catalog_);
    return Nanos(t0, Clock::now());
  }

 private:
  void Exchange(const halvo::wire::OutFrame& request) {
    asio::write(socket_, std::array<asio::const_buffer, 2>{
                             asio::buffer(request.prefix(), halvo::wire::kLengthPrefixBytes),
                             asio::buffer(request.body(), request.body_size())});
    uint8_t prefix[halvo::wire::kLengthPrefixBytes];
    asio::read(socket_, asio::buffer(prefix));
    reply_.resize(halvo::wire::DecodeLength(prefix));
    asio::read(socket_, asio::buffer(reply_));
  }

  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  halvo::wire::OutFrame catalog_;
  std::vector<uint8_t> reply_;
};

// One way to reach the wide type: a server and a file name per sample.
struct Host {
  const char* name;
  int port;
  std::string (*file)(int copy);
};

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o) {}

  void Run() {
    char scratch[] = "/tmp/lookup_bench.XXXXXX";
    if (mkdtemp(scratch) == nullptr) Die("cannot make a scratch folder");
    scratch_ = scratch;
    const std::string native = bench::ReadAll(o_.library_root + "/libbench_wide.so");
    if (native.empty()) Die("no libbench_wide.so in " + o_.library_root);
    const std::string xol = bench::WideXol(kMethods), driver = bench::WideDriver(kMethods);
    // Copy 0 is the lookup sample's; copies 1.. are first imports. A library is
    // named by its file's stem, so each kind has stems of its own.
    for (int k = 0; k <= o_.imports; ++k) {
      bench::WriteFile(scratch_ + "/libwide" + std::to_string(k) + ".so", native);
      bench::WriteFile(scratch_ + "/xwide" + std::to_string(k) + ".xol", xol);
      bench::WriteFile(scratch_ + "/dwide" + std::to_string(k) + ".drv", driver);
    }

    halvod::testing::HalvodOptions options;
    options.program = o_.halvod;
    options.roots = {scratch_};
    options.extra_args = {"--listen", "127.0.0.1", "--allow-system-library", "libm.so.6"};
    halvod::testing::HalvodProcess plain(options);
    if (plain.port() == 0) Die(plain.failure());
    options.extra_args.push_back("--isolate");
    halvod::testing::HalvodProcess isolated(options);
    if (isolated.port() == 0) Die(isolated.failure());

    auto dll = [](int k) { return "wide" + std::to_string(k) + ".dll"; };
    const Host hosts[] = {
        {"native library", plain.port(), dll},
        {"native library, --isolate", isolated.port(), dll},
        {".xol file", plain.port(), [](int k) { return "xwide" + std::to_string(k) + ".xol"; }},
        {"driver file", plain.port(), [](int k) { return "dwide" + std::to_string(k) + ".drv"; }},
    };
    std::printf("halvod on %u and %u (--isolate); %d methods\n", plain.port(), isolated.port(),
                kMethods);
    std::vector<std::string> verdicts;
    for (const Host& h : hosts) verdicts.push_back(Measure(h));
    std::printf("\ntargets:\n");
    for (const std::string& v : verdicts) std::printf("%s", v.c_str());
    Clean();
  }

 private:
  std::string Measure(const Host& h) {
    std::printf("\n%s:\n", h.name);
    const std::string last = bench::WideMethodName(kMethods - 1);
    std::vector<double> imports, first_lookups;
    for (int k = 1; k <= o_.imports; ++k) {
      const std::string file = h.file(k);
      auto t0 = Clock::now();
      KsInstClient client(file.c_str(), "Wide", "127.0.0.1", h.port);
      auto t1 = Clock::now();
      std::unique_ptr<KsMethodInterface> m(client.GetKsMethod(last.c_str(), 2, 0));
      auto t2 = Clock::now();
      if (!m) Die(std::string(h.name) + ": " + last + " not found");
      imports.push_back(Nanos(t0, t1));
      first_lookups.push_back(Nanos(t1, t2));
    }
    const bench::Stats import = Summarise(imports);
    bench::PrintRow("first import (KsInstClient)", import, 1e6, "ms");
    bench::PrintRow("its first GetKsMethod", Summarise(first_lookups), 1e3, "us");

    // Clients on the imported file: the first lookup of each (which asks the
    // server), alternated with plain round trips to the same server.
    const std::string file = h.file(0);
    KsInstClient client(file.c_str(), "Wide", "127.0.0.1", h.port);
    delete client.GetKsMethod(last.c_str(), 2, 0);
    RoundTrip trip(static_cast<uint16_t>(h.port));
    const std::string middle = bench::WideMethodName(kMethods / 2);
    std::vector<double> other_s;  // each new client's lookup of a second name
    auto fresh_once = [&] {
      KsInstClient fresh(file.c_str(), "Wide", "127.0.0.1", h.port);
      auto t0 = Clock::now();
      std::unique_ptr<KsMethodInterface> m(fresh.GetKsMethod(last.c_str(), 2, 0));
      auto t1 = Clock::now();
      if (!m) Die(std::string(h.name) + ": " + last + " not found");
      auto t2 = Clock::now();
      std::unique_ptr<KsMethodInterface> other(fresh.GetKsMethod(middle.c_str(), 2, 0));
      other_s.push_back(Nanos(t2, Clock::now()));
      if (!other) Die(std::string(h.name) + ": " + middle + " not found");
      return Nanos(t0, t1);
    };
    std::vector<double> fresh_s, trip_s;
    Alternate(
        o_.clients, 10, 2, [&] { return trip.Once(); }, fresh_once, &trip_s, &fresh_s);
    other_s.erase(other_s.begin(), other_s.begin() + 2);  // those of the warm-up
    std::vector<std::string> names;
    std::vector<size_t> counts;
    for (int k = 0; k < kMethods; ++k) {
      names.push_back(bench::WideMethodName(k));
      counts.push_back(2);
    }
    volatile size_t sink = 0;
    auto floor_once = [&] {
      auto t0 = Clock::now();
      size_t found = names.size();
      for (size_t k = 0; k < names.size(); ++k) {
        if (names[k] == last && counts[k] == 2) {
          found = k;
          break;
        }
      }
      auto t1 = Clock::now();
      sink = sink + found;
      return Nanos(t0, t1);
    };
    auto lookup_once = [&] {
      auto t0 = Clock::now();
      std::unique_ptr<KsMethodInterface> m(client.GetKsMethod(last.c_str(), 2, 0));
      auto t1 = Clock::now();
      if (!m) Die(std::string(h.name) + ": " + last + " not found");
      return Nanos(t0, t1);
    };
    std::vector<double> floor_s, lookup_s;
    Alternate(o_.lookups, 100, 3, floor_once, lookup_once, &floor_s, &lookup_s);
    const bench::Stats fresh = Summarise(fresh_s), lookup = Summarise(lookup_s),
                       floor = Summarise(floor_s), round_trip = Summarise(trip_s);
    bench::PrintRow("a new client's first GetKsMethod", fresh, 1e3, "us");
    bench::PrintRow("floor: one plain round trip to halvod", round_trip, 1e3, "us");
    const bench::Stats other = Summarise(other_s);
    bench::PrintRow("its lookup of another name", other, 1e3, "us");
    bench::PrintRow("GetKsMethod again on one client", lookup, 1e3, "us");
    bench::PrintRow("floor: the same walk over a vector", floor, 1e3, "us");
    std::printf("  first lookup %.2f round trips; again %.2f walks over the vector\n",
                fresh.median / round_trip.median, lookup.median / floor.median);

    char line[512];
    const int n = std::snprintf(
        line, sizeof line,
        "  %-27s lookup %8.2f us (<= %.0f: %s)   first import %7.2f ms (<= %.0f: %s)\n", h.name,
        fresh.median / 1e3, kLookupTargetUs, Verdict(fresh.median / 1e3, kLookupTargetUs),
        import.median / 1e6, kImportTargetMs, Verdict(import.median / 1e6, kImportTargetMs));
    std::snprintf(line + n, sizeof line - static_cast<size_t>(n),
                  "  %-27s   a new client's first %.2f us (<= %.0f: %s), another name %.2f us "
                  "(<= %.0f: %s), again %.2f us (<= %.0f: %s); one round trip %.2f us\n",
                  "", fresh.median / 1e3, kLookupTargetUs,
                  Verdict(fresh.median / 1e3, kLookupTargetUs), other.median / 1e3, kLookupTargetUs,
                  Verdict(other.median / 1e3, kLookupTargetUs), lookup.median / 1e3,
                  kLookupTargetUs, Verdict(lookup.median / 1e3, kLookupTargetUs),
                  round_trip.median / 1e3);
    return line;
  }

  void Clean() {
    for (int k = 0; k <= o_.imports; ++k) {
      for (const char* f : {"/libwide%d.so", "/xwide%d.xol", "/dwide%d.drv"}) {
        char name[64];
        std::snprintf(name, sizeof name, f, k);
        std::remove((scratch_ + name).c_str());
      }
    }
    rmdir(scratch_.c_str());
  }

  const Options o_;
  std::string scratch_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("lookup_bench");
  const Options o = Parse(argc, argv);
  return bench::RunOrDie([&o] { Bench(o).Run(); });
}

// halvo_bench: what a method call through ksinst and halvod costs against the
// bare loopback network, measured in one run.
//
// 1. Scalar: Call() of Dsp.Mac (three Double inputs, one Double output),
//    against a raw TCP ping-pong that sends the very request bytes the
//    client sent and answers with the very response bytes halvod sent
//    (captured once through a recording relay).
// 2. Array: Call() plus `>> Array` of Dsp.Ramp with 1,000,000 Double
//    elements, against the same captured exchange (about 8 MB back) over a
//    raw loopback socket into a preallocated buffer.
// 3. Input: Call() of BenchNative.Sum with a 1,000,000-double Array
//    argument (about 8 MB out), against the same captured exchange raw.
// 4. Linearity: both directions at 0 ... 10M elements, ns per element,
//    each beside its raw transfer of the same bytes.
// 5. Throughput: Mac calls per second from 1, 8, 32, 64 and 128 client
//    threads (one connection each), beside raw ping-pong of the same bytes
//    over as many connections to a thread-per-connection echo server, with
//    each server's CPU per call (all its threads) and each side's p99
//    latency; and at 32 clients beside redis-benchmark PING at 32 (when
//    Redis is installed).
//
// Raw and halvo samples are taken in alternating blocks so that drift of the
// machine hits both alike, and in several rounds, each on fresh connections
// (so fresh threads on either side, which the system may place on other
// cores): a round that landed badly moves a median little. Prints medians,
// p99s and the ratios.
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "bench/loopback.h"
#include "bench/program.h"
#include "bench/side_by_side.h"
#include "server/testing/halvod_process.h"

namespace {

struct Options {
  std::string halvod = HALVO_BENCH_HALVOD;
  std::string library_root = HALVO_BENCH_LIBROOT;
  std::string library = "dsp.dll";
  int iterations = 20000;                // scalar round trips per side
  int array_iterations = 40;             // array deliveries per side
  int elements = 1000000;                // elements of the array result and argument
  int max_elements = 10000000;           // largest size of the linearity rows
  int seconds = 2;                       // per throughput row and side, all rounds
  int rounds = 5;                        // alternated rounds per scalar and throughput row
  int client_work_us = 0;                // client busy time between throughput calls
  std::vector<std::string> server_args;  // passed on to halvod
  std::string only;                      // comma-separated sections; empty: all
  std::vector<int> clients = {1, 8, 32, 64, 128};  // the throughput rows
  bool Runs(const char* section) const {
    if (only.empty()) return true;
    const std::string s = "," + only + ",";
    return s.find(std::string(",") + section + ",") != std::string::npos;
  }
};

const char kUsage[] =
    "usage: halvo_bench [options]\n"
    "Starts halvod on 127.0.0.1 and compares ksinst calls with raw loopback TCP.\n"
    "  --halvod PATH            the server program (default: the one built here)\n"
    "  --library-root DIR       the server's library root (default: the example libraries)\n"
    "  --library NAME           the library holding type Dsp (default: dsp.dll)\n"
    "  --iterations N           scalar round trips per side (default: 20000)\n"
    "  --array-iterations N     array deliveries per side (default: 40)\n"
    "  --elements N             elements of the array result and argument (default: 1000000)\n"
    "  --max-elements N         largest array of the size rows (default: 10000000)\n"
    "  --seconds N              time per throughput row and side, over all its rounds\n"
    "                           (default: 2)\n"
    "  --rounds N               rounds of the scalar and throughput rows, each on fresh\n"
    "                           connections, halvo and raw alternated (default: 5)\n"
    "  --server-arg ARG         one more argument for halvod, e.g. --server-arg --threads\n"
    "                           --server-arg 1 (repeatable)\n"
    "  --clients LIST           client threads of the throughput rows (default: 1,8,32,64,128)\n"
    "  --client-work US         each throughput client works this long (busy) between two\n"
    "                           calls, halvo and raw alike (default: 0, a tight loop)\n"
    "  --only SECTIONS          run only these, comma-separated: scalar, result, input,\n"
    "                           sizes, throughput, redis (default: all; for profiling one\n"
    "                           path). redis: 32 clients beside redis-benchmark PING, when\n"
    "                           redis-server and redis-benchmark are installed\n"
    "  --help                   this text\n";

int PositiveInt(const char* text, const char* option) {
  return bench::WholeNumber(text, option, 1, 100000000);
}

Options Parse(int argc, char** argv) {
  Options o;
  bench::ForEachOption(argc, argv, kUsage, [&o](const std::string& a, const char* v) {
    if (a == "--halvod") {
      o.halvod = v;
    } else if (a == "--library-root") {
      o.library_root = v;
    } else if (a == "--library") {
      o.library = v;
    } else if (a == "--iterations") {
      o.iterations = PositiveInt(v, "--iterations");
    } else if (a == "--array-iterations") {
      o.array_iterations = PositiveInt(v, "--array-iterations");
    } else if (a == "--elements") {
      o.elements = PositiveInt(v, "--elements");
    } else if (a == "--max-elements") {
      o.max_elements = PositiveInt(v, "--max-elements");
    } else if (a == "--seconds") {
      o.seconds = PositiveInt(v, "--seconds");
    } else if (a == "--rounds") {
      o.rounds = bench::WholeNumber(v, "--rounds", 1, 1000);
    } else if (a == "--clients") {
      o.clients.clear();
      const std::string list = v;
      for (size_t at = 0; at <= list.size();) {
        const size_t comma = std::min(list.find(',', at), list.size());
        o.clients.push_back(PositiveInt(list.substr(at, comma - at).c_str(), "--clients"));
        at = comma + 1;
      }
    } else if (a == "--client-work") {
      o.client_work_us = bench::WholeNumber(v, "--client-work", 0, 1000000);
    } else if (a == "--only") {
      o.only = v;
    } else if (a == "--server-arg") {
      o.server_args.push_back(v);
    } else {
      return false;
    }
    return true;
  });
  return o;
}

using bench::Alternate;
using bench::Clock;
using bench::Die;
using bench::Nanos;
using bench::PrintRow;
using bench::Stats;
using bench::Summarise;

// One exchange of a call, captured through the relay.
struct Exchange {
  bench::Bytes request, response;
};

// Runs `call` once through the relay and answers what crossed meanwhile.
Exchange Capture(bench::RecordingRelay& relay, const std::function<void()>& call) {
  size_t s0 = 0, c0 = 0, s1 = 0, c1 = 0;
  relay.Snapshot(&s0, &c0);
  call();
  relay.Snapshot(&s1, &c1);
  return {relay.ToServer(s0, s1), relay.ToClient(c0, c1)};
}

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o) {}

  void Run() {
    halvod::testing::HalvodOptions options;
    options.program = o_.halvod;
    options.roots = {o_.library_root};
    // Room for the 10M-element rows (80 MB) on both sides.
    options.extra_args = {"--listen", "127.0.0.1", "--max-frame", "256M", "--max-array", "32M"};
    setenv("HALVO_MAX_FRAME_BYTES", "256M", 0);
    setenv("HALVO_MAX_ARRAY_LENGTH", "32M", 0);
    options.extra_args.insert(options.extra_args.end(), o_.server_args.begin(),
                              o_.server_args.end());
    halvod::testing::HalvodProcess server(options);
    if (server.port() == 0) throw server.failure();
    std::printf("halvod on 127.0.0.1:%u, library %s in %s\n", server.port(), o_.library.c_str(),
                o_.library_root.c_str());
    port_ = server.port();
    CaptureExchanges(server.port());

    KsInstClient client(o_.library.c_str(), "Dsp", "127.0.0.1", server.port());
    std::unique_ptr<KsMethodInterface> ramp(Method(client, "Ramp", 1));
    KsInstClient bench_native("bench_native.dll", "BenchNative", "127.0.0.1", server.port());
    std::unique_ptr<KsMethodInterface> sum(Method(bench_native, "Sum", 1));
    const double scalar_ratio = o_.Runs("scalar") ? Scalar(server.port()) : -1;
    const double array_ratio = o_.Runs("result") ? ArrayDelivery(*ramp) : -1;
    const double input_ratio = o_.Runs("input") ? ArrayInput(*sum) : -1;
    double flat_out = -1, flat_in = -1;
    if (o_.Runs("sizes")) Linearity(server.port(), *ramp, *sum, &flat_out, &flat_in);
    if (o_.Runs("throughput")) Throughput(server.port(), server.pid());
    const double redis_ratio = o_.Runs("redis") ? BesideRedis(server.port()) : -1;

    std::printf("\nratios (halvo / raw, medians):\n");
    auto row = [](const char* what, double ratio, double target) {
      if (ratio < 0) return;  // not run
      std::printf("  %-34s %.3f   target <= %.2f   %s\n", what, ratio, target,
                  bench::Verdict(ratio, target));
    };
    row("scalar Call()", scalar_ratio, 1.25);
    row("1M-double result", array_ratio, 1.5);
    row("1M-double input", input_ratio, 2.0);
    row("ns/element 10M / 1M, result", flat_out, 1.3);
    row("ns/element 10M / 1M, input", flat_in, 1.3);
    if (redis_ratio >= 0) {
      std::printf("  %-34s %.3f   target >= %.2f   %s\n", "32 clients / redis-benchmark",
                  redis_ratio, 4.0, redis_ratio >= 4.0 ? "met" : "MISSED");
    }
  }

 private:
  static KsMethodInterface* Method(KsInstClient& client, const char* name, int args) {
    KsMethodInterface* m = client.GetKsMethod(name, args, 0);
    if (m == nullptr) Die(std::string("the library has no method ") + name);
    return m;
  }

  static double MacOnce(KsMethodInterface& m, double a) {
    m << a << 2.0 << 0.5;
    m.Call();
    double d = 0;
    m >> d;
    return d;
  }

  // Ramp(n) delivered into an Array; checks the ends, frees the buffer.
  static void RampOnce(KsMethodInterface& m, int n, bool check) {
    m << n;
    m.Call();
    Array out;
    m >> out;
    if (check && (out.getSize() != n || out.m_doubleArray[0] != 0.0 ||
                  out.m_doubleArray[n - 1] != static_cast<double>(n - 1))) {
      out.free();
      Die("Ramp delivered wrong elements");
    }
    out.free();
  }

  // The request and response bytes of one Mac call and of one Ramp call, as
  // they crossed between a client and halvod.
  void CaptureExchanges(uint16_t server_port) {
    bench::RecordingRelay relay(server_port);
    KsInstClient client(o_.library.c_str(), "Dsp", "127.0.0.1", relay.port());
    std::unique_ptr<KsMethodInterface> mac(Method(client, "Mac", 3));
    std::unique_ptr<KsMethodInterface> ramp(Method(client, "Ramp", 1));
    if (MacOnce(*mac, 3.0) != 6.5) Die("Mac(3, 2, 0.5) did not answer 6.5");
    RampOnce(*ramp, o_.elements, true);
    // Inputs are set outside the capture, so only the call's own exchange is seen.
    *mac << 3.0 << 2.0 << 0.5;
    mac_ = Capture(relay, [&] { mac->Call(); });
    *ramp << o_.elements;
    ramp_ = Capture(relay, [&] { ramp->Call(); });
    std::printf("captured exchanges: Mac %zu bytes out, %zu back; Ramp(%d) %zu out, %zu back\n",
                mac_.request.size(), mac_.response.size(), o_.elements, ramp_.request.size(),
                ramp_.response.size());
    if (mac_.request.empty() || mac_.response.empty() || ramp_.response.empty()) {
      Die("nothing crossed the relay during a call");
    }
  }

  // Each round on a fresh connection to halvod and a fresh raw server, so
  // that the threads on either side are placed anew; raw and Call() samples
  // alternate in blocks within a round. Answers the median of the rounds'
  // ratios of medians.
  double Scalar(uint16_t port) {
    std::vector<double> raw_s, call_s, ratios;
    const int per_round = std::max(1, o_.iterations / o_.rounds);
    for (int round = 0; round < o_.rounds; ++round) {
      bench::PingPongServer pong(mac_.request, mac_.response);
      bench::PingPongClient raw(pong.port(), mac_.request, mac_.response.size());
      KsInstClient client(o_.library.c_str(), "Dsp", "127.0.0.1", port);
      std::unique_ptr<KsMethodInterface> mac(Method(client, "Mac", 3));
      auto raw_once = [&] {
        auto t0 = Clock::now();
        raw.RoundTrip();
        return Nanos(t0, Clock::now());
      };
      double x = 0;
      auto call_once = [&] {
        *mac << x << 2.0 << 0.5;
        auto t0 = Clock::now();
        mac->Call();
        auto t1 = Clock::now();
        double d = 0;
        *mac >> d;
        if (d != x * 2.0 + 0.5) Die("Mac answered a wrong value");
        x += 1.0;
        return Nanos(t0, t1);
      };
      std::vector<double> r, c;
      Alternate(per_round, 1000, std::min(per_round, 2000), raw_once, call_once, &r, &c);
      ratios.push_back(Summarise(c).median / Summarise(r).median);
      raw_s.insert(raw_s.end(), r.begin(), r.end());
      call_s.insert(call_s.end(), c.begin(), c.end());
    }
    const Stats r = Summarise(raw_s), c = Summarise(call_s);
    std::printf("\nscalar round trip, %d samples each in %d rounds (microseconds):\n",
                per_round * o_.rounds, o_.rounds);
    PrintRow("raw TCP ping-pong, same bytes", r, 1e3, "us");
    PrintRow("Call() of Mac(a, b, c)", c, 1e3, "us");
    const double ratio = Summarise(ratios).median;
    std::printf("  ratio: median %.3f (of the rounds':", ratio);
    for (double x : ratios) std::printf(" %.3f", x);
    std::printf("), all samples' median %.3f, p99 %.3f\n", c.median / r.median, c.p99 / r.p99);
    return ratio;
  }

  double ArrayDelivery(KsMethodInterface& ramp) {
    bench::PingPongServer pong(ramp_.request, ramp_.response);
    bench::PingPongClient raw(pong.port(), ramp_.request, ramp_.response.size());
    auto raw_once = [&] {
      auto t0 = Clock::now();
      raw.RoundTrip();
      return Nanos(t0, Clock::now());
    };
    auto call_once = [&] {
      ramp << o_.elements;
      auto t0 = Clock::now();
      ramp.Call();
      Array out;
      ramp >> out;
      auto t1 = Clock::now();
      out.free();
      return Nanos(t0, t1);
    };
    std::vector<double> raw_s, call_s;
    Alternate(o_.array_iterations, 5, 3, raw_once, call_once, &raw_s, &call_s);
    const Stats r = Summarise(raw_s), c = Summarise(call_s);
    std::printf("\n%d-element Double[] result, %d samples each (milliseconds):\n", o_.elements,
                o_.array_iterations);
    PrintRow("raw loopback transfer, same bytes", r, 1e6, "ms");
    PrintRow("Call() + >> Array of Ramp(n)", c, 1e6, "ms");
    std::printf("  raw throughput %.0f MB/s; ratio: median %.3f, p99 %.3f\n",
                static_cast<double>(ramp_.response.size()) / (r.median / 1e9) / 1e6,
                c.median / r.median, c.p99 / r.p99);
    // `>> Array` receives large elements straight into the buffer it hands
    // over; for reference, what a new buffer and a copy into it would cost.
    std::vector<double> source(static_cast<size_t>(o_.elements), 1.0), own_s;
    for (int k = 0; k < o_.array_iterations; ++k) {
      auto t0 = Clock::now();
      auto* buffer = new double[source.size()];
      std::memcpy(buffer, source.data(), source.size() * sizeof(double));
      auto t1 = Clock::now();
      if (buffer[source.size() - 1] != 1.0) Die("copy lost");
      delete[] buffer;
      own_s.push_back(Nanos(t0, t1));
    }
    PrintRow("(a new buffer + copy, not paid)", Summarise(own_s), 1e6, "ms");
    return c.median / r.median;
  }

  // Sum(x) of an n-element Array: the input direction.
  static double SumOnce(KsMethodInterface& m, Array& x) {
    m << x;
    m.Call();
    double d = 0;
    m >> d;
    return d;
  }

  double ArrayInput(KsMethodInterface& sum) {
    std::vector<double> data(static_cast<size_t>(o_.elements), 1.0);
    Array x(data.data(), o_.elements);
    if (SumOnce(sum, x) != static_cast<double>(o_.elements)) Die("Sum answered a wrong value");
    const Exchange ex = CaptureSum(o_.elements);
    bench::PingPongServer pong(ex.request, ex.response);
    bench::PingPongClient raw(pong.port(), ex.request, ex.response.size());
    auto raw_once = [&] {
      auto t0 = Clock::now();
      raw.RoundTrip();
      return Nanos(t0, Clock::now());
    };
    auto call_once = [&] {
      auto t0 = Clock::now();
      SumOnce(sum, x);
      return Nanos(t0, Clock::now());
    };
    std::vector<double> raw_s, call_s;
    Alternate(o_.array_iterations, 5, 3, raw_once, call_once, &raw_s, &call_s);
    const Stats r = Summarise(raw_s), c = Summarise(call_s);
    std::printf("\n%d-element Double[] argument, %d samples each (milliseconds):\n", o_.elements,
                o_.array_iterations);
    PrintRow("raw loopback transfer, same bytes", r, 1e6, "ms");
    PrintRow("<< Array + Call() of Sum(x)", c, 1e6, "ms");
    std::printf("  ratio: median %.3f, p99 %.3f\n", c.median / r.median, c.p99 / r.p99);
    return c.median / r.median;
  }

  // The exchange of one Sum call with n elements, through a relay.
  Exchange CaptureSum(int n) {
    bench::RecordingRelay relay(port_);
    KsInstClient client("bench_native.dll", "BenchNative", "127.0.0.1", relay.port());
    std::unique_ptr<KsMethodInterface> sum(Method(client, "Sum", 1));
    std::vector<double> data(static_cast<size_t>(n), 1.0);
    Array x(data.data(), n);
    SumOnce(*sum, x);
    *sum << x;
    return Capture(relay, [&] { sum->Call(); });
  }

  Exchange CaptureRamp(int n) {
    bench::RecordingRelay relay(port_);
    KsInstClient client(o_.library.c_str(), "Dsp", "127.0.0.1", relay.port());
    std::unique_ptr<KsMethodInterface> ramp(Method(client, "Ramp", 1));
    RampOnce(*ramp, n, false);
    *ramp << n;
    return Capture(relay, [&] { ramp->Call(); });
  }

  // Median of `runs` raw round trips of `ex`.
  static double RawMedian(const Exchange& ex, int runs) {
    bench::PingPongServer pong(ex.request, ex.response);
    bench::PingPongClient raw(pong.port(), ex.request, ex.response.size());
    std::vector<double> s;
    raw.RoundTrip();
    for (int k = 0; k < runs; ++k) {
      auto t0 = Clock::now();
      raw.RoundTrip();
      s.push_back(Nanos(t0, Clock::now()));
    }
    return Summarise(s).median;
  }

  void Linearity(uint16_t port, KsMethodInterface& ramp, KsMethodInterface& sum, double* flat_out,
                 double* flat_in) {
    port_ = port;
    std::printf("\nby size (medians; ns per element, halvo beside raw of the same bytes):\n");
    std::printf("  %9s  %12s %12s %7s   %12s %12s %7s\n", "elements", "result", "raw", "ratio",
                "input", "raw", "ratio");
    std::vector<int> sizes{0, 1000, 100000, 1000000};
    for (int n = 10000000; n <= o_.max_elements; n *= 10) sizes.push_back(n);
    for (int n : sizes) {
      if (n > o_.max_elements) continue;
      const int runs = n >= 10000000 ? 5 : n >= 1000000 ? 9 : 31;
      std::vector<double> so, si;
      std::vector<double> data(static_cast<size_t>(n), 1.0);
      Array x(data.data(), n);
      RampOnce(ramp, n, n > 0);
      SumOnce(sum, x);
      for (int k = 0; k < runs; ++k) {
        auto t0 = Clock::now();
        RampOnce(ramp, n, false);
        auto t1 = Clock::now();
        SumOnce(sum, x);
        auto t2 = Clock::now();
        so.push_back(Nanos(t0, t1));
        si.push_back(Nanos(t1, t2));
      }
      const double mo = Summarise(so).median, mi = Summarise(si).median;
      const double ro = RawMedian(CaptureRamp(n), runs), ri = RawMedian(CaptureSum(n), runs);
      const double per = n == 0 ? 1.0 : static_cast<double>(n);
      const char* unit = n == 0 ? "ns/call" : "ns/el";
      std::printf("  %9d  %9.2f %-2s %9.2f %-2s %7.3f   %9.2f %-2s %9.2f %-2s %7.3f   (%s)\n", n,
                  mo / per, "", ro / per, "", mo / ro, mi / per, "", ri / per, "", mi / ri, unit);
    }
    if (o_.max_elements < 10000000) return;
    // The rows above are measured one after another, so drift of the machine
    // between them shows as a slope. The ratios are taken from 1M and 10M
    // calls alternated instead.
    const int big = 10000000, small = 1000000, rounds = 7;
    std::vector<double> big_data(static_cast<size_t>(big), 1.0);
    Array xb(big_data.data(), big), xs(big_data.data(), small);
    std::vector<double> ob, os, ib, is;
    auto timed = [](const std::function<void()>& f) {
      auto t0 = Clock::now();
      f();
      return Nanos(t0, Clock::now());
    };
    for (int k = 0; k < rounds; ++k) {
      ob.push_back(timed([&] { RampOnce(ramp, big, false); }) / big);
      os.push_back(timed([&] { RampOnce(ramp, small, false); }) / small);
      ib.push_back(timed([&] { SumOnce(sum, xb); }) / big);
      is.push_back(timed([&] { SumOnce(sum, xs); }) / small);
    }
    *flat_out = Summarise(ob).median / Summarise(os).median;
    *flat_in = Summarise(ib).median / Summarise(is).median;
    std::printf("  10M / 1M, calls alternated %d times: result %.3f, input %.3f (ns/element)\n",
                rounds, *flat_out, *flat_in);
  }

  // What `clients` threads running `work` until stopped did in `seconds`.
  struct Tally {
    double rate = 0;        // calls per second
    double calls = 0;       // in all
    double p99 = 0;         // of the calls' times, nanoseconds
    double client_cpu = 0;  // CPU seconds the threads spent
  };

  // Shared by the threads of one run: they connect, say they are ready,
  // and call from `go` until `stop`.
  struct Gate {
    std::atomic<bool> go{false}, stop{false};
    std::atomic<int> ready{0}, failed{0};
    // Held while a halvo client connects and greets: halvod closes at once
    // connections from one address beyond its bound of those still to greet.
    std::mutex connecting;
  };

  // One side of one throughput round: calls per second, the server's CPU
  // per call (all its threads), and the p99 of the calls' times.
  struct Side {
    double rate = 0, cpu = 0, p99 = 0;
  };

  // Mac calls per second from `clients` threads, one client each, beside
  // raw ping-pong of the same bytes over as many connections to a server
  // with a thread per connection: o_.rounds rounds of both, each on fresh
  // connections, which side goes first alternating, o_.seconds per row and
  // side in all. The server's CPU per call counts all its threads:
  // halvod's from its process CPU clock, the raw server's as this process's
  // CPU less that of the client threads. Ratios are the medians of the
  // rounds' ratios, so that drift between rounds cancels.
  void Throughput(uint16_t port, pid_t halvod) {
    const double seconds = static_cast<double>(o_.seconds) / o_.rounds;
    std::printf(
        "\nthroughput (calls per second, %d rounds of %g s per row and side, %d us of client "
        "work between calls; server CPU per call; medians of the rounds):\n",
        o_.rounds, seconds, o_.client_work_us);
    std::printf("  %7s  %10s %10s %9s   %9s %9s %7s   %9s %9s\n", "clients", "halvo", "raw",
                "halvo/raw", "halvod us", "raw us", "cpu", "p99 halvo", "p99 raw");
    struct Row {
      int clients;
      double rate, share, cpu, p99;
    };
    std::vector<Row> rows;
    for (int clients : o_.clients) {
      std::vector<double> halvo_rate, raw_rate, halvo_cpu, raw_cpu, halvo_p99, raw_p99, share, cpu;
      for (int round = 0; round < o_.rounds; ++round) {
        Side h, r;
        if (round % 2 == 0) {
          h = HalvoSide(port, halvod, clients, seconds);
          r = RawSide(clients, seconds);
        } else {
          r = RawSide(clients, seconds);
          h = HalvoSide(port, halvod, clients, seconds);
        }
        halvo_rate.push_back(h.rate);
        raw_rate.push_back(r.rate);
        halvo_cpu.push_back(h.cpu);
        raw_cpu.push_back(r.cpu);
        halvo_p99.push_back(h.p99);
        raw_p99.push_back(r.p99);
        share.push_back(h.rate / r.rate);
        cpu.push_back(h.cpu / r.cpu);
      }
      auto m = [](const std::vector<double>& v) { return Summarise(v).median; };
      std::printf("  %7d  %10.0f %10.0f %9.3f   %9.2f %9.2f %7.3f   %9.1f %9.1f\n", clients,
                  m(halvo_rate), m(raw_rate), m(share), m(halvo_cpu) * 1e6, m(raw_cpu) * 1e6,
                  m(cpu), m(halvo_p99) / 1e3, m(raw_p99) / 1e3);
      rows.push_back({clients, m(halvo_rate), m(share), m(cpu), m(halvo_p99)});
    }
    std::printf(
        "  (halvo/raw and cpu: medians of the rounds' ratios; p99 in us; the raw server answers "
        "from a thread per connection)\n");
    const Row* at32 = nullptr;
    for (const Row& r : rows) {
      if (r.clients == 32) at32 = &r;
    }
    for (const Row& r : rows) {
      if (r.clients >= 64) {
        const bool met = r.share >= 0.6 && (at32 == nullptr || r.rate >= at32->rate);
        std::printf(
            "  %3d clients: halvo/raw %.3f, target >= 0.6; calls/s %.0f, target >= 32 clients' "
            "%.0f (share %.3f)   %s\n",
            r.clients, r.share, r.rate, at32 != nullptr ? at32->rate : 0.0,
            at32 != nullptr ? at32->share : 0.0, met ? "met" : "MISSED");
      }
      if (r.clients == 64 && at32 != nullptr) {
        const double ratio = r.p99 / at32->p99;
        std::printf("  %3d clients: p99 %.1f us / 32 clients' %.1f us = %.3f, target <= 2.0   %s\n",
                    r.clients, r.p99 / 1e3, at32->p99 / 1e3, ratio, bench::Verdict(ratio, 2.0));
      }
      if (r.clients == 1 || r.clients == 8) {
        std::printf("  %3d clients: CPU per call halvod / raw %.3f, target <= 1.3   %s\n",
                    r.clients, r.cpu, bench::Verdict(r.cpu, 1.3));
      }
    }
  }

  // One round of halvo calls from `clients` fresh clients.
  Side HalvoSide(uint16_t port, pid_t halvod, int clients, double seconds) {
    const double cpu0 = ProcessCpuSeconds(halvod);
    Tally run = HalvoRun(port, clients, seconds);
    return {run.rate, (ProcessCpuSeconds(halvod) - cpu0) / run.calls, run.p99};
  }

  // One round of raw ping-pong from `clients` connections to a fresh echo
  // server.
  Side RawSide(int clients, double seconds) {
    bench::EchoServer echo(mac_.request, mac_.response);
    const double self0 = SelfCpuSeconds();
    Tally run = Rate(clients, seconds, [&](Gate& gate, std::vector<float>* times) {
      bench::PingPongClient c(echo.port(), mac_.request, mac_.response.size());
      return Loop(gate, times, [&] { c.RoundTrip(); });
    });
    return {run.rate, (SelfCpuSeconds() - self0 - run.client_cpu) / run.calls, run.p99};
  }

  // Once connected: runs `once` from the gate's go until its stop, timing
  // each into `times` (nanoseconds), with the client work between; answers
  // how many ran.
  template <typename F>
  uint64_t Loop(Gate& gate, std::vector<float>* times, F once) const {
    ++gate.ready;
    while (!gate.go.load() && !gate.stop.load()) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    uint64_t n = 0;
    while (!gate.stop.load(std::memory_order_relaxed)) {
      const auto t0 = Clock::now();
      once();
      times->push_back(static_cast<float>(Nanos(t0, Clock::now())));
      ClientWork();
      ++n;
    }
    return n;
  }

  // What a client does between two throughput calls: --client-work of
  // busy time (a client computing, not sleeping, so that the server meets
  // the gap a simulation leaves between its calls).
  void ClientWork() const {
    if (o_.client_work_us == 0) return;
    const auto until = Clock::now() + std::chrono::microseconds(o_.client_work_us);
    while (Clock::now() < until) {
    }
  }

  // CPU seconds of all threads of `pid` so far (also those that ended),
  // from its process CPU clock; from /proc/<pid>/stat, in clock ticks, where
  // that clock cannot be read.
  static double ProcessCpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec t{};
    if (clock_getcpuclockid(pid, &clock) == 0 && clock_gettime(clock, &t) == 0) {
      return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
    }
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return 0;
    char text[2048];
    const size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = 0;
    // After the name's closing parenthesis: state is field 3; utime, stime 14, 15.
    const char* p = std::strrchr(text, ')');
    if (p == nullptr) return 0;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
      return 0;
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }

  static double SelfCpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  }

  // A run of Mac calls from `clients` threads, one fresh client each.
  Tally HalvoRun(uint16_t port, int clients, double seconds) {
    return Rate(clients, seconds, [&](Gate& gate, std::vector<float>* times) {
      std::unique_ptr<KsInstClient> client;
      std::unique_ptr<KsMethodInterface> mac;
      {
        std::lock_guard<std::mutex> one(gate.connecting);
        client = std::make_unique<KsInstClient>(o_.library.c_str(), "Dsp", "127.0.0.1", port);
        mac.reset(Method(*client, "Mac", 3));
        MacOnce(*mac, 1.0);
      }
      return Loop(gate, times, [&] { MacOnce(*mac, 1.0); });
    });
  }

  // redis-benchmark PING (one request in flight per client) from `clients`
  // clients against a redis-server started here on 127.0.0.1, in requests
  // per second; 0 when Redis is not installed or did not answer.
  double RedisPing(int clients) {
    uint16_t port;
    {
      bench::Listener free_port;  // closed again before Redis takes the port
      port = free_port.port();
    }
    const std::string p = std::to_string(port);
    const std::string n = std::to_string(static_cast<long>(o_.seconds * 200000));
    const std::string script =
        "command -v redis-server >/dev/null && command -v redis-benchmark >/dev/null || exit 0\n"
        "d=$(mktemp -d) || exit 0\n"
        "redis-server --bind 127.0.0.1 --port " +
        p +
        " --save '' --appendonly no --dir \"$d\" --daemonize no >/dev/null 2>&1 &\n"
        "pid=$!\n"
        "for i in $(seq 100); do redis-cli -h 127.0.0.1 -p " +
        p +
        " ping >/dev/null 2>&1 && break; sleep 0.05; done\n"
        "timeout 120 redis-benchmark -h 127.0.0.1 -p " +
        p + " -c " + std::to_string(clients) + " -n " + n +
        " -t ping_mbulk -q 2>/dev/null | tr '\\r' '\\n' | grep 'requests per second'\n"
        "kill $pid 2>/dev/null; wait $pid 2>/dev/null; rm -rf \"$d\"\n";
    FILE* out = popen(script.c_str(), "r");  // runs it with sh -c
    if (out == nullptr) return 0;
    char line[256];
    double rate = 0;
    while (std::fgets(line, sizeof(line), out) != nullptr) {
      const char* colon = std::strchr(line, ':');
      if (colon != nullptr) rate = std::strtod(colon + 1, nullptr);
    }
    pclose(out);
    return rate;
  }

  // halvo at 32 clients beside redis-benchmark PING at 32, alternated three
  // times; answers the ratio of the medians (-1: Redis not installed).
  double BesideRedis(uint16_t port) {
    const int clients = 32;
    std::vector<double> halvo, redis;
    for (int k = 0; k < 3; ++k) {
      halvo.push_back(HalvoRun(port, clients, o_.seconds).rate);
      const double r = RedisPing(clients);
      if (r <= 0) {
        std::printf(
            "\nredis-benchmark is not installed (apt-get install redis-server "
            "redis-tools): the Redis comparison is not measured\n");
        return -1;
      }
      redis.push_back(r);
    }
    const double h = Summarise(halvo).median, r = Summarise(redis).median;
    std::printf(
        "\nthroughput at %d clients beside redis-benchmark PING (medians of 3, alternated):\n",
        clients);
    std::printf("  halvo %.0f calls/s, redis %.0f requests/s, ratio %.2f\n", h, r, h / r);
    return h / r;
  }

  // `work(gate, times)` connects, then calls through Loop, each call's time
  // into `times`, and answers how many it made. The time counts from when
  // every thread has connected.
  Tally Rate(int clients, double seconds,
             const std::function<uint64_t(Gate&, std::vector<float>*)>& work) {
    Gate gate;
    std::atomic<uint64_t> total{0};
    std::mutex mu;
    double cpu_sum = 0;
    std::vector<float> all;
    std::exception_ptr failure;  // the first client's that failed
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
      threads.emplace_back([&] {
        pthread_setname_np(pthread_self(), "bench-client");  // apart from the echo server's
        std::vector<float> times;
        times.reserve(1 << 16);
        try {
          total += work(gate, &times);
        } catch (...) {
          std::lock_guard<std::mutex> lock(mu);
          if (!failure) failure = std::current_exception();
          ++gate.failed;
          gate.stop = true;
        }
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        std::lock_guard<std::mutex> lock(mu);
        cpu_sum += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
        all.insert(all.end(), times.begin(), times.end());
      });
    }
    const auto connect_by = Clock::now() + std::chrono::seconds(30);
    while (gate.ready.load() + gate.failed.load() < clients && Clock::now() < connect_by) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto t0 = Clock::now();
    gate.go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    gate.stop = true;
    for (std::thread& t : threads) t.join();
    Tally run;
    run.calls = static_cast<double>(total.load());
    run.rate = run.calls / (Nanos(t0, Clock::now()) / 1e9);
    run.client_cpu = cpu_sum;
    if (!all.empty()) {
      const size_t at = std::min(all.size() - 1, all.size() * 99 / 100);
      std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(at), all.end());
      run.p99 = all[at];
    }
    // A client that failed ended the run early: its figures would mislead.
    if (failure) std::rethrow_exception(failure);
    // Thrown, not Died: halvod is stopped on the way out.
    if (run.calls == 0) throw std::string("no call went through in a throughput run");
    return run;
  }

  const Options o_;
  Exchange mac_, ramp_;
  uint16_t port_ = 0;  // halvod's, for the captures of the size rows
};

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("halvo_bench");
  const Options o = Parse(argc, argv);
  return bench::RunOrDie([&] { Bench(o).Run(); });
}

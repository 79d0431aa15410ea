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
//    each server's CPU per call (all its threads); and at 32 clients beside
//    redis-benchmark PING at 32 (when Redis is installed).
//
// Raw and halvo samples are taken in alternating blocks so that drift of the
// machine hits both alike. Prints medians, p99s and the ratios.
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
  int iterations = 20000;                          // scalar round trips per side
  int array_iterations = 40;                       // array deliveries per side
  int elements = 1000000;                          // elements of the array result and argument
  int max_elements = 10000000;                     // largest size of the linearity rows
  double seconds = 1.0;                            // per throughput row and side
  int client_work_us = 0;                          // client busy time between throughput calls
  std::vector<std::string> server_args;            // passed on to halvod
  std::string only;                                // comma-separated sections; empty: all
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
    "  --seconds N              time per throughput row and side (default: 1)\n"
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
    std::unique_ptr<KsMethodInterface> mac(Method(client, "Mac", 3));
    std::unique_ptr<KsMethodInterface> ramp(Method(client, "Ramp", 1));
    KsInstClient bench_native("bench_native.dll", "BenchNative", "127.0.0.1", server.port());
    std::unique_ptr<KsMethodInterface> sum(Method(bench_native, "Sum", 1));
    const double scalar_ratio = o_.Runs("scalar") ? Scalar(*mac) : -1;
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

  double Scalar(KsMethodInterface& mac) {
    bench::PingPongServer pong(mac_.request, mac_.response);
    bench::PingPongClient raw(pong.port(), mac_.request, mac_.response.size());
    auto raw_once = [&] {
      auto t0 = Clock::now();
      raw.RoundTrip();
      return Nanos(t0, Clock::now());
    };
    double x = 0;
    auto call_once = [&] {
      mac << x << 2.0 << 0.5;
      auto t0 = Clock::now();
      mac.Call();
      auto t1 = Clock::now();
      double d = 0;
      mac >> d;
      if (d != x * 2.0 + 0.5) Die("Mac answered a wrong value");
      x += 1.0;
      return Nanos(t0, t1);
    };
    std::vector<double> raw_s, call_s;
    Alternate(o_.iterations, 1000, std::min(o_.iterations, 2000), raw_once, call_once, &raw_s,
              &call_s);
    const Stats r = Summarise(raw_s), c = Summarise(call_s);
    std::printf("\nscalar round trip, %d samples each (microseconds):\n", o_.iterations);
    PrintRow("raw TCP ping-pong, same bytes", r, 1e3, "us");
    PrintRow("Call() of Mac(a, b, c)", c, 1e3, "us");
    std::printf("  ratio: median %.3f, p99 %.3f\n", c.median / r.median, c.p99 / r.p99);
    return c.median / r.median;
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

  // Mac calls per second from `clients` threads, one client each, for
  // o_.seconds; beside raw ping-pong of the same bytes over as many
  // connections to a server with a thread per connection. With each, the
  // server's CPU per call counting all its threads: halvod's from
  // /proc/<pid>/stat, the raw server's as this process's CPU less that of
  // the client threads.
  void Throughput(uint16_t port, pid_t halvod) {
    std::printf(
        "\nthroughput (calls per second, %g s per row and side, %d us of client work between "
        "calls; server CPU per call):\n",
        o_.seconds, o_.client_work_us);
    std::printf("  %7s  %12s %12s %7s %9s   %12s %12s %7s\n", "clients", "halvo", "raw", "ratio",
                "halvo/raw", "halvod us", "raw us", "cpu");
    struct Row {
      int clients;
      double share, cpu;
    };
    std::vector<Row> rows;
    for (int clients : o_.clients) {
      const double cpu0 = ProcessCpuSeconds(halvod);
      double calls = 0, client_cpu = 0;
      const double halvo = HalvoRate(port, clients, &calls);
      const double halvo_cpu = (ProcessCpuSeconds(halvod) - cpu0) / calls;
      bench::EchoServer echo(mac_.request, mac_.response);
      const double self0 = SelfCpuSeconds();
      double raw_calls = 0;
      const double raw = Rate(
          clients,
          [&](const std::atomic<bool>& stop) {
            bench::PingPongClient c(echo.port(), mac_.request, mac_.response.size());
            uint64_t n = 0;
            while (!stop.load(std::memory_order_relaxed)) {
              c.RoundTrip();
              ClientWork();
              ++n;
            }
            return n;
          },
          &raw_calls, &client_cpu);
      const double raw_cpu = (SelfCpuSeconds() - self0 - client_cpu) / raw_calls;
      std::printf("  %7d  %12.0f %12.0f %7.3f %9.3f   %12.2f %12.2f %7.3f\n", clients, halvo, raw,
                  raw / halvo, halvo / raw, halvo_cpu * 1e6, raw_cpu * 1e6, halvo_cpu / raw_cpu);
      rows.push_back({clients, halvo / raw, halvo_cpu / raw_cpu});
    }
    std::printf("  (ratio: raw / halvo; the raw server answers from a thread per connection)\n");
    double at32 = -1;
    for (const Row& r : rows) {
      if (r.clients == 32) at32 = r.share;
    }
    for (const Row& r : rows) {
      if (r.clients >= 64) {
        const bool met = r.share >= 0.6 && (at32 < 0 || r.share >= at32);
        std::printf("  %3d clients: halvo/raw %.3f, target >= 0.6 and >= 32 clients' %.3f   %s\n",
                    r.clients, r.share, at32, met ? "met" : "MISSED");
      }
      if (r.clients == 1 || r.clients == 8) {
        std::printf("  %3d clients: CPU per call halvod / raw %.3f, target <= 1.3   %s\n",
                    r.clients, r.cpu, bench::Verdict(r.cpu, 1.3));
      }
    }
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

  // CPU seconds of all threads of `pid` so far.
  static double ProcessCpuSeconds(pid_t pid) {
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

  // Mac calls per second from `clients` threads, one client each.
  double HalvoRate(uint16_t port, int clients, double* calls = nullptr) {
    return Rate(
        clients,
        [&](const std::atomic<bool>& stop) {
          KsInstClient client(o_.library.c_str(), "Dsp", "127.0.0.1", port);
          std::unique_ptr<KsMethodInterface> mac(Method(client, "Mac", 3));
          uint64_t n = 0;
          while (!stop.load(std::memory_order_relaxed)) {
            MacOnce(*mac, 1.0);
            ClientWork();
            ++n;
          }
          return n;
        },
        calls);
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
      halvo.push_back(HalvoRate(port, clients));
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

  // Calls per second of `clients` threads running `work` until stopped;
  // with `calls`, how many there were; with `cpu`, the CPU seconds the
  // threads spent.
  double Rate(int clients, const std::function<uint64_t(const std::atomic<bool>&)>& work,
              double* calls = nullptr, double* cpu = nullptr) {
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> total{0};
    std::mutex cpu_mu;
    double cpu_sum = 0;
    std::vector<std::thread> threads;
    for (int k = 0; k < clients; ++k) {
      threads.emplace_back([&] {
        try {
          total += work(stop);
        } catch (...) {
          stop = true;
        }
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        std::lock_guard<std::mutex> lock(cpu_mu);
        cpu_sum += static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
      });
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o_.seconds));
    stop = true;
    for (std::thread& t : threads) t.join();
    if (calls != nullptr) *calls = static_cast<double>(total.load());
    if (cpu != nullptr) *cpu = cpu_sum;
    return static_cast<double>(total.load()) / (Nanos(t0, Clock::now()) / 1e9);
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

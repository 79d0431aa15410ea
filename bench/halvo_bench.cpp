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
// 3. Linearity: the array delivery at several sizes, per element.
//
// Raw and halvo samples are taken in alternating blocks so that drift of the
// machine hits both alike. Prints medians, p99s and the ratios.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "bench/loopback.h"
#include "server/testing/halvod_process.h"

namespace {

struct Options {
  std::string halvod = HALVO_BENCH_HALVOD;
  std::string library_root = HALVO_BENCH_LIBROOT;
  std::string library = "dsp.dll";
  int iterations = 20000;                // scalar round trips per side
  int array_iterations = 40;             // array deliveries per side
  int elements = 1000000;                // elements of the array result
  std::vector<std::string> server_args;  // passed on to halvod
};

const char kUsage[] =
    "usage: halvo_bench [options]\n"
    "Starts halvod on 127.0.0.1 and compares ksinst calls with raw loopback TCP.\n"
    "  --halvod PATH            the server program (default: the one built here)\n"
    "  --library-root DIR       the server's library root (default: the example libraries)\n"
    "  --library NAME           the library holding type Dsp (default: dsp.dll)\n"
    "  --iterations N           scalar round trips per side (default: 20000)\n"
    "  --array-iterations N     array deliveries per side (default: 40)\n"
    "  --elements N             elements of the array result (default: 1000000)\n"
    "  --server-arg ARG         one more argument for halvod, e.g. --server-arg --threads\n"
    "                           --server-arg 1 (repeatable)\n"
    "  --help                   this text\n";

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "halvo_bench: %s\n", why.c_str());
  std::exit(1);
}

int PositiveInt(const char* text, const char* option) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v <= 0 || v > 100000000) {
    Die(std::string(option) + " needs a whole number from 1 to 100000000, not \"" + text + "\"");
  }
  return static_cast<int>(v);
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int k = 1; k < argc; ++k) {
    const std::string a = argv[k];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    }
    if (k + 1 >= argc) Die("unknown option or missing value: " + a + " (see --help)");
    const char* v = argv[++k];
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
    } else if (a == "--server-arg") {
      o.server_args.push_back(v);
    } else {
      Die("unknown option: " + a + " (see --help)");
    }
  }
  return o;
}

using Clock = std::chrono::steady_clock;

double Nanos(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::nano>(b - a).count();
}

struct Stats {
  double median = 0, p99 = 0, mean = 0;
};

Stats Summarise(std::vector<double> samples) {
  Stats s;
  if (samples.empty()) return s;
  std::sort(samples.begin(), samples.end());
  s.median = samples[samples.size() / 2];
  s.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  for (double x : samples) s.mean += x;
  s.mean /= static_cast<double>(samples.size());
  return s;
}

// Runs `a` and `b` `n` times each, in alternating blocks; answers their
// samples in nanoseconds.
void Alternate(int n, int block, const std::function<double()>& a, const std::function<double()>& b,
               std::vector<double>* sa, std::vector<double>* sb) {
  for (int done = 0; done < n;) {
    const int m = std::min(block, n - done);
    for (int k = 0; k < m; ++k) sa->push_back(a());
    for (int k = 0; k < m; ++k) sb->push_back(b());
    done += m;
  }
}

void PrintRow(const char* what, const Stats& s, double unit, const char* unit_name) {
  std::printf("  %-34s median %10.2f %s   p99 %10.2f %s   mean %10.2f %s\n", what, s.median / unit,
              unit_name, s.p99 / unit, unit_name, s.mean / unit, unit_name);
}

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
    options.extra_args = {"--listen", "127.0.0.1"};
    options.extra_args.insert(options.extra_args.end(), o_.server_args.begin(),
                              o_.server_args.end());
    halvod::testing::HalvodProcess server(options);
    if (server.port() == 0) throw server.failure();
    std::printf("halvod on 127.0.0.1:%u, library %s in %s\n", server.port(), o_.library.c_str(),
                o_.library_root.c_str());
    CaptureExchanges(server.port());

    KsInstClient client(o_.library.c_str(), "Dsp", "127.0.0.1", server.port());
    std::unique_ptr<KsMethodInterface> mac(Method(client, "Mac", 3));
    std::unique_ptr<KsMethodInterface> ramp(Method(client, "Ramp", 1));
    const double scalar_ratio = Scalar(*mac);
    const double array_ratio = ArrayDelivery(*ramp);
    Linearity(*ramp);

    std::printf("\nratios (halvo / raw, medians):\n");
    std::printf("  scalar Call()      %.3f   target <= 1.25   %s\n", scalar_ratio,
                scalar_ratio <= 1.25 ? "met" : "MISSED");
    std::printf("  array delivery     %.3f   target <= 2.00   %s\n", array_ratio,
                array_ratio <= 2.0 ? "met" : "MISSED");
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
    std::vector<double> raw_s, call_s, warm_a, warm_b;
    Alternate(std::min(o_.iterations, 2000), 500, raw_once, call_once, &warm_a, &warm_b);
    Alternate(o_.iterations, 1000, raw_once, call_once, &raw_s, &call_s);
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
    std::vector<double> raw_s, call_s, warm_a, warm_b;
    Alternate(3, 3, raw_once, call_once, &warm_a, &warm_b);
    Alternate(o_.array_iterations, 5, raw_once, call_once, &raw_s, &call_s);
    const Stats r = Summarise(raw_s), c = Summarise(call_s);
    std::printf("\n%d-element Double[] result, %d samples each (milliseconds):\n", o_.elements,
                o_.array_iterations);
    PrintRow("raw loopback transfer, same bytes", r, 1e6, "ms");
    PrintRow("Call() + >> Array of Ramp(n)", c, 1e6, "ms");
    std::printf("  raw throughput %.0f MB/s; ratio: median %.3f, p99 %.3f\n",
                static_cast<double>(ramp_.response.size()) / (r.median / 1e9) / 1e6,
                c.median / r.median, c.p99 / r.p99);
    return c.median / r.median;
  }

  void Linearity(KsMethodInterface& ramp) {
    std::printf("\narray delivery by size (median of 9, Call() + >> Array):\n");
    for (int n = std::max(1000, o_.elements / 1000); n <= o_.elements; n *= 10) {
      std::vector<double> s;
      RampOnce(ramp, n, true);
      for (int k = 0; k < 9; ++k) {
        auto t0 = Clock::now();
        RampOnce(ramp, n, false);
        s.push_back(Nanos(t0, Clock::now()));
      }
      const double med = Summarise(s).median;
      std::printf("  %9d elements  %10.3f ms  %7.2f ns/element\n", n, med / 1e6, med / n);
    }
  }

  const Options o_;
  Exchange mac_, ramp_;
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  try {
    Bench(o).Run();
  } catch (const std::string& why) {
    Die(why);
  } catch (const char* why) {
    Die(why);
  } catch (const std::exception& e) {
    Die(e.what());
  }
  return 0;
}

// driver_bench: what an instrument query through ksinst, halvod and a driver
// costs against a raw socket client asking instsim the same thing, side by
// side in one run.
//
// 1. A number: Call() + >> double of Dmm.MeasureDcVolts ("MEAS:VOLT:DC?",
//    one reply line) against writing the same line to instsim and reading
//    and parsing the reply, and against PyVISA-py querying instsim over the
//    same socket.
// 2. A trace: Call() + >> Array of SpectrumAnalyzer.ReadTrace (FORM REAL
//    and TRAC?, a binary block of 100,000 float64) against writing the same
//    two lines and reading the whole block into a buffer. ReadRamp (the same
//    size, no sine or noise to generate) shows the transport share alone.
// 3. VXI-11: the number of 1. through the driver over VXI-11 against the
//    same over the socket transport, and against PyVISA-py querying
//    instsim over VXI-11 directly; a 1M-point binary block (ReadRamp) over
//    VXI-11 against the socket.
//
// As root the bench runs itself in a private network namespace (unshare -n,
// loopback up), where instsim answers the portmapper on port 111 for
// PyVISA-py; elsewhere the PyVISA-py row is skipped with the reason (the
// machine's own port 111 is never used).
//
// instsim and halvod are started here on free loopback ports. Prints the
// medians, p99s and the ratios.
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "bench/program.h"
#include "bench/side_by_side.h"
#include "server/testing/halvod_process.h"
#include "tests/instruments/testing/instsim_process.h"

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
  std::string halvod = DRIVER_BENCH_HALVOD;
  std::string instsim = DRIVER_BENCH_INSTSIM;
  std::string library_root = DRIVER_BENCH_LIBROOT;
  std::string instruments = DRIVER_BENCH_INSTRUMENTS;
  int iterations = 5000;       // number queries per side
  int trace_iterations = 100;  // traces per side
  int points = 100000;         // points of the trace
  int block_points = 1000000;  // points of the VXI-11 block
  bool vxi11_only = false;
};

constexpr const char* kNamespaceMark = "DRIVER_BENCH_IN_NAMESPACE";

bool InNamespace() { return std::getenv(kNamespaceMark) != nullptr; }

bool LoopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  close(s);
  return ok;
}

// As root, runs the bench again inside `unshare -n`; answers only when that
// cannot be done (not root, no unshare).
void EnterNamespace(char** argv) {
  if (InNamespace() || geteuid() != 0) return;
  if (std::system("unshare -n true >/dev/null 2>&1") != 0) return;
  static char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return;
  setenv(kNamespaceMark, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"), self};
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  unsetenv(kNamespaceMark);  // exec failed: run here
}

const char kUsage[] =
    "usage: driver_bench [options]\n"
    "Starts instsim and halvod on 127.0.0.1 and compares driver queries through halvod with\n"
    "the same queries from a raw socket client to instsim.\n"
    "  --halvod PATH            the server program (default: the one built here)\n"
    "  --instsim PATH           the simulated instrument (default: the one built here)\n"
    "  --library-root DIR       the server's library root, holding dmm.drv and specan.drv\n"
    "  --instruments DIR        the folder of dmm.yaml and specan.yaml\n"
    "  --iterations N           number queries per side (default: 5000)\n"
    "  --trace-iterations N     traces per side (default: 100)\n"
    "  --points N               points of the trace, 0..1000000 (default: 100000)\n"
    "  --block-points N         points of the VXI-11 block, 1..1000000 (default: 1000000)\n"
    "  --only vxi11             only the VXI-11 rows (default: all)\n"
    "  --help                   this text\n";

Options Parse(int argc, char** argv) {
  Options o;
  ForEachOption(argc, argv, kUsage, [&o](const std::string& a, const char* v) {
    if (a == "--halvod") {
      o.halvod = v;
    } else if (a == "--instsim") {
      o.instsim = v;
    } else if (a == "--library-root") {
      o.library_root = v;
    } else if (a == "--instruments") {
      o.instruments = v;
    } else if (a == "--iterations") {
      o.iterations = WholeNumber(v, "--iterations", 1, 10000000);
    } else if (a == "--trace-iterations") {
      o.trace_iterations = WholeNumber(v, "--trace-iterations", 1, 100000);
    } else if (a == "--points") {
      o.points = WholeNumber(v, "--points", 0, 1000000);
    } else if (a == "--block-points") {
      o.block_points = WholeNumber(v, "--block-points", 1, 1000000);
    } else if (a == "--only") {
      if (std::string(v) != "vxi11" && std::string(v) != "all") Die("--only takes vxi11 or all");
      o.vxi11_only = std::string(v) == "vxi11";
    } else {
      return false;
    }
    return true;
  });
  return o;
}

// The raw client: one blocking loopback socket to an instrument.
class RawInstrument {
 public:
  explicit RawInstrument(uint16_t port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      Die("cannot connect to instsim on port " + std::to_string(port));
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~RawInstrument() { close(fd_); }
  RawInstrument(const RawInstrument&) = delete;
  RawInstrument& operator=(const RawInstrument&) = delete;

  void Send(const std::string& text) {
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) Die("instsim went away");
      done += static_cast<size_t>(n);
    }
  }
  // The next reply line, without its "\n".
  std::string Line() {
    while (true) {
      size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      Fill();
    }
  }
  // A definite-length block "#<n><len><bytes>\n" into `out` (the bytes only).
  void Block(std::vector<unsigned char>* out) {
    while (buffer_.size() < 2) Fill();
    if (buffer_[0] != '#' || buffer_[1] < '1' || buffer_[1] > '9') Die("not a block");
    const size_t digits = static_cast<size_t>(buffer_[1] - '0');
    while (buffer_.size() < 2 + digits) Fill();
    const size_t length = std::stoul(buffer_.substr(2, digits));
    const size_t head = 2 + digits;
    out->resize(length);
    size_t have = std::min(buffer_.size() - head, length);
    std::memcpy(out->data(), buffer_.data() + head, have);
    buffer_.erase(0, head + have);
    while (have < length) {
      ssize_t n = read(fd_, out->data() + have, length - have);
      if (n <= 0) Die("instsim went away");
      have += static_cast<size_t>(n);
    }
    if (Line() != "") Die("block not followed by its termination");
  }

 private:
  void Fill() {
    char chunk[65536];
    ssize_t n = read(fd_, chunk, sizeof chunk);
    if (n <= 0) Die("instsim went away");
    buffer_.append(chunk, static_cast<size_t>(n));
  }

  int fd_;
  std::string buffer_;
};

std::string Socket(uint16_t port) {
  return "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
}

class Bench {
 public:
  explicit Bench(const Options& o) : o_(o) {}

  void Run() {
    // inst0 is the multimeter, inst1 the analyser; inside a namespace
    // instsim answers the portmapper (port 111) itself, for PyVISA-py.
    const bool own_portmapper = InNamespace() && LoopbackUp();
    instsim_test::InstsimProcess instruments(
        o_.instsim,
        {"--port", "0", "--device", o_.instruments + "/dmm.yaml", "--port", "0", "--device",
         o_.instruments + "/specan.yaml", "--vxi11", "--portmapper",
         own_portmapper ? "own" : "none"},
        3);
    if (instruments.ports().size() != 3) Die(instruments.failure());
    const std::string core = "127.0.0.1:" + std::to_string(instruments.ports()[2]);
    halvod::testing::HalvodOptions server_options;
    server_options.program = o_.halvod;
    server_options.roots = {o_.library_root};
    server_options.extra_args = {"--alias", "TCPIP0::dmm.vxi::INSTR=vxi11:" + core + "/inst0",
                                 "--alias", "TCPIP0::sa.vxi::INSTR=vxi11:" + core + "/inst1"};
    halvod::testing::HalvodProcess server(server_options);
    if (server.port() == 0) Die(server.failure());
    std::printf(
        "instsim on ports %u (multimeter) and %u (spectrum analyser), VXI-11 core %u, halvod on "
        "%u\n",
        instruments.ports()[0], instruments.ports()[1], instruments.ports()[2], server.port());

    const Vxi11Ratios v =
        Vxi11(server.port(), instruments.ports()[0], instruments.ports()[1], own_portmapper);
    if (o_.vxi11_only) {
      PrintVxi11(v);
      return;
    }
    const NumberRatios number = Number(server.port(), instruments.ports()[0]);
    const double trace = Trace(server.port(), instruments.ports()[1], "ReadTrace", "TRAC?");
    const double ramp = Trace(server.port(), instruments.ports()[1], "ReadRamp", "TRAC:RAMP?");
    std::printf("\nratios (through halvod / raw socket, medians):\n");
    std::printf("  one number          %.3f   target <= 1.4   %s\n", number.raw,
                Verdict(number.raw, 1.4));
    if (number.pyvisa >= 0) {
      std::printf("  one number / PyVISA-py over the socket %.3f   target <= 1.0   %s\n",
                  number.pyvisa, Verdict(number.pyvisa, 1.0));
    } else {
      std::printf("  one number / PyVISA-py over the socket skipped: %s\n",
                  number.pyvisa_why.c_str());
    }
    std::printf("  %d-point trace  %.3f   target <= 1.5   %s\n", o_.points, trace,
                Verdict(trace, 1.5));
    std::printf("  %d-point ramp   %.3f   (transport only, no target)\n", o_.points, ramp);
    PrintVxi11(v);
  }

 private:
  struct NumberRatios {
    double raw = 0;      // through halvod / raw socket
    double pyvisa = -1;  // through halvod / PyVISA-py over the socket; < 0: not measured
    std::string pyvisa_why;
  };

  NumberRatios Number(uint16_t halvod_port, uint16_t dmm_port) {
    KsInstClient dmm("dmm.drv", "Dmm", "127.0.0.1", halvod_port);
    KsMethodInterface meter;
    dmm.GetKsMethod(meter, "Open", 1, 0);
    meter.ConstructType();
    meter << Socket(dmm_port).c_str();
    meter.Call();
    dmm.GetKsMethod(meter, "MeasureDcVolts", 0, 0);
    RawInstrument raw(dmm_port);

    auto check = [](double v) {
      if (v < 1.2344 || v > 1.2346) Die("the multimeter answered " + std::to_string(v));
    };
    auto raw_once = [&] {
      auto t0 = Clock::now();
      raw.Send("MEAS:VOLT:DC?\n");
      const double v = std::strtod(raw.Line().c_str(), nullptr);
      auto t1 = Clock::now();
      check(v);
      return Nanos(t0, t1);
    };
    auto driver_once = [&] {
      auto t0 = Clock::now();
      meter.Call();
      double v = 0;
      meter >> v;
      auto t1 = Clock::now();
      check(v);
      return Nanos(t0, t1);
    };
    std::vector<double> raw_s, driver_s;
    Alternate(o_.iterations, 500, 200, raw_once, driver_once, &raw_s, &driver_s);
    NumberRatios out;
    out.raw =
        Compare("one number (MEAS:VOLT:DC?), microseconds", o_.iterations, "raw socket to instsim",
                Summarise(raw_s), "Call() of Dmm.MeasureDcVolts", Summarise(driver_s), 1e3, "us");
    // PyVISA-py's batch over the same socket between two halves of driver
    // samples (it needs no portmapper).
    std::vector<double> halves, py_s;
    for (int k = 0; k < o_.iterations / 2; ++k) halves.push_back(driver_once());
    out.pyvisa_why = PyVisa("TCPIP0::127.0.0.1::" + std::to_string(dmm_port) + "::SOCKET", &py_s);
    for (int k = o_.iterations / 2; k < o_.iterations; ++k) halves.push_back(driver_once());
    if (out.pyvisa_why.empty()) {
      out.pyvisa = 1.0 / Compare("one number over the socket, microseconds", o_.iterations,
                                 "Call() of Dmm.MeasureDcVolts", Summarise(halves),
                                 "PyVISA-py query() to instsim", Summarise(py_s), 1e3, "us");
      std::printf("  (driver / PyVISA-py %.3f)\n", out.pyvisa);
    }
    meter.Release();
    return out;
  }

  double Trace(uint16_t halvod_port, uint16_t sa_port, const char* method, const char* query) {
    KsInstClient sa("specan.drv", "SpectrumAnalyzer", "127.0.0.1", halvod_port);
    KsMethodInterface analyser;
    sa.GetKsMethod(analyser, "Open", 1, 0);
    analyser.ConstructType();
    analyser << Socket(sa_port).c_str();
    analyser.Call();
    sa.GetKsMethod(analyser, "SetPoints", 1, 0);
    analyser << o_.points;
    analyser.Call();
    sa.GetKsMethod(analyser, method, 0, 0);
    RawInstrument raw(sa_port);
    const std::string request = std::string("FORM REAL\n") + query + "\n";
    std::vector<unsigned char> block;

    auto raw_once = [&] {
      auto t0 = Clock::now();
      raw.Send(request);
      raw.Block(&block);
      auto t1 = Clock::now();
      if (block.size() != 8u * static_cast<size_t>(o_.points)) Die("short block");
      return Nanos(t0, t1);
    };
    auto driver_once = [&] {
      auto t0 = Clock::now();
      analyser.Call();
      Array trace;
      analyser >> trace;
      auto t1 = Clock::now();
      const int n = trace.getSize();
      trace.free();
      if (n != o_.points) Die("the trace has " + std::to_string(n) + " points");
      return Nanos(t0, t1);
    };
    std::vector<double> raw_s, driver_s;
    Alternate(o_.trace_iterations, 5, 5, raw_once, driver_once, &raw_s, &driver_s);
    analyser.Release();
    const std::string title =
        std::to_string(o_.points) + "-point binary " + method + " (" + query + "), milliseconds";
    const std::string name = std::string("Call() + >> Array of ") + method;
    return Compare(title.c_str(), o_.trace_iterations, "raw socket read of the block",
                   Summarise(raw_s), name.c_str(), Summarise(driver_s), 1e6, "ms");
  }

  struct Vxi11Ratios {
    double number = 0;   // driver over VXI-11 / driver over the socket
    double pyvisa = -1;  // driver over VXI-11 / PyVISA-py over VXI-11; < 0: not measured
    std::string pyvisa_why;
    double block = 0;  // the block over VXI-11 / over the socket
  };

  void PrintVxi11(const Vxi11Ratios& v) {
    std::printf("\nVXI-11 ratios (medians):\n");
    std::printf("  one number, VXI-11 / socket           %.3f   target <= 1.2   %s\n", v.number,
                Verdict(v.number, 1.2));
    if (v.pyvisa >= 0) {
      std::printf("  one number, driver / PyVISA-py VXI-11 %.3f   target <= 1.0   %s\n", v.pyvisa,
                  Verdict(v.pyvisa, 1.0));
    } else {
      std::printf("  one number, driver / PyVISA-py VXI-11 skipped: %s\n", v.pyvisa_why.c_str());
    }
    std::printf("  %d-point block, VXI-11 / socket  %.3f   target <= 1.3   %s\n", o_.block_points,
                v.block, Verdict(v.block, 1.3));
  }

  // An open driver session of `type` at `resource`, bound to `method`.
  struct Driver {
    Driver(const char* file, const char* type, uint16_t port)
        : client(file, type, "127.0.0.1", port) {}
    KsInstClient client;
    KsMethodInterface call;
  };
  static void OpenDriver(Driver& d, const std::string& resource) {
    d.client.GetKsMethod(d.call, "Open", 1, 0);
    d.call.ConstructType();
    d.call << resource.c_str();
    d.call.Call();
  }

  Vxi11Ratios Vxi11(uint16_t halvod_port, uint16_t dmm_port, uint16_t sa_port, bool pyvisa) {
    Vxi11Ratios out;
    auto check = [](double v) {
      if (v < 1.2344 || v > 1.2346) Die("the multimeter answered " + std::to_string(v));
    };
    {
      Driver sock("dmm.drv", "Dmm", halvod_port), vxi("dmm.drv", "Dmm", halvod_port);
      OpenDriver(sock, Socket(dmm_port));
      OpenDriver(vxi, "TCPIP0::dmm.vxi::INSTR");
      for (Driver* d : {&sock, &vxi}) d->client.GetKsMethod(d->call, "MeasureDcVolts", 0, 0);
      auto once = [&](Driver& d) {
        return [&d, &check] {
          auto t0 = Clock::now();
          d.call.Call();
          double v = 0;
          d.call >> v;
          auto t1 = Clock::now();
          check(v);
          return Nanos(t0, t1);
        };
      };
      std::vector<double> sock_s, vxi_s;
      Alternate(o_.iterations, 500, 200, once(sock), once(vxi), &sock_s, &vxi_s);
      out.number = Compare("one number (MEAS:VOLT:DC?) through the driver, microseconds",
                           o_.iterations, "Dmm.MeasureDcVolts over the socket", Summarise(sock_s),
                           "Dmm.MeasureDcVolts over VXI-11", Summarise(vxi_s), 1e3, "us");
      if (!pyvisa) {
        out.pyvisa_why =
            "needs instsim's portmapper on port 111: run as root (the bench enters a "
            "private network namespace)";
      } else {
        // PyVISA-py's batch between two halves of driver samples.
        std::vector<double> driver_s;
        auto driver_once = once(vxi);
        for (int k = 0; k < o_.iterations / 2; ++k) driver_s.push_back(driver_once());
        std::vector<double> py_s;
        out.pyvisa_why = PyVisa("TCPIP0::127.0.0.1::inst0::INSTR", &py_s);
        for (int k = o_.iterations / 2; k < o_.iterations; ++k) driver_s.push_back(driver_once());
        if (out.pyvisa_why.empty()) {
          out.pyvisa = 1.0 / Compare("one number over VXI-11, microseconds", o_.iterations,
                                     "Dmm.MeasureDcVolts over VXI-11", Summarise(driver_s),
                                     "PyVISA-py query() to instsim", Summarise(py_s), 1e3, "us");
          std::printf("  (driver / PyVISA-py %.3f)\n", out.pyvisa);
        }
      }
      sock.call.Release();
      vxi.call.Release();
    }
    Driver sock("specan.drv", "SpectrumAnalyzer", halvod_port);
    Driver vxi("specan.drv", "SpectrumAnalyzer", halvod_port);
    OpenDriver(sock, Socket(sa_port));
    OpenDriver(vxi, "TCPIP0::sa.vxi::INSTR");
    for (Driver* d : {&sock, &vxi}) {
      d->client.GetKsMethod(d->call, "SetPoints", 1, 0);
      d->call << o_.block_points;
      d->call.Call();
      d->client.GetKsMethod(d->call, "ReadRamp", 0, 0);
    }
    auto block_once = [this](Driver& d) {
      return [this, &d] {
        auto t0 = Clock::now();
        d.call.Call();
        Array trace;
        d.call >> trace;
        auto t1 = Clock::now();
        const int n = trace.getSize();
        trace.free();
        if (n != o_.block_points) Die("the block has " + std::to_string(n) + " points");
        return Nanos(t0, t1);
      };
    };
    std::vector<double> sock_s, vxi_s;
    Alternate(o_.trace_iterations, 5, 3, block_once(sock), block_once(vxi), &sock_s, &vxi_s);
    const std::string title = std::to_string(o_.block_points) +
                              "-point binary block (ReadRamp) through the driver, milliseconds";
    out.block = Compare(title.c_str(), o_.trace_iterations, "over the socket", Summarise(sock_s),
                        "over VXI-11", Summarise(vxi_s), 1e6, "ms");
    sock.call.Release();
    vxi.call.Release();
    return out;
  }

  // Samples of PyVISA-py querying `resource`; answers "" or why there are none.
  std::string PyVisa(const std::string& resource, std::vector<double>* samples) {
    const std::string command = std::string(DRIVER_BENCH_PYTHON " ") + DRIVER_BENCH_PYVISA_SCRIPT +
                                " '" + resource + "' 'MEAS:VOLT:DC?' " +
                                std::to_string(o_.iterations) + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return "cannot run python3";
    char line[256];
    std::string text;
    while (std::fgets(line, sizeof line, p) != nullptr) {
      char* end = nullptr;
      const double ns = std::strtod(line, &end);
      if (end != line && (*end == '\n' || *end == '\0')) {
        samples->push_back(ns);
      } else {
        text += line;
      }
    }
    const int status = pclose(p);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) return "no PyVISA-py: " + text;
    if (status != 0 || samples->empty()) return "PyVISA-py failed: " + text;
    return "";
  }

  const Options o_;
};

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("driver_bench");
  const Options o = Parse(argc, argv);
  EnterNamespace(argv);
  return bench::RunOrDie([&o] { Bench(o).Run(); });
}

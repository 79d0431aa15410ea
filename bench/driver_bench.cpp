// driver_bench: what an instrument query through ksinst, halvod and a driver
// costs against asking the simulated instrument directly, side by side in
// one run.
//
// 1. The route: one number (Dmm.MeasureDcVolts, "MEAS:VOLT:DC?", one reply
//    line) asked four or five ways in alternated rounds: a raw socket client
//    writing the line to instsim and parsing the reply; PyVISA-py's query()
//    over the same socket; Call() + >> double through halvod's driver over
//    the socket transport; the same over VXI-11; PyVISA-py over VXI-11.
//    Each round takes a block of samples of every row, in an order that
//    turns from round to round, so that drift of a shared machine hits all
//    rows alike; ratios are the medians of each round's ratio of medians.
// 2. A trace: Call() + >> Array of SpectrumAnalyzer.ReadTrace (FORM REAL
//    and TRAC?, a binary block of 100,000 float64) against writing the same
//    two lines and reading the whole block into a buffer. ReadRamp (the same
//    size, no sine or noise to generate) shows the transport share alone.
// 3. A 1M-point binary block (ReadRamp) through the driver over VXI-11
//    against the same over the socket.
//
// As root the bench runs itself in a private network namespace (unshare -n,
// loopback up), where instsim answers the portmapper on port 111 for
// PyVISA-py; elsewhere the PyVISA-py VXI-11 row is skipped with the reason
// (the machine's own port 111 is never used).
//
// instsim and halvod are started here on free loopback ports. Prints the
// medians, p99s and the ratios beside their targets.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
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
  int iterations = 5000;       // number queries per row
  int round = 100;             // number queries per row and round
  int trace_iterations = 100;  // traces per side
  int points = 100000;         // points of the trace
  int block_points = 1000000;  // points of the VXI-11 block
  bool vxi11_only = false;
  std::string row;  // set: only this row of the route, for perf and strace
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
    "  --iterations N           number queries per row (default: 5000)\n"
    "  --round N                number queries per row in each alternated round (default: 100)\n"
    "  --trace-iterations N     traces per side (default: 100)\n"
    "  --points N               points of the trace, 0..1000000 (default: 100000)\n"
    "  --block-points N         points of the VXI-11 block, 1..1000000 (default: 1000000)\n"
    "  --only vxi11             only the number rows and the VXI-11 block, no traces (default: "
    "all)\n"
    "  --row raw|driver         only that row of the number (raw socket, driver over the socket),\n"
    "                           no traces, no block: for perf and strace (default: every row)\n"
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
    } else if (a == "--round") {
      o.round = WholeNumber(v, "--round", 1, 100000);
    } else if (a == "--trace-iterations") {
      o.trace_iterations = WholeNumber(v, "--trace-iterations", 1, 100000);
    } else if (a == "--points") {
      o.points = WholeNumber(v, "--points", 0, 1000000);
    } else if (a == "--block-points") {
      o.block_points = WholeNumber(v, "--block-points", 1, 1000000);
    } else if (a == "--only") {
      if (std::string(v) != "vxi11" && std::string(v) != "all") Die("--only takes vxi11 or all");
      o.vxi11_only = std::string(v) == "vxi11";
    } else if (a == "--row") {
      if (std::string(v) != "raw" && std::string(v) != "driver") Die("--row takes raw or driver");
      o.row = v;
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

// PyVISA-py asking `resource` from a Python process of its own
// (pyvisa_query.py --rounds), a batch of samples at a time, so that its row
// alternates with the others. Every wait for it has a deadline.
class PyVisaPeer {
 public:
  PyVisaPeer(const std::string& resource, const char* query) {
    int to[2], from[2];
    if (pipe2(to, O_CLOEXEC) != 0) {
      why_ = "cannot make a pipe";
      return;
    }
    if (pipe2(from, O_CLOEXEC) != 0) {
      close(to[0]);
      close(to[1]);
      why_ = "cannot make a pipe";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to[0], 0);
      dup2(from[1], 1);
      dup2(from[1], 2);
      execl(DRIVER_BENCH_PYTHON, DRIVER_BENCH_PYTHON, DRIVER_BENCH_PYVISA_SCRIPT, "--rounds",
            resource.c_str(), query, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(to[0]);
    close(from[1]);
    to_ = to[1];
    from_ = from[0];
    if (pid_ < 0) {
      why_ = "cannot start python3";
      return;
    }
    std::string line;
    // Opening and the warm-up: PyVISA's import takes a while on a busy machine.
    if (!Line(std::chrono::seconds(60), &line) || line != "ready") Failed(line);
  }
  ~PyVisaPeer() {
    if (to_ >= 0) close(to_);  // the end of its input ends it
    if (pid_ > 0) {
      for (int k = 0; k < 500 && waitpid(pid_, nullptr, WNOHANG) == 0; ++k) usleep(10000);
      if (waitpid(pid_, nullptr, WNOHANG) == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) close(from_);
  }
  PyVisaPeer(const PyVisaPeer&) = delete;
  PyVisaPeer& operator=(const PyVisaPeer&) = delete;

  // Empty while the peer works; else why it does not.
  const std::string& why() const { return why_; }

  // `n` more samples into `out`; false (and why()) when the peer failed.
  bool Batch(int n, std::vector<double>* out) {
    if (!why_.empty()) return false;
    const std::string ask = std::to_string(n) + "\n";
    if (write(to_, ask.data(), ask.size()) != static_cast<ssize_t>(ask.size())) {
      why_ = "PyVISA-py went away";
      return false;
    }
    std::string line;
    for (int k = 0; k <= n; ++k) {
      // One query waits at most its 5 s timeout.
      if (!Line(std::chrono::seconds(10), &line)) return Failed(line);
      if (line == ".") return k == n || Failed("a short batch");
      char* end = nullptr;
      const double ns = std::strtod(line.c_str(), &end);
      if (end == line.c_str() || *end != '\0') return Failed(line);
      out->push_back(ns);
    }
    return Failed("a long batch");
  }

 private:
  bool Failed(const std::string& last) {
    std::string rest = last, line;
    while (rest.size() < 2000 && Line(std::chrono::seconds(2), &line)) rest += "\n" + line;
    int status = 0;
    if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
        why_ = "no PyVISA-py: " + rest;
        return false;
      }
    }
    why_ = "PyVISA-py failed: " + rest;
    return false;
  }

  // The next line of its output, by `within`.
  bool Line(std::chrono::milliseconds within, std::string* line) {
    line->clear();
    const auto deadline = Clock::now() + within;
    for (;;) {
      const size_t end = input_.find('\n');
      if (end != std::string::npos) {
        *line = input_.substr(0, end);
        input_.erase(0, end + 1);
        return true;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{from_, POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
      char chunk[4096];
      const ssize_t got = read(from_, chunk, sizeof chunk);
      if (got <= 0) {
        *line = input_;
        input_.clear();
        return false;
      }
      input_.append(chunk, static_cast<size_t>(got));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string input_;
  std::string why_;
};

// One way of asking the number: a block of samples at a time.
struct RouteRow {
  std::string name;
  std::function<bool(int n, std::vector<double>* out)> batch;  // false: the row failed
  std::string why;                                             // a row that failed or was skipped
  std::vector<double> samples;
  std::vector<double> round_medians;
};

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A row of `once`, a block of calls at a time.
std::function<bool(int, std::vector<double>*)> Repeat(std::function<double()> once) {
  return [once](int n, std::vector<double>* out) {
    for (int k = 0; k < n; ++k) out->push_back(once());
    return true;
  };
}

// The system's 1-minute load average ("3.52"), "?" where it does not say: a
// ratio taken while the cores were all busy is no verdict.
std::string LoadAverage() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  if (f == nullptr) return "?";
  char text[32] = {};
  const bool read = std::fscanf(f, "%31s", text) == 1;
  std::fclose(f);
  return read ? text : "?";
}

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

    const std::string load = LoadAverage();
    const std::vector<Target> route = Route(server.port(), instruments.ports()[0], own_portmapper);
    if (!o_.row.empty()) return;  // one row, for a profiler: no ratios
    double trace = -1, ramp = -1;
    if (!o_.vxi11_only) {
      trace = Trace(server.port(), instruments.ports()[1], "ReadTrace", "TRAC?");
      ramp = Trace(server.port(), instruments.ports()[1], "ReadRamp", "TRAC:RAMP?");
    }
    const double block = Block(server.port(), instruments.ports()[1]);

    std::printf("\nratios (medians; the route's over alternated rounds, whole-run in brackets);\n");
    std::printf("load average %s at the start, %s at the end, on %u cores:\n", load.c_str(),
                LoadAverage().c_str(), std::thread::hardware_concurrency());
    for (const Target& t : route) {
      if (!t.why.empty()) {
        std::printf("  %-44s skipped: %s\n", t.name.c_str(), t.why.c_str());
      } else {
        std::printf("  %-44s %6.3f (%5.3f)  target <= %.1f   %s\n", t.name.c_str(), t.ratio,
                    t.whole_run, t.target, Verdict(t.ratio, t.target));
      }
    }
    if (!o_.vxi11_only) {
      std::printf("  %-44s %6.3f          target <= 1.5   %s\n",
                  (std::to_string(o_.points) + "-point trace / raw socket").c_str(), trace,
                  Verdict(trace, 1.5));
      std::printf("  %-44s %6.3f          (transport only, no target)\n",
                  (std::to_string(o_.points) + "-point ramp / raw socket").c_str(), ramp);
    }
    std::printf("  %-44s %6.3f          target <= 1.3   %s\n",
                (std::to_string(o_.block_points) + "-point block, VXI-11 / socket").c_str(), block,
                Verdict(block, 1.3));
  }

 private:
  // A ratio of two rows beside its target; `why` set when a row is missing.
  struct Target {
    std::string name;
    double target = 0;
    double ratio = 0;      // median over rounds of the rounds' ratios
    double whole_run = 0;  // ratio of the medians of all samples
    std::string why;
  };

  // The number asked every way, in alternated rounds; answers the ratios.
  std::vector<Target> Route(uint16_t halvod_port, uint16_t dmm_port, bool vxi11_peer) {
    auto check = [](double v) {
      if (v < 1.2344 || v > 1.2346) Die("the multimeter answered " + std::to_string(v));
    };
    RawInstrument raw(dmm_port);
    Driver sock("dmm.drv", "Dmm", halvod_port), vxi("dmm.drv", "Dmm", halvod_port);
    OpenDriver(sock, Socket(dmm_port));
    OpenDriver(vxi, "TCPIP0::dmm.vxi::INSTR");
    for (Driver* d : {&sock, &vxi}) d->client.GetKsMethod(d->call, "MeasureDcVolts", 0, 0);
    auto raw_once = [&] {
      auto t0 = Clock::now();
      raw.Send("MEAS:VOLT:DC?\n");
      const double v = std::strtod(raw.Line().c_str(), nullptr);
      auto t1 = Clock::now();
      check(v);
      return Nanos(t0, t1);
    };
    auto driver_once = [&check](Driver& d) {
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
    PyVisaPeer py_socket("TCPIP0::127.0.0.1::" + std::to_string(dmm_port) + "::SOCKET",
                         "MEAS:VOLT:DC?");
    std::unique_ptr<PyVisaPeer> py_vxi;
    if (vxi11_peer) {
      py_vxi = std::make_unique<PyVisaPeer>("TCPIP0::127.0.0.1::inst0::INSTR", "MEAS:VOLT:DC?");
    }
    auto peer = [](PyVisaPeer* p) {
      return [p](int n, std::vector<double>* out) { return p->Batch(n, out); };
    };
    enum { kRaw, kPySocket, kDriverSocket, kDriverVxi, kPyVxi };
    std::vector<RouteRow> rows(5);
    rows[kRaw] = {"raw socket to instsim", Repeat(raw_once), "", {}, {}};
    rows[kPySocket] = {
        "PyVISA-py query() over the socket", peer(&py_socket), py_socket.why(), {}, {}};
    rows[kDriverSocket] = {"driver over the socket", Repeat(driver_once(sock)), "", {}, {}};
    rows[kDriverVxi] = {"driver over VXI-11", Repeat(driver_once(vxi)), "", {}, {}};
    rows[kPyVxi] = {"PyVISA-py query() over VXI-11", nullptr, "", {}, {}};
    if (py_vxi) {
      rows[kPyVxi].batch = peer(py_vxi.get());
      rows[kPyVxi].why = py_vxi->why();
    } else {
      rows[kPyVxi].why =
          "needs instsim's portmapper on port 111: run as root (the bench enters a private "
          "network namespace)";
    }
    if (!o_.row.empty()) {
      const int asked = o_.row == "raw" ? kRaw : kDriverSocket;
      for (int k = 0; k < static_cast<int>(rows.size()); ++k) {
        if (k != asked && rows[static_cast<size_t>(k)].why.empty()) {
          rows[static_cast<size_t>(k)].why = "not asked (--row)";
        }
      }
    }
    // Warm-up, dropped.
    for (RouteRow& r : rows) {
      std::vector<double> ignored;
      if (r.why.empty() && !r.batch(std::min(o_.round, 200), &ignored)) r.why = "failed";
    }
    const int rounds = (o_.iterations + o_.round - 1) / o_.round;
    for (int k = 0; k < rounds; ++k) {
      const int n = std::min(o_.round, o_.iterations - k * o_.round);
      for (size_t j = 0; j < rows.size(); ++j) {
        RouteRow& r = rows[(j + static_cast<size_t>(k)) % rows.size()];
        if (!r.why.empty()) continue;
        std::vector<double> got;
        if (!r.batch(n, &got)) {
          r.why = "failed in round " + std::to_string(k + 1);
          continue;
        }
        r.round_medians.push_back(Median(got));
        r.samples.insert(r.samples.end(), got.begin(), got.end());
      }
    }
    if (!py_socket.why().empty()) rows[kPySocket].why = py_socket.why();
    if (py_vxi && !py_vxi->why().empty()) rows[kPyVxi].why = py_vxi->why();
    sock.call.Release();
    vxi.call.Release();

    std::printf(
        "\none number (MEAS:VOLT:DC?), microseconds, %d rounds of %d per row, alternated:\n",
        rounds, o_.round);
    for (const RouteRow& r : rows) {
      if (r.why.empty()) {
        bench::PrintRow(r.name.c_str(), Summarise(r.samples), 1e3, "us");
      } else {
        std::printf("  %-40s skipped: %s\n", r.name.c_str(), r.why.c_str());
      }
    }
    auto ratio = [&rows](const char* name, int a, int b, double target) {
      Target t;
      t.name = name;
      t.target = target;
      const RouteRow& x = rows[static_cast<size_t>(a)];
      const RouteRow& y = rows[static_cast<size_t>(b)];
      t.why = !x.why.empty() ? x.why : y.why;
      if (!t.why.empty() || x.round_medians.size() != y.round_medians.size()) {
        if (t.why.empty()) t.why = "rows of different rounds";
        return t;
      }
      std::vector<double> per_round;
      for (size_t k = 0; k < x.round_medians.size(); ++k) {
        per_round.push_back(x.round_medians[k] / y.round_medians[k]);
      }
      t.ratio = Median(per_round);
      t.whole_run = Summarise(x.samples).median / Summarise(y.samples).median;
      return t;
    };
    return {ratio("driver over the socket / raw socket", kDriverSocket, kRaw, 1.4),
            ratio("driver over the socket / PyVISA-py socket", kDriverSocket, kPySocket, 1.0),
            ratio("driver over VXI-11 / driver over the socket", kDriverVxi, kDriverSocket, 1.2),
            ratio("driver over VXI-11 / PyVISA-py VXI-11", kDriverVxi, kPyVxi, 1.0)};
  }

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

  // The 1M-point block through the driver over VXI-11 / over the socket.
  double Block(uint16_t halvod_port, uint16_t sa_port) {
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
    const double ratio = Compare(title.c_str(), o_.trace_iterations, "over the socket",
                                 Summarise(sock_s), "over VXI-11", Summarise(vxi_s), 1e6, "ms");
    sock.call.Release();
    vxi.call.Release();
    return ratio;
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

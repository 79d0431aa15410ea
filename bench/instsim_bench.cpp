// instsim_bench: a property get and set of a pyvisa-sim file beside a
// dialogue of instsim's own format, side by side: in process (the message
// handling alone) and through instsim's sockets on 127.0.0.1 (what a client
// sees). Target: the pyvisa-sim path at most 1.2 times the dialogue.
#include <cstdio>
#include <memory>
#include <string>

#include "asio.hpp"
#include "bench/program.h"
#include "bench/side_by_side.h"
#include "instsim/device.h"
#include "instsim/device_file.h"
#include "instsim/pyvisa_device.h"
#include "instsim/pyvisa_file.h"
#include "instsim/server.h"

namespace {

constexpr char kUsage[] =
    "usage: instsim_bench [--samples N]\n"
    "\n"
    "A pyvisa-sim property get (\"?FREQ\", reply \"{:.2f}\") and set (\"!FREQ 10.3\",\n"
    "reply OK) beside an instsim dialogue (\"SYST:VERS?\"), in process and over\n"
    "127.0.0.1 sockets; medians side by side and their ratio (target <= 1.2).\n"
    "\n"
    "  --samples N   samples per row (default 2000; in process each is 64 calls)\n";

// The query is declared in its long form, SYSTem:VERSion?, while the benchmark sends the short
// form SYST:VERS?, so the abbreviation has to be matched as well.
constexpr char kInstsimFile[] = R"(
properties:
  - {command: "SOURce:FREQuency", type: double, default: 100, min: 1, max: 100000}
dialogues:
  - {query: "*IDN?", reply: "LSG Serial #1234"}
  - {query: "SYSTem:VERSion?", reply: "1.0"}
)";

// The benchmark reads resources[0] and its eom, so the gen device must stay in the first resource
// and keep its TCPIP SOCKET terminators. YAML, not C++, turns the \n escapes into newlines,
// because this is a raw string.
constexpr char kPyvisaFile[] = R"(spec: "1.1"
devices:
  gen:
    eom: {TCPIP SOCKET: {q: "\n", r: "\n"}}
    error: ERROR
    dialogues:
      - {q: "?IDN", r: "LSG Serial #1234"}
      - {q: "!CAL", r: OK}
    properties:
      frequency:
        default: 100.0
        getter: {q: "?FREQ", r: "{:.2f}"}
        setter: {q: "!FREQ {:.2f}", r: OK, e: FREQ_ERROR}
        specs: {min: 1, max: 100000, type: float}
      amplitude:
        default: 1.0
        getter: {q: "?AMP", r: "{:.2f}"}
        setter: {q: "!AMP {:.2f}", r: OK}
        specs: {min: 0, max: 10, type: float}
resources:
  TCPIP::localhost::1::SOCKET: {device: gen}
)";

// One blocking client: a line out, a line back.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
    // Sends each short line at once; with Nagle's algorithm on, a delay in sending could be
    // counted as the server's time.
    socket_.set_option(asio::ip::tcp::no_delay(true));
  }
  // The line must already end in its newline, since it is sent as given. read_until may take in
  // bytes past the first newline, so only the first n are cut off and the rest wait for the next
  // call. The reply keeps its newline, and the reference holds only until the next Query.
  const std::string& Query(const std::string& line) {
    asio::write(socket_, asio::buffer(line));
    const size_t n = asio::read_until(socket_, asio::dynamic_buffer(buffer_), '\n');
    reply_.assign(buffer_, 0, n);
    buffer_.erase(0, n);
    return reply_;
  }

 private:
  // Declared before the socket, which is built from it and must be destroyed first.
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  std::string buffer_, reply_;
};

// The match is exact, terminator included: replies handled in process carry no newline.
void Expect(const std::string& got, const char* want, const char* what) {
  if (got != want) bench::Die(std::string(what) + " answered '" + got + "', not '" + want + "'");
}

void Run(int samples) {
  using bench::Clock;
  instsim::Device dialogue_device(instsim::ParseDeviceFile(kInstsimFile, "bench.yaml"));
  const instsim::PyvisaFile file = instsim::ParsePyvisaFile(kPyvisaFile, "bench_pyvisa.yaml");
  // Shared, because the same device is served over the socket later and keeps the frequency set in
  // process.
  auto py_device = std::make_shared<instsim::PyDevice>(file.resources[0].device);
  // Checks that each message gets its real answer, so that no error path is timed. The getter has
  // to come before the setter: it expects the default 100.0 as "100.00", which the set to 10.3
  // replaces.
  Expect(dialogue_device.Handle("SYST:VERS?").bytes, "1.0", "SYST:VERS?");
  Expect(py_device->Handle("?FREQ").bytes, "100.00", "?FREQ");
  Expect(py_device->Handle("!FREQ 10.3").bytes, "OK", "!FREQ 10.3");

  constexpr int kCalls = 64;
  // Averages a block of calls so that the two clock readings weigh little: 6,400 ns for 64 calls
  // gives a sample of 100 ns. The returned lambda holds its own copy of the call, but the devices
  // captured inside by reference must outlive it.
  const auto timed = [](const std::function<void()>& call) {
    return [call] {
      const auto start = Clock::now();
      for (int i = 0; i < kCalls; ++i) call();
      return bench::Nanos(start, Clock::now()) / kCalls;
    };
  };
  const auto dialogue = timed([&] { dialogue_device.Handle("SYST:VERS?"); });
  const auto get = timed([&] { py_device->Handle("?FREQ"); });
  const auto set = timed([&] { py_device->Handle("!FREQ 10.3"); });
  std::vector<double> a, b, c, d;
  bench::Alternate(samples, 50, 200, dialogue, get, &a, &b);
  // The dialogue is sampled afresh beside the setter, so each ratio has a baseline taken under the
  // same conditions.
  bench::Alternate(samples, 50, 200, dialogue, set, &c, &d);
  std::printf("instsim_bench: one message handled, in process (each sample %d calls)\n", kCalls);
  const double r_get =
      bench::Compare("get", samples, "instsim dialogue SYST:VERS?", bench::Summarise(a),
                     "pyvisa-sim getter ?FREQ {:.2f}", bench::Summarise(b), 1, "ns");
  std::printf("  target <= 1.2: %s\n", bench::Verdict(r_get, 1.2));
  const double r_set =
      bench::Compare("set", samples, "instsim dialogue SYST:VERS?", bench::Summarise(c),
                     "pyvisa-sim setter !FREQ {:.2f}", bench::Summarise(d), 1, "ns");
  std::printf("  target <= 1.2: %s\n", bench::Verdict(r_set, 1.2));

  instsim::Server server;
  // The clients connect to the ports returned here, not to one named in the device files.
  const uint16_t own = server.AddDevice(
      0, std::make_shared<instsim::Device>(instsim::ParseDeviceFile(kInstsimFile, "bench")));
  const uint16_t py = server.AddInstrument(
      0, instsim::InstrumentOf(py_device, *file.resources[0].eom, "bench_pyvisa"));
  server.Start();
  Client own_client(own), py_client(py);
  // One sample is a single round trip, not an average. The line is captured by value because the
  // argument is a temporary, the client by reference because it owns the connection.
  const auto round_trip = [](Client& client, const std::string& line) {
    return [&client, line] {
      const auto start = Clock::now();
      client.Query(line);
      return bench::Nanos(start, Clock::now());
    };
  };
  std::vector<double> e, f, g, h;
  bench::Alternate(samples, 50, 200, round_trip(own_client, "SYST:VERS?\n"),
                   round_trip(py_client, "?FREQ\n"), &e, &f);
  bench::Alternate(samples, 50, 200, round_trip(own_client, "SYST:VERS?\n"),
                   round_trip(py_client, "!FREQ 10.3\n"), &g, &h);
  std::printf("\ninstsim_bench: a query and its reply over 127.0.0.1\n");
  // Samples stay in nanoseconds; 1000 scales them to the microseconds printed.
  const double s_get =
      bench::Compare("get", samples, "instsim dialogue SYST:VERS?", bench::Summarise(e),
                     "pyvisa-sim getter ?FREQ", bench::Summarise(f), 1000, "us");
  std::printf("  target <= 1.2: %s\n", bench::Verdict(s_get, 1.2));
  const double s_set =
      bench::Compare("set", samples, "instsim dialogue SYST:VERS?", bench::Summarise(g),
                     "pyvisa-sim setter !FREQ", bench::Summarise(h), 1000, "us");
  std::printf("  target <= 1.2: %s\n", bench::Verdict(s_set, 1.2));
  server.Stop();
}

}  // namespace

int main(int argc, char** argv) {
  bench::SetProgram("instsim_bench");
  int samples = 2000;
  bench::ForEachOption(argc, argv, kUsage, [&](const std::string& option, const char* value) {
    if (option != "--samples") return false;
    samples = bench::WholeNumber(value, "--samples", 10, 1000000);
    return true;
  });
  return bench::RunOrDie([&] { Run(samples); });
}

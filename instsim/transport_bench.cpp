// transport_bench: the round trip of a one-number query to one instsim
// device over its raw socket and over VXI-11 (device_write then
// device_read on one link), measured side by side in one process: rounds of
// each transport alternate, so drift of the machine shows in both. Prints
// the median and the ratio. Not a test: run it by hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "instsim/device_file.h"
#include "instsim/rpc_client.h"
#include "instsim/server.h"
#include "instsim/testing/line_client.h"
#include "vxi11/messages.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace vxi11;

// Takes a copy because sorting reorders it. For an even count it returns the upper middle value:
// 1, 2, 3, 4 gives 3. Empty input gives 0.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--help") {
    std::puts(
        "usage: instsim_transport_bench [QUERIES]\n"
        "Median round trip of a one-number query over the raw socket and over VXI-11.");
    return 0;
  }
  // Text that is not a number becomes 0 in atoi and is raised to 100.
  const int queries = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  try {
    // Both transports serve this same device, so the cost of the simulation is the same on either
    // side.
    auto device = std::make_shared<instsim::Device>(instsim::ParseDeviceFile(
        "properties:\n  - {command: \"VOLTage\", type: double, default: 1.25}\n", "bench.yaml"));
    instsim::Server server;
    const uint16_t socket_port = server.AddDevice(0, device);
    const auto ports = server.AddVxi11({{"inst0", instsim::InstrumentOf(device, "bench.yaml")}});
    server.Start();

    instsim::testing::LineClient socket_client(socket_port);
    instsim::RpcClient rpc("127.0.0.1", ports.core);
    // The link is created once, before any timing, so its cost does not enter the results.
    const CreateLinkResp link = rpc.Call<CreateLinkParms, CreateLinkResp>(
        kCoreProgram, kVxi11Version, kCreateLink, {1, false, 0, "inst0"});
    if (link.error != kErrNone) throw std::string("create_link: ") + DescribeError(link.error);

    std::vector<double> socket_us, vxi11_us;
    const int round = 500;
    // Whole rounds are run, so the count is rounded up to a multiple of 500: 100 becomes 500 and
    // 1200 becomes 1500.
    for (int done = 0; done < queries; done += round) {
      for (int i = 0; i < round; ++i) {
        const Clock::time_point t0 = Clock::now();
        if (socket_client.Query("VOLT?") != "1.25") throw std::string("socket: wrong reply");
        socket_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
      for (int i = 0; i < round; ++i) {
        const Clock::time_point t0 = Clock::now();
        // The timed span holds two calls, a write and a read, against a single exchange on the
        // socket.
        const DeviceWriteResp w = rpc.Call<DeviceWriteParms, DeviceWriteResp>(
            kCoreProgram, kVxi11Version, kDeviceWrite, {link.lid, 1000, 0, kFlagEnd, "VOLT?\n"});
        // The flags are 0, so the "\n" given as termination character is not used: the read ends
        // with the reply.
        const DeviceReadResp r = rpc.Call<DeviceReadParms, DeviceReadResp>(
            kCoreProgram, kVxi11Version, kDeviceRead, {link.lid, 1 << 20, 1000, 0, 0, '\n'});
        // The reply keeps its "\n" here, while LineClient strips it on the socket side. A wrong
        // reply ends the run, so the samples come from correct exchanges.
        if (w.error != kErrNone || r.data != "1.25\n") throw std::string("vxi11: wrong reply");
        vxi11_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    }
    const double s = Median(socket_us);
    const double v = Median(vxi11_us);
    std::printf("one-number query, %zu each, median round trip:\n", socket_us.size());
    // The ratio is VXI-11 over socket: above 1 means VXI-11 is slower.
    std::printf("  socket  %8.1f us\n  VXI-11  %8.1f us  (%.2fx the socket)\n", s, v, v / s);
    server.Stop();
  } catch (const std::string& why) {
    std::fprintf(stderr, "instsim_transport_bench: %s\n", why.c_str());
    return 1;
  }
  return 0;
}

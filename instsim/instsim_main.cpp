// instsim: the simulated instrument program. Loads every device file first
// (a bad one stops it before anything listens), binds every port, prints one
// line per port and serves until SIGINT/SIGTERM.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "instsim/device.h"
#include "instsim/device_file.h"
#include "instsim/options.h"
#include "instsim/recorder.h"
#include "instsim/server.h"

namespace {

int Serve(const instsim::Options& options) {
  instsim::Server server(options.listen);
  std::vector<std::string> lines;
  std::shared_ptr<instsim::Recorder> recorder;
  switch (options.mode) {
    case instsim::Options::Mode::kDevices:
      for (const auto& device : options.devices) {
        auto loaded = std::make_shared<instsim::Device>(instsim::LoadDeviceFile(device.file));
        const uint16_t port = server.AddDevice(device.port, loaded);
        lines.push_back(server.EndpointText(port) + " " + device.file);
      }
      break;
    case instsim::Options::Mode::kGateway: {
      instsim::DeviceMap devices;
      std::string what = "gateway";
      for (const auto& device : options.devices) {
        devices[device.address] =
            std::make_shared<instsim::Device>(instsim::LoadDeviceFile(device.file));
        what += " " + std::to_string(device.address) + "=" + device.file;
      }
      const uint16_t port = server.AddGateway(options.port, std::move(devices));
      lines.push_back(server.EndpointText(port) + " " + what);
      break;
    }
    case instsim::Options::Mode::kRecord: {
      const std::string source = options.forward_host + ":" + std::to_string(options.forward_port);
      recorder = std::make_shared<instsim::Recorder>(options.record_file, source);
      recorder->Save();  // a file that cannot be written is found now, not at the end
      instsim::RelaySettings settings;
      settings.host = options.forward_host;
      settings.port = options.forward_port;
      settings.reply_wait = std::chrono::milliseconds(options.reply_wait_ms);
      const uint16_t port = server.AddRelay(options.port, settings, recorder);
      lines.push_back(server.EndpointText(port) + " " + options.record_file + " (recording " +
                      source + ")");
      break;
    }
  }
  server.CatchSignals();
  server.Start();
  // stdout carries only these lines: scripts and tests read the ports from them.
  for (const std::string& line : lines) std::printf("instsim listening on %s\n", line.c_str());
  std::fflush(stdout);
  const int signal = server.Wait();
  server.Stop();
  if (recorder) recorder->Save();
  if (signal != 0) std::fprintf(stderr, "instsim: stopped by signal %d\n", signal);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Before the options are read, so that it answers whatever else is given.
  for (int k = 1; k < argc; ++k) {
    if (std::string(argv[k]) == "--version") {
      std::printf("instsim %s\n", KSINST_VERSION);
      return 0;
    }
  }
  instsim::Options options;
  try {
    options = instsim::ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::string& why) {
    std::fprintf(stderr, "instsim: %s (see --help)\n", why.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(instsim::UsageText().c_str(), stdout);
    return 0;
  }
  try {
    return Serve(options);
  } catch (const std::string& why) {
    std::fprintf(stderr, "instsim: %s\n", why.c_str());
    return 1;
  }
}

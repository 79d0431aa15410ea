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
#include "instsim/pyvisa_device.h"
#include "instsim/pyvisa_file.h"
#include "instsim/recorder.h"
#include "instsim/server.h"
#include "yamlfile/file_text.h"

namespace {

bool IsPyvisaFile(const std::string& path) {
  const yamlfile::FileText text = yamlfile::ReadFileText(path, 64u << 20);
  return text.opened && instsim::LooksLikePyvisaFile(text.text);
}

// Every resource of a pyvisa-sim file on its own free port, each with its
// own state and its resource class's eom.
void AddPyvisaResources(instsim::Server& server, const std::string& path,
                        std::vector<std::string>& lines) {
  const instsim::PyvisaFile file = instsim::LoadPyvisaFile(path);
  for (const instsim::PyResource& resource : file.resources) {
    if (!resource.eom) {
      std::fprintf(stderr, "instsim: %s:%d: %s is not served: device '%s' has no eom for %s\n",
                   path.c_str(), resource.line, resource.name.c_str(),
                   resource.device->name.c_str(), resource.resource_class.c_str());
      continue;
    }
    auto device = std::make_shared<instsim::PyDevice>(resource.device);
    const uint16_t port =
        server.AddInstrument(0, instsim::InstrumentOf(device, *resource.eom, resource.name));
    lines.push_back(server.EndpointText(port) + " " + path + " " + resource.name);
  }
}

int Serve(const instsim::Options& options) {
  instsim::Server server(options.listen);
  std::vector<std::string> lines;
  std::shared_ptr<instsim::Recorder> recorder;
  switch (options.mode) {
    case instsim::Options::Mode::kDevices:
      for (const auto& device : options.devices) {
        if (IsPyvisaFile(device.file)) {
          AddPyvisaResources(server, device.file, lines);
          continue;
        }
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

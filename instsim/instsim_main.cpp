// instsim: the simulated instrument program. Loads every device file first
// (a bad one stops it before anything listens), binds every port (and, if
// asked, the VXI-11 channels and pseudo-terminals), writes the endpoints
// file, prints one line per port and serves until SIGINT/SIGTERM.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "instsim/convert.h"
#include "instsim/device.h"
#include "instsim/device_file.h"
#include "instsim/endpoints.h"
#include "instsim/options.h"
#include "instsim/portmap_registration.h"
#include "instsim/pyvisa_device.h"
#include "instsim/pyvisa_file.h"
#include "instsim/recorder.h"
#include "instsim/server.h"
#include "vxi11/messages.h"
#include "vxi11/portmap.h"
#include "yamlfile/file_text.h"

namespace {

using instsim::Endpoints;
using instsim::Instrument;
using instsim::Options;

// The host clients are told to reach: the listen address, or loopback when
// it listens on every address.
std::string ReachableHost(const std::string& listen) {
  if (listen == "0.0.0.0") return "127.0.0.1";
  if (listen == "::") return "::1";
  return listen;
}

// Devices as the transports beside the raw sockets serve them.
struct Served {
  std::string stem;  // its key in the endpoints file
  std::string file;
  std::string vxi11;  // its VXI-11 device name
  std::shared_ptr<instsim::Device> device;
};

// How VXI-11 clients find the core port; answers what was done.
std::string FindableCorePort(instsim::Server& server, const Options& options, uint16_t core,
                             bool* registered) {
  const std::string host = ReachableHost(options.listen);
  const vxi11::Mapping mapping{vxi11::kCoreProgram, vxi11::kVxi11Version, vxi11::kProtocolTcp,
                               core};
  const auto own = [&] {
    server.AddPortmapper(vxi11::kPortmapPort, {mapping});
    return std::string("own on port 111");
  };
  const auto enroll = [&] {
    instsim::RegisterCoreChannel(host, vxi11::kPortmapPort, core);
    *registered = true;
    return std::string("registered with the portmapper on port 111");
  };
  switch (options.portmapper) {
    case Options::Portmapper::kOwn:
      return own();
    case Options::Portmapper::kRegister:
      return enroll();
    case Options::Portmapper::kNone:
      return "none";
    case Options::Portmapper::kAuto:
      break;
  }
  std::string why_not_own;
  try {
    return own();
  } catch (const std::string& why) {
    why_not_own = why;
  }
  try {
    return enroll();
  } catch (const std::string& why) {
    std::fprintf(stderr, "instsim: VXI-11 clients must be given the core port %u: %s, and %s\n",
                 static_cast<unsigned>(core), why_not_own.c_str(), why.c_str());
    return "none";
  }
}

bool IsPyvisaFile(const std::string& path) {
  const yamlfile::FileText text = yamlfile::ReadFileText(path, 64u << 20);
  return text.opened && instsim::LooksLikePyvisaFile(text.text);
}

// A resource of a pyvisa-sim file, its own state behind its own instrument.
struct PyServed {
  std::string name;  // as written in the file: its key in the endpoints file
  std::string file;
  std::string resource_class;
  std::shared_ptr<Instrument> instrument;
  std::string vxi11;  // its VXI-11 device name, once chosen
};

std::vector<PyServed> LoadPyvisaResources(const std::string& path) {
  std::vector<PyServed> out;
  const instsim::PyvisaFile file = instsim::LoadPyvisaFile(path);
  for (const instsim::PyResource& resource : file.resources) {
    if (!resource.eom) {
      std::fprintf(stderr, "instsim: %s:%d: %s is not served: device '%s' has no eom for %s\n",
                   path.c_str(), resource.line, resource.name.c_str(),
                   resource.device->name.c_str(), resource.resource_class.c_str());
      continue;
    }
    auto device = std::make_shared<instsim::PyDevice>(resource.device);
    out.push_back({resource.name, path, resource.resource_class,
                   instsim::InstrumentOf(device, *resource.eom, resource.name), ""});
  }
  return out;
}

// "gpib0,8" for "GPIB::8::INSTR" and "gpib1,22" for "GPIB1::22::65535::INSTR".
std::string GpibLinkName(const std::string& resource) {
  const size_t first = resource.find("::");
  const size_t second = resource.find("::", first + 2);
  std::string board = resource.substr(4, first - 4);
  if (board.empty()) board = "0";
  return "gpib" + board + "," + resource.substr(first + 2, second - first - 2);
}

// The transport each resource names, where instsim serves it: TCPIP
// SOCKET on a socket; TCPIP, GPIB and USB INSTR (and USB RAW) as VXI-11
// links with --vxi11; ASRL on a pseudo-terminal with --serial; a socket
// for any of them whose transport is not served.
void ServePyvisaResources(instsim::Server& server, const Options& options, const std::string& host,
                          std::vector<PyServed>& resources, size_t first_inst,
                          std::vector<std::string>& lines, Endpoints& endpoints,
                          std::vector<std::pair<std::string, std::shared_ptr<Instrument>>>& named) {
  std::vector<std::string> taken;
  for (const auto& n : named) taken.push_back(n.first);
  size_t next_inst = first_inst;
  std::vector<std::string> stems;
  std::map<std::string, std::string> stem_of;  // file -> its stem, made once
  for (PyServed& r : resources) {
    // The resource's name as written; a name another file used too gets
    // its file's stem in front ("bench/GPIB::8::INSTR").
    std::string key = r.name;
    for (const auto& entry : endpoints.entries()) {
      if (entry.first != r.name) continue;
      if (stem_of.count(r.file) == 0) stem_of[r.file] = instsim::UniqueStem(r.file, stems);
      key = stem_of[r.file] + "/" + r.name;
    }
    const bool vxi11 =
        options.vxi11 && r.resource_class != "TCPIP SOCKET" && r.resource_class != "ASRL INSTR";
    const bool serial = options.serial && r.resource_class == "ASRL INSTR";
    if (vxi11) {
      r.vxi11 = r.resource_class == "GPIB INSTR" ? GpibLinkName(r.name) : "";
      const auto used = [&](const std::string& name) {
        for (const std::string& t : taken) {
          if (t == name) return true;
        }
        return false;
      };
      while (r.vxi11.empty() || used(r.vxi11)) r.vxi11 = "inst" + std::to_string(next_inst++);
      taken.push_back(r.vxi11);
      named.emplace_back(r.vxi11, r.instrument);
      endpoints.Add(key, instsim::Vxi11Resource(host, r.vxi11));
    } else if (serial) {
#if defined(__linux__)
      const std::string path = server.AddSerial(r.instrument);
      lines.push_back(path + " " + r.file + " " + r.name + " (serial)");
      endpoints.Add(key, instsim::SerialResource(path));
#endif
    } else {
      const uint16_t port = server.AddInstrument(0, r.instrument);
      lines.push_back(server.EndpointText(port) + " " + r.file + " " + r.name);
      endpoints.Add(key, instsim::SocketResource(host, port));
    }
  }
}

// Prints the converted device on stdout and what it cannot carry on stderr.
int Convert(const Options& options) {
  const instsim::PyvisaFile file = instsim::LoadPyvisaFile(options.convert_file);
  const instsim::PyDeviceModel* device = nullptr;
  for (const auto& d : file.devices) {
    if (device == nullptr &&
        (options.convert_device.empty() || d->name == options.convert_device)) {
      device = d.get();
    }
  }
  if (device == nullptr) {
    throw options.convert_file + ": " +
        (options.convert_device.empty() ? std::string("no device")
                                        : "no device '" + options.convert_device + "'");
  }
  const instsim::Conversion conversion = instsim::ConvertPyDevice(*device);
  std::fputs(conversion.yaml.c_str(), stdout);
  for (const std::string& note : conversion.notes) {
    std::fprintf(stderr, "instsim: %s\n", note.c_str());
  }
  return 0;
}

int Serve(const Options& options) {
  instsim::Server server(options.listen);
  const std::string host = ReachableHost(options.listen);
  std::vector<std::string> lines;
  Endpoints endpoints;
  std::vector<std::string> stems;
  std::vector<Served> served;
  std::vector<PyServed> pyvisa;
  std::shared_ptr<instsim::Recorder> recorder;
  switch (options.mode) {
    case Options::Mode::kDevices:
      for (const auto& device : options.devices) {
        if (IsPyvisaFile(device.file)) {
          for (PyServed& r : LoadPyvisaResources(device.file)) pyvisa.push_back(std::move(r));
          continue;
        }
        auto loaded = std::make_shared<instsim::Device>(instsim::LoadDeviceFile(device.file));
        const uint16_t port = server.AddDevice(device.port, loaded);
        lines.push_back(server.EndpointText(port) + " " + device.file);
        const std::string stem = instsim::UniqueStem(device.file, stems);
        endpoints.Add(stem + "/socket", instsim::SocketResource(host, port));
        served.push_back({stem, device.file, "inst" + std::to_string(served.size()), loaded});
      }
      break;
    case Options::Mode::kGateway: {
      instsim::DeviceMap devices;
      std::string what = "gateway";
      for (const auto& device : options.devices) {
        auto loaded = std::make_shared<instsim::Device>(instsim::LoadDeviceFile(device.file));
        devices[device.address] = loaded;
        what += " " + std::to_string(device.address) + "=" + device.file;
        served.push_back({instsim::UniqueStem(device.file, stems), device.file,
                          "gpib0," + std::to_string(device.address), loaded});
      }
      const uint16_t port = server.AddGateway(options.port, std::move(devices));
      lines.push_back(server.EndpointText(port) + " " + what);
      endpoints.Add("gateway/socket", instsim::SocketResource(host, port));
      for (size_t i = 0; i < served.size(); ++i) {
        // Reached over VXI-11 by its bus address, or through the socket with "++addr N".
        endpoints.Add(served[i].stem + "/gpib" + std::to_string(options.devices[i].address),
                      options.vxi11 ? instsim::Vxi11Resource(host, served[i].vxi11)
                                    : instsim::SocketResource(host, port));
      }
      break;
    }
    case Options::Mode::kRecord: {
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
      endpoints.Add("record/socket", instsim::SocketResource(host, port));
      break;
    }
    case Options::Mode::kConvert:
      break;  // handled by Convert
  }
  bool registered = false;
  std::vector<std::pair<std::string, std::shared_ptr<Instrument>>> named;
  if (options.vxi11) {
    for (const Served& s : served)
      named.emplace_back(s.vxi11, instsim::InstrumentOf(s.device, s.file));
  }
  ServePyvisaResources(server, options, host, pyvisa, served.size(), lines, endpoints, named);
  if (!named.empty()) {
    std::string what = "vxi11";
    for (const Served& s : served) {
      what += " " + s.vxi11 + "=" + s.file;
      if (options.mode == Options::Mode::kDevices) {
        endpoints.Add(s.stem + "/vxi11", instsim::Vxi11Resource(host, s.vxi11));
      }
    }
    for (const PyServed& r : pyvisa) {
      if (!r.vxi11.empty()) what += " " + r.vxi11 + "=" + r.name;
    }
    const instsim::Server::Vxi11Ports ports = server.AddVxi11(named, options.vxi11_port);
    const std::string found = FindableCorePort(server, options, ports.core, &registered);
    lines.push_back(server.EndpointText(ports.core) + " " + what + " (abort channel " +
                    server.EndpointText(ports.abort) + "; portmapper: " + found + ")");
    endpoints.Add("vxi11/core", server.EndpointText(ports.core));
    endpoints.Add("vxi11/portmapper", found);
  }
  if (options.serial) {
#if defined(__linux__)
    for (const Served& s : served) {
      const std::string path = server.AddSerial(instsim::InstrumentOf(s.device, s.file));
      lines.push_back(path + " " + s.file + " (serial)");
      endpoints.Add(s.stem + "/serial", instsim::SerialResource(path));
    }
#else
    throw std::string("--serial needs pseudo-terminals, which this system has not");
#endif
  }
  server.CatchSignals();
  server.Start();
  if (!options.endpoints_file.empty()) endpoints.WriteFile(options.endpoints_file);
  // stdout carries only these lines: scripts and tests read the ports from them.
  for (const std::string& line : lines) std::printf("instsim listening on %s\n", line.c_str());
  std::fflush(stdout);
  const int signal = server.Wait();
  server.Stop();
  if (registered) {
    try {
      instsim::UnregisterCoreChannel(host, vxi11::kPortmapPort);
    } catch (const std::string& why) {
      std::fprintf(stderr, "instsim: %s\n", why.c_str());
    }
  }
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
    if (options.mode == Options::Mode::kConvert) return Convert(options);
    return Serve(options);
  } catch (const std::string& why) {
    std::fprintf(stderr, "instsim: %s\n", why.c_str());
    return 1;
  }
}

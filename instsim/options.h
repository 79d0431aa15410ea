// Options: instsim's command line, parsed and checked as a whole before
// anything listens. Bad input is a one-line reason; nothing here logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace instsim {

struct Options {
  enum class Mode { kDevices, kGateway, kRecord, kConvert };
  struct DeviceOption {
    uint16_t port = 0;  // direct mode: its own port; gateway mode: unused
    int address = -1;   // gateway mode: its bus address
    std::string file;
  };

  bool help = false;
  Mode mode = Mode::kDevices;
  std::string listen = "127.0.0.1";
  std::vector<DeviceOption> devices;
  uint16_t port = 5025;  // gateway and record modes: the one port
  std::string record_file;
  std::string forward_host;
  uint16_t forward_port = 0;
  unsigned reply_wait_ms = 1000;

  // Transports besides the raw sockets (device and gateway modes).
  enum class Portmapper { kAuto, kOwn, kRegister, kNone };
  bool vxi11 = false;
  uint16_t vxi11_port = 0;  // the core channel; 0: any free port
  Portmapper portmapper = Portmapper::kAuto;
  bool serial = false;
  std::string endpoints_file;  // empty: none written
  std::string convert_file;    // kConvert: the pyvisa-sim file
  std::string convert_device;  // kConvert: its device to convert; empty: the first
};

constexpr uint16_t kDefaultPort = 5025;

// Parses the arguments after the program name. Throws std::string, one line,
// naming the offending option.
Options ParseOptions(const std::vector<std::string>& args);

// The --help text.
std::string UsageText();

}  // namespace instsim

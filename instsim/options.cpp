/*
 * Reads the command line in two stages. A loop first takes the arguments from left to right,
 * storing simple settings at once and keeping each --device text raw beside the port in force at
 * that moment. Once the whole line is known, the code after the loop picks the mode, rejects
 * combinations that clash and turns the raw device texts into entries. The order of --port and
 * --device therefore matters, while --gateway may stand anywhere. The first problem met is thrown
 * as a std::string.
 */
#include "instsim/options.h"

#include <cstdlib>
#include <set>

#include "instsim/gateway.h"
#include "instsim/scpi.h"

namespace instsim {
namespace {

// Shared by every option that takes a port. The option's name is passed in so that the message
// names the one the user typed. 0 is let through, and a caller that can't use it has to refuse it
// itself, as --forward does.
uint16_t Port(const std::string& text, const std::string& option) {
  std::optional<double> n = ParseNumber(text);
  // Casting to long drops a fraction, so 80.5 becomes 80, differs from the original and is
  // refused.
  if (!n || *n != static_cast<double>(static_cast<long>(*n)) || *n < 0 || *n > 65535) {
    throw option + " takes a port number 0 .. 65535, not '" + text + "'";
  }
  return static_cast<uint16_t>(*n);
}

}  // namespace

Options ParseOptions(const std::vector<std::string>& args) {
  Options options;
  bool gateway = false;
  // Kept as text because the meaning depends on --gateway, which may come later: "20=a" is a plain
  // file name without it and address 20 with file "a" with it. Entry i belongs to entry i of
  // device_ports, so both must grow together.
  std::vector<std::string> device_args;  // in order, bound to the port before each
  std::vector<uint16_t> device_ports;
  // Stays in force until the next --port, and its final value becomes the single port of gateway
  // and record modes.
  uint16_t last_port = kDefaultPort;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool inline_value = false;
    // Splits at the first '=', so --device=20=dmm.yaml yields the name --device and the value
    // 20=dmm.yaml. The value has to be cut out before name is shortened, or it would be lost.
    if (name.rfind("--", 0) == 0 && name.find('=') != std::string::npos) {
      value = name.substr(name.find('=') + 1);
      name = name.substr(0, name.find('='));
      inline_value = true;
    }
    // Fetches the option's value, either the inline one or the next argument. The second case
    // moves i forward, so a branch may call this once at most. The next argument is taken whatever
    // it looks like: in "--port --device" the text "--device" is the port's value.
    auto take = [&]() -> std::string {
      // The flag, not an empty value, tells the two forms apart: "--listen=" has an inline value
      // that is empty, and must not swallow the next argument.
      if (inline_value) return value;
      if (i + 1 >= args.size()) throw name + " needs a value";
      return args[++i];
    };
    if (name == "--help" || name == "-h") {
      // Parsing goes on after this, so an unknown option later on the line still throws.
      options.help = true;
    } else if (name == "--port") {
      last_port = Port(take(), name);
    } else if (name == "--device") {
      device_args.push_back(take());
      device_ports.push_back(last_port);
    } else if (name == "--listen") {
      options.listen = take();
      if (options.listen.empty()) throw std::string("--listen needs an address");
    } else if (name == "--gateway") {
      if (inline_value) throw std::string("--gateway takes no value");
      gateway = true;
    } else if (name == "--record") {
      options.record_file = take();
      if (options.record_file.empty()) throw std::string("--record needs a file name");
    } else if (name == "--forward") {
      const std::string target = take();
      // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:9"
      // splits into "[::1]" and "9". A colon at position 0 would leave the host empty.
      const size_t colon = target.rfind(':');
      if (colon == std::string::npos || colon == 0) {
        throw "--forward takes HOST:PORT, not '" + target + "'";
      }
      options.forward_host = target.substr(0, colon);
      // Strips the brackets of an IPv6 literal, so "[::1]" is stored as "::1". The size test keeps
      // "[]" from turning into an empty host, which later code reads as --forward not given.
      if (options.forward_host.size() > 2 && options.forward_host.front() == '[' &&
          options.forward_host.back() == ']') {
        options.forward_host = options.forward_host.substr(1, options.forward_host.size() - 2);
      }
      options.forward_port = Port(target.substr(colon + 1), "--forward");
      // Port 0 can ask for any free port when listening, but there is nothing to connect to at
      // port 0.
      if (options.forward_port == 0) throw std::string("--forward needs a port other than 0");
    } else if (name == "--reply-wait") {
      const std::string text = take();
      std::optional<double> n = ParseNumber(text);
      if (!n || *n < 1 || *n > 600000 || *n != static_cast<double>(static_cast<long>(*n))) {
        throw "--reply-wait takes milliseconds 1 .. 600000, not '" + text + "'";
      }
      options.reply_wait_ms = static_cast<unsigned>(*n);
    } else if (name == "--vxi11") {
      if (inline_value) throw std::string("--vxi11 takes no value");
      options.vxi11 = true;
    } else if (name == "--vxi11-port") {
      options.vxi11_port = Port(take(), name);
      // Set here too, so the later check that record mode has no VXI-11 also catches a line with
      // just --vxi11-port.
      options.vxi11 = true;
    } else if (name == "--portmapper") {
      const std::string mode = take();
      if (mode == "auto") {
        options.portmapper = Options::Portmapper::kAuto;
      } else if (mode == "own") {
        options.portmapper = Options::Portmapper::kOwn;
      } else if (mode == "register") {
        options.portmapper = Options::Portmapper::kRegister;
      } else if (mode == "none") {
        options.portmapper = Options::Portmapper::kNone;
      } else {
        throw "--portmapper takes auto, own, register or none, not '" + mode + "'";
      }
    } else if (name == "--serial") {
      if (inline_value) throw std::string("--serial takes no value");
      options.serial = true;
    } else if (name == "--convert") {
      options.convert_file = take();
      if (options.convert_file.empty()) throw std::string("--convert needs a file name");
    } else if (name == "--name") {
      options.convert_device = take();
    } else if (name == "--endpoints") {
      options.endpoints_file = take();
      if (options.endpoints_file.empty()) throw std::string("--endpoints needs a file name");
    } else {
      // Quotes args[i] rather than name, so an inline value appears as typed. That works because
      // this branch has not called take() and i still points at the option.
      throw "unknown option '" + args[i] + "'";
    }
  }
  // Comes before the checks on combinations, so --help alone does not fail for want of a device.
  // The mode is still the default then, so a caller has to test help first.
  if (options.help) return options;
  if (!options.convert_file.empty()) {
    if (!device_args.empty() || gateway || !options.record_file.empty()) {
      throw std::string("--convert takes only a file (and --name DEVICE)");
    }
    options.mode = Options::Mode::kConvert;
    return options;
  }
  // Reached without a --convert file, where a device name would have no effect.
  if (!options.convert_device.empty()) throw std::string("--name goes with --convert");

  // Either half of the pair selects record mode, so that the checks below can name the half that
  // is missing.
  const bool record = !options.record_file.empty() || !options.forward_host.empty();
  // Has to precede the record branch, which returns before gateway is looked at again.
  if (record && gateway) throw std::string("--record and --gateway do not go together");
  if (record) {
    options.mode = Options::Mode::kRecord;
    if (options.record_file.empty()) throw std::string("--forward needs --record OUT.yaml");
    if (options.forward_host.empty()) throw std::string("--record needs --forward HOST:PORT");
    if (!device_args.empty()) throw std::string("--record takes no --device");
    if (options.vxi11 || options.serial) {
      throw std::string("--record serves only its socket: no --vxi11 or --serial");
    }
    options.port = last_port;
    return options;
  }
  if (device_args.empty()) throw std::string("no --device given");
  if (gateway) {
    options.mode = Options::Mode::kGateway;
    options.port = last_port;
    std::set<int> addresses;
    for (const std::string& arg : device_args) {
      const size_t equals = arg.find('=');
      // Without '=' there is no number, and !n then ends the test below early. That matters
      // because equals + 1 would wrap round to 0 for npos. With "3=", equals is 1 and the size 2,
      // so the missing file name is caught.
      std::optional<double> n =
          equals == std::string::npos ? std::nullopt : ParseNumber(arg.substr(0, equals));
      if (!n || *n < 0 || *n > kMaxBusAddress || *n != static_cast<double>(static_cast<int>(*n)) ||
          equals + 1 == arg.size()) {
        throw "--gateway takes --device N=FILE with N 0 .. " + std::to_string(kMaxBusAddress) +
            ", not '" + arg + "'";
      }
      const int address = static_cast<int>(*n);
      // The set compares the parsed numbers, and insert reports false for one already present: a
      // second device at address 3 is refused even with another file.
      if (!addresses.insert(address).second) {
        throw "address " + std::to_string(address) + " given to two devices";
      }
      Options::DeviceOption device;
      device.address = address;
      device.file = arg.substr(equals + 1);
      options.devices.push_back(device);
    }
    return options;
  }
  std::set<uint16_t> ports;
  for (size_t i = 0; i < device_args.size(); ++i) {
    // Port 0 skips the insert, so several devices can each ask for a free port. Two devices
    // without any --port both get 5025 and are refused here.
    if (device_ports[i] != 0 && !ports.insert(device_ports[i]).second) {
      throw "port " + std::to_string(device_ports[i]) + " given to two devices";
    }
    if (device_args[i].empty()) throw std::string("--device needs a file name");
    Options::DeviceOption device;
    device.port = device_ports[i];
    device.file = device_args[i];
    options.devices.push_back(device);
  }
  return options;
}

std::string UsageText() {
  return R"(usage: instsim [--listen ADDR] --port P --device FILE [--port P --device FILE ...]
       instsim [--listen ADDR] --gateway --port P --device N=FILE [--device N=FILE ...]
       instsim [--listen ADDR] --record OUT.yaml --forward HOST:PORT [--port P]
       instsim --convert PYVISA_SIM_FILE [--name DEVICE]

A simulated SCPI instrument on raw TCP sockets, described by a YAML device
file (docs/instsim.md), and over VXI-11 and pseudo-terminals if asked.
Prints one line per listening port,
"instsim listening on ADDR:PORT WHAT", and serves until SIGINT or SIGTERM.

  --port P         the port for the devices that follow (0: any free port;
                   default 5025)
  --device FILE    serve the device of FILE on the last --port given
  --listen ADDR    the address to listen on (default 127.0.0.1)
  --gateway        one port for several devices, each at a bus address:
                   --device N=FILE; a client selects one with "++addr N"
  --record OUT     relay between clients and the instrument of --forward,
                   passing everything through, and write the dialogues seen
                   to OUT as a device file (after each client, and at exit)
  --forward HOST:PORT  the real instrument for --record
  --reply-wait MS  --record: a query without reply by the client's next
                   command after MS milliseconds is recorded as unanswered
                   (default 1000)
  --vxi11          also serve every device over VXI-11: inst0, inst1, ... in
                   the order given, gpib0,N for a gateway's devices
  --vxi11-port P   the VXI-11 core channel's port (default: any free port;
                   implies --vxi11)
  --portmapper M   how VXI-11 clients find the core port: own (answer on
                   port 111 ourselves), register (with the portmapper running
                   on port 111), auto (own when port 111 can be bound, else
                   register; the default), none
  --serial         also serve every device on a pseudo-terminal of its own
  --endpoints OUT  once everything listens, write OUT (JSON): what is served
                   and the VISA resource strings that reach it
  --convert FILE   print an instsim device file equivalent to the first
                   device of FILE, a file in pyvisa-sim's format (--name: that
                   device); what it cannot carry is listed on stderr
  --help           this text

A --device FILE in pyvisa-sim's format serves each of its resources: TCPIP
SOCKET on a free port, TCPIP/GPIB/USB INSTR as VXI-11 links with --vxi11
(GPIB as gpib0,ADDR), ASRL on a pseudo-terminal with --serial, and any
other on a free port; --endpoints names each by its resource name.
)";
}

}  // namespace instsim

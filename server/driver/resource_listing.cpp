// The listing of reachable resources.
#include "server/driver/resource_listing.h"

#include <algorithm>
#include <filesystem>

#include "server/driver/transport.h"
#include "server/driver/vxi11_transport.h"
#include "vxi11/portmap.h"

namespace halvod {
namespace driver {

namespace {

// Starting rfind at position 0 lets it test that one place only, without searching the rest of the
// string.
bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

std::vector<std::string> SerialDevices(const std::string& dev_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With `ec` passed, a directory that is missing or cannot be opened gives an empty range instead
  // of an exception, so the listing goes on without serial ports.
  for (const auto& entry : std::filesystem::directory_iterator(dev_dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (StartsWith(name, "ttyS") || StartsWith(name, "ttyUSB") || StartsWith(name, "ttyACM")) {
      out.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified, so sorting keeps the listing stable. It goes by text: ttyS10
  // comes before ttyS2.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// Lists aliases, then serial devices, then hosts in the order given. Too many hosts is refused
// before any work starts; after that, a bad port or a TransportFailure becomes an "unreachable"
// entry and the remaining hosts are still tried.
std::vector<halvo::ResourceEntry> ListResources(const std::vector<Alias>& aliases,
                                                const std::vector<std::string>& hosts,
                                                std::chrono::milliseconds per_host,
                                                const std::string& dev_dir) {
  if (hosts.size() > kMaxListedHosts) {
    throw "resources: at most " + std::to_string(kMaxListedHosts) + " hosts at once, not " +
        std::to_string(hosts.size());
  }
  std::vector<halvo::ResourceEntry> out;
  for (const Alias& a : aliases) out.push_back({a.resource, DescribeEndpoint(a.target), "alias"});
  for (const std::string& path : SerialDevices(dev_dir)) {
    out.push_back({"ASRL" + path + "::INSTR", path, "serial"});
  }
  for (const std::string& given : hosts) {
    std::string host = given;
    uint16_t pmap = vxi11::kPortmapPort;
    // "host:port", "[v6]:port", "[v6]"; a bare IPv6 address has several ':'.
    const size_t close = host.find(']');
    // A colon starts a port only after the bracket or when it is the sole one. "[::1]:111" has its
    // last colon at 5, past the bracket at 4; in "[::1]" it is at 3, so there is no port;
    // "fe80::1" has several and is all host.
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos &&
        (close != std::string::npos ? colon > close : host.find(':') == colon)) {
      const std::string port = host.substr(colon + 1);
      // Zero stands for every malformed port, and the length is tested before std::stoul can
      // overflow.
      const unsigned long p = port.empty() ||
                                      port.find_first_not_of("0123456789") != std::string::npos ||
                                      port.size() > 5
                                  ? 0
                                  : std::stoul(port);
      if (p == 0 || p > 65535) {
        out.push_back(
            {given, "port \"" + port + "\" is not a number from 1 to 65535", "unreachable"});
        continue;
      }
      pmap = static_cast<uint16_t>(p);
      host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    // An IPv6 host gets its brackets back, or its colons would be read as separators when the
    // resource is used.
    const std::string resource =
        "TCPIP0::" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + "::INSTR";
    try {
      // The deadline is worked out anew for each host, so a slow one does not use up the time of
      // the next; hosts are asked one after another, and the waits add up.
      const uint16_t core = Vxi11CorePort(host, pmap, Clock::now() + per_host);
      out.push_back({resource, "VXI-11 core channel on port " + std::to_string(core), "vxi11"});
    } catch (const TransportFailure& f) {
      out.push_back({resource, f.what, "unreachable"});
    }
  }
  return out;
}

}  // namespace driver
}  // namespace halvod

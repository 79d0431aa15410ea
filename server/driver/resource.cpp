// Resource names, the alias table and socket resources.
#include "server/driver/resource.h"

#include <cctype>

namespace halvod {
namespace driver {

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Parts of a resource between ":" separators; "[...]" stays one part, without
// its brackets when `keep_brackets` is false.
std::vector<std::string> Parts(const std::string& resource, bool keep_brackets) {
  std::vector<std::string> parts;
  std::string part;
  for (size_t k = 0; k < resource.size(); ++k) {
    const char c = resource[k];
    if (c == '[') {
      const size_t close = resource.find(']', k);
      if (close != std::string::npos) {
        part += keep_brackets ? resource.substr(k, close - k + 1)
                              : resource.substr(k + 1, close - k - 1);
        k = close;
        continue;
      }
    }
    if (c == ':') {
      if (!part.empty()) parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  return parts;
}

bool AllDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool ParsePort(const std::string& s, uint16_t* out) {
  if (!AllDigits(s) || s.size() > 5) return false;
  const unsigned long v = std::stoul(s);
  if (v == 0 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// "TCPIP", "TCPIP0", "TCPIP12"...
bool IsTcpipInterface(const std::string& part) {
  const std::string u = Upper(part);
  if (u.compare(0, 5, "TCPIP") != 0) return false;
  for (size_t k = 5; k < u.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(u[k]))) return false;
  }
  return true;
}

}  // namespace

std::string NormalizeResource(const std::string& resource) {
  std::string out;
  for (const std::string& p : Parts(resource, true)) {
    if (!out.empty()) out += "::";
    out += Upper(p);
  }
  return out;
}

Alias ParseAlias(const std::string& text) {
  auto refuse = [&](const std::string& why) -> Alias {
    throw "alias \"" + text + "\": " + why +
        " (expected RESOURCE=HOST:PORT or RESOURCE=gateway:HOST:PORT)";
  };
  const size_t eq = text.find('=');
  if (eq == std::string::npos) return refuse("no \"=\"");
  Alias a;
  a.resource = NormalizeResource(text.substr(0, eq));
  if (a.resource.empty()) return refuse("no resource before \"=\"");
  std::string target = text.substr(eq + 1);
  if (Upper(target.substr(0, 8)) == "GATEWAY:") {
    a.gateway = true;
    target = target.substr(8);
  }
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return refuse("no \":PORT\"");
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return refuse("no host");
  if (!ParsePort(target.substr(colon + 1), &a.port)) {
    return refuse("port \"" + target.substr(colon + 1) + "\" is not a number from 1 to 65535");
  }
  a.host = host;
  return a;
}

Endpoint ResolveResource(const std::string& resource, const std::vector<Alias>& aliases) {
  const std::string norm = NormalizeResource(resource);
  const std::vector<std::string> parts = Parts(resource, false);
  const Alias* found = nullptr;
  for (const Alias& a : aliases) {
    if (a.resource == norm) {
      found = &a;
      break;
    }
  }
  if (found == nullptr && !parts.empty()) {
    const std::string board = Upper(parts[0]);
    for (const Alias& a : aliases) {
      if (a.resource == board) {
        found = &a;
        break;
      }
    }
  }
  Endpoint e;
  if (found != nullptr) {
    e.host = found->host;
    e.port = found->port;
    if (found->gateway) {
      if (parts.size() < 2 || !AllDigits(parts[1]) || parts[1].size() > 2 ||
          std::stoi(parts[1]) > 30) {
        throw "Instrument resource \"" + resource + "\" goes through the gateway " + e.host + ":" +
            std::to_string(e.port) + " but has no bus address from 0 to 30";
      }
      e.bus_address = std::stoi(parts[1]);
    }
    return e;
  }
  if (parts.size() == 4 && IsTcpipInterface(parts[0]) && Upper(parts[3]) == "SOCKET") {
    if (!ParsePort(parts[2], &e.port)) {
      throw "Instrument resource \"" + resource + "\": port \"" + parts[2] +
          "\" is not a number from 1 to 65535";
    }
    e.host = parts[1];
    return e;
  }
  throw "Instrument resource \"" + resource +
      "\" is not known: it is no TCPIP::host::port::SOCKET resource and no alias names it";
}

}  // namespace driver
}  // namespace halvod

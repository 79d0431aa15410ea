/*
 * Collects key/value pairs in the order they were first added and renders them as JSON, which
 * reaches disk through a temporary file and a rename. The free functions make what callers put in:
 * distinct keys from file paths, and resource strings from hosts, ports and device names.
 * UniqueStem keeps no state of its own; the caller holds the list of taken keys.
 */
#include "instsim/endpoints.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace instsim {
namespace {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and take the
    // control-character branch; as unsigned they pass through unchanged.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string VisaHost(const std::string& host) {
  // Brackets keep an IPv6 address's own colons apart from the "::" between fields.
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace

void Endpoints::Add(const std::string& key, const std::string& value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const auto& entry) { return entry.first == key; });
  if (it != entries_.end()) {
    it->second = value;
  } else {
    entries_.emplace_back(key, value);
  }
}

std::string Endpoints::Json() const {
  std::string out = "{";
  for (size_t i = 0; i < entries_.size(); ++i) {
    out += i == 0 ? "\n  " : ",\n  ";
    out += JsonString(entries_[i].first) + ": " + JsonString(entries_[i].second);
  }
  return out + (entries_.empty() ? "}\n" : "\n}\n");
}

void Endpoints::WriteFile(const std::string& path) const {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << Json();
    // Closing flushes, so the test below also catches a write that fails only then, before the
    // rename can replace the old file.
    out.close();
    if (!out) throw "cannot write " + temporary;
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw "cannot rename " + temporary + " to " + path;
  }
}

std::string FileStem(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // Only the last suffix goes, and a leading dot starts no suffix: "siggen.tar.yaml" gives
  // "siggen.tar", ".hidden" stays whole.
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return name;
}

std::string UniqueStem(const std::string& path, std::vector<std::string>& used) {
  const std::string stem = FileStem(path);
  std::string key = stem;
  for (int n = 2; std::find(used.begin(), used.end(), key) != used.end(); ++n) {
    key = stem + "-" + std::to_string(n);
  }
  used.push_back(key);
  return key;
}

std::string SocketResource(const std::string& host, unsigned port) {
  return "TCPIP0::" + VisaHost(host) + "::" + std::to_string(port) + "::SOCKET";
}

std::string Vxi11Resource(const std::string& host, const std::string& device) {
  return "TCPIP0::" + VisaHost(host) + "::" + device + "::INSTR";
}

std::string SerialResource(const std::string& path) { return "ASRL" + path + "::INSTR"; }

}  // namespace instsim

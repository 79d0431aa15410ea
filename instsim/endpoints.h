// Endpoints: what instsim serves and the VISA resource strings that reach
// it, written as one JSON object ({"dmm/socket": "TCPIP0::127.0.0.1::5025::SOCKET",
// ...}) once everything listens, so scripts and tests need not parse stdout.
// Any part of instsim may add keys (its own device files use STEM/socket,
// STEM/vxi11, STEM/serial and STEM/gpibN); keys keep the order they were
// first added in.
//
// Not thread-safe: filled and written by the thread that starts instsim.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace instsim {

class Endpoints {
 public:
  // Adds `key`, or replaces its value when it is there already.
  void Add(const std::string& key, const std::string& value);
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

  // The JSON object, one key per line, ending in a newline.
  std::string Json() const;
  // Writes Json() to a temporary file beside `path` and renames it over
  // `path`, so a reader never sees half a file. Throws std::string.
  void WriteFile(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// "examples/instruments/dmm.yaml" -> "dmm".
std::string FileStem(const std::string& path);
// The key of a device file not already used: its stem, then stem-2, stem-3...
std::string UniqueStem(const std::string& path, std::vector<std::string>& used);

// VISA resource strings for `host` ("::1" is written in brackets).
std::string SocketResource(const std::string& host, unsigned port);
std::string Vxi11Resource(const std::string& host, const std::string& device);
std::string SerialResource(const std::string& path);

}  // namespace instsim

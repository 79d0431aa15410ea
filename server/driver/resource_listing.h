// What instrument resources a halvod can reach, for `halvoctl resources`:
// its aliases, the serial ports present on the machine, and the VXI-11
// instruments whose portmapper answers on the hosts asked about.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "halvo/wire/catalog.h"
#include "server/driver/resource.h"

namespace halvod {
namespace driver {

// Most hosts one listing asks (each waits at most `per_host`).
constexpr size_t kMaxListedHosts = 16;

// `hosts` are names or addresses, "[v6]" in brackets, optionally with
// ":PORT" for a portmapper on another port than 111. Entries: every alias
// (source "alias"), every serial device in `dev_dir` named ttyS*, ttyUSB*,
// ttyACM* (source "serial"), every host whose portmapper names a VXI-11
// core channel (source "vxi11") and every host that did not (source
// "unreachable", the target saying why). Throws std::string for more than
// kMaxListedHosts hosts.
std::vector<halvo::ResourceEntry> ListResources(const std::vector<Alias>& aliases,
                                                const std::vector<std::string>& hosts,
                                                std::chrono::milliseconds per_host,
                                                const std::string& dev_dir = "/dev");

}  // namespace driver
}  // namespace halvod

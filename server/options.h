// Options: halvod's command line and configuration file, parsed and checked
// as a whole before the server starts (and again on reload). Every long
// option is also a key of the file (server/config_file.h) except --config,
// --help and --host-child; an option given on the command line replaces
// whatever the file says for it (all of a repeatable option's items). Bad
// input is a one-line reason; nothing here logs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "halvo/wire/wire_limits.h"
#include "server/log.h"
#include "server/server.h"

namespace halvod {

struct Options {
  ServerSettings server;
  halvo::wire::Limits limits;
  std::vector<std::string> library_roots;  // as given; each an existing directory
  std::string token_setting;               // name of the environment variable
  std::string token;                       // its value; empty: no token asked for
  // Instrument drivers and ".xol" bindings (checked by their hosts at start).
  std::vector<std::string> instrument_aliases;  // "RESOURCE=TARGET" (driver::ParseAlias)
  std::chrono::milliseconds instrument_timeout{2000};
  std::vector<std::string> system_libraries;  // sonames a ".xol" file may name
  // Library isolation (server/isolate/): libraries in host processes of their own.
  bool isolate_all = false;                          // --isolate
  std::vector<std::string> isolated_roots;           // --isolate-root DIR (library roots too)
  std::chrono::milliseconds isolate_timeout{30000};  // --isolate-timeout SECS
  int host_child_fd = -1;                            // --host-child FD: run as a library host
  std::vector<std::string> args;                     // as given, when isolating: what hosts re-read
  std::string config_file;                           // --config FILE, as given; empty: none
  LogLevel log_level = LogLevel::kInfo;              // --log-level
  // Transport security: TLS files are in `server` (tls_cert, tls_key).
  bool allow_plaintext = false;  // --allow-plaintext: beyond loopback without TLS
  bool help = false;
};

// Reads the environment (for --token-env); std::getenv by default.
using GetEnv = std::function<const char*(const char*)>;

// Parses the arguments after the program name, and the file --config names.
// Throws std::string, one line, naming the offending option ("--port 0x: ...")
// or the file, line and key ("halvod.yaml:3: port 0x: ...").
Options ParseOptions(
    const std::vector<std::string>& args,
    const GetEnv& getenv = [](const char* name) { return std::getenv(name); });

// The --help text.
std::string UsageText();

}  // namespace halvod

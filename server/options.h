// Options: halvod's command line and configuration file, parsed and checked
// as a whole before the server starts (and again on reload). One table
// (OptionTable) holds every option: its name, help, default, bounds and when
// a change applies; --help, the configuration file's keys, what a reload
// reports and docs/operators.md's table are made from it (the last checked
// by a test). Every long option is also a key of the file
// (server/config_file.h) except --config, --help and --host-child; an option
// given on the command line replaces whatever the file says for it (all of a
// repeatable option's items). Bad input is a one-line reason; nothing here
// logs.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "halvo/wire/wire_limits.h"
#include "server/log.h"
#include "server/server.h"

namespace halvod {

// Bytes of text a token must have when halvod listens beyond loopback.
constexpr size_t kMinTokenBytes = 16;

struct Options {
  ServerSettings server;
  halvo::wire::Limits limits;
  std::vector<std::string> library_roots;  // as given; each an existing directory
  std::string token_setting;               // name of the environment variable
  std::string token;                       // its value; empty: no token asked for
  unsigned greeting_failures = 10;         // wrong tokens per address a minute; 0: no limit
  // Instrument drivers and ".xol" bindings (checked by their hosts at start).
  std::vector<std::string> instrument_aliases;  // "RESOURCE=TARGET" (driver::ParseAlias)
  std::chrono::milliseconds instrument_timeout{2000};
  std::vector<std::string> system_libraries;  // sonames a ".xol" file may name
  // Library isolation (server/isolate/): libraries in host processes of their own.
  bool isolate_all = false;                          // --isolate
  std::vector<std::string> isolated_roots;           // --isolate-root DIR (library roots too)
  std::chrono::milliseconds isolate_timeout{30000};  // --isolate-timeout SECS
  uint64_t isolate_memory = uint64_t{4} << 30;       // --isolate-memory SIZE (0: no bound)
  int host_child_fd = -1;                            // --host-child FD: run as a library host
  std::vector<std::string> args;                     // as given, when isolating: what hosts re-read
  std::string config_file;                           // --config FILE, as given; empty: none
  LogLevel log_level = LogLevel::kInfo;              // --log-level
  // Transport security: TLS files are in `server` (tls_cert, tls_key).
  bool allow_plaintext = false;  // --allow-plaintext: beyond loopback without TLS
  bool help = false;
  // What each option given was given as, by name (the values of a
  // repeatable one a line each; a flag "true"), after the command line won:
  // a reload compares these to tell what changed.
  std::map<std::string, std::string> given;
};

// When a changed option takes effect on SIGHUP.
enum class Applies {
  kAtOnce,          // from the reload on: the next import, call or log line
  kNewConnections,  // for connections accepted from the reload on
  kRestart,         // only when halvod is restarted
};
// "at once", "for new connections", "at a restart".
const char* AppliesText(Applies applies);

enum class ValueKind {
  kText,
  kNumber,  // decimal digits, within [min, max]
  kSize,    // a number with K, M or G suffixes, within [min, max]
  kFlag,    // no value on the command line; true/false in the file
};

struct OptionGiven;  // one option as given (options.cpp)

// One row of the option table.
struct OptionRow {
  const char* name;  // without the dashes
  ValueKind value_kind;
  const char* value_name;  // in --help ("N", "DIR"); "" for a flag
  bool repeatable;
  bool in_file;              // also a key of the configuration file
  uint64_t min, max;         // bounds of a number or size (seconds for timeouts)
  const char* default_text;  // as --help and the docs say it; "" for none
  Applies applies;
  const char* help;  // one paragraph for --help; null: not listed
  void (*apply)(Options& o, const OptionGiven& given, const OptionRow& row);
};

// Every option, in --help's order.
std::vector<OptionRow> OptionTable();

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

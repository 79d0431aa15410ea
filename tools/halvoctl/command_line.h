// The command line of halvoctl: global options, one command and its operands.
// Parsing only; nothing here talks to a server.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvoctl {

enum class Command { kNone, kPing, kImport, kTypes, kMethods, kCall, kCheck, kRoots, kResources };

// One method to run in `call`: its name and its argument texts, in order.
struct MethodCall {
  std::string method;
  std::vector<std::string> args;
};

struct CommandLine {
  bool help = false;
  bool version = false;  // --version: print the release and stop
  bool json = false;
  std::string host = "localhost";
  uint16_t port = 4790;
  Command command = Command::kNone;

  int count = 3;           // ping: round trips
  std::string path;        // import, call, check, methods: the library, driver or ".xol" file
  std::string type;        // methods, call: "TYPE" or "LIBRARY.TYPE" (methods; empty: every type)
  bool construct = false;  // call: make an instance first, release it at the end
  int occurrence = 0;      // call: among methods of the same name and argument count
  std::vector<MethodCall> calls;     // call: the first method, then each one after --then
  std::vector<std::string> sonames;  // check: --allow-system-library
  std::vector<std::string> hosts;    // resources: VXI-11 hosts to ask
};

// The name a command is typed as ("call"); "" for kNone.
std::string CommandName(Command c);

// Reads argv[1..]. Throws std::string, a one-line reason, on anything it
// cannot use. With --help or --version anywhere, only those are set reliably.
CommandLine ParseCommandLine(const std::vector<std::string>& args);

// The --help text, exit codes included.
std::string UsageText();

}  // namespace halvoctl

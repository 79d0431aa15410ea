// halvoctl: the command-line client of halvod. See UsageText() or
// docs/halvoctl.md; the exit codes are those of exit_codes.h.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "halvo/wire/wire_limits.h"
#include "tools/halvoctl/check.h"
#include "tools/halvoctl/client_commands.h"
#include "tools/halvoctl/command_line.h"
#include "tools/halvoctl/exit_codes.h"
#include "tools/halvoctl/report.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  halvoctl::CommandLine cl;
  try {
    cl = halvoctl::ParseCommandLine(args);
  } catch (const std::string& why) {
    std::fprintf(stderr, "halvoctl: %s (see --help)\n", why.c_str());
    // A script that asked for JSON gets the failure in the one shape, too.
    if (std::find(args.begin(), args.end(), "--json") != args.end()) {
      std::cout << halvoctl::JsonFailure(cl, halvoctl::kExitUsage, {why}, "");
    }
    return halvoctl::kExitUsage;
  }
  if (cl.help) {
    std::fputs(halvoctl::UsageText().c_str(), stdout);
    return halvoctl::kExitOk;
  }
  if (cl.version) {
    if (cl.json) {
      std::printf("{\"ok\":true,\"command\":\"version\",\"version\":\"%s\",\"protocol\":%u}\n",
                  KSINST_VERSION, halvo::wire::kProtocolVersion);
    } else {
      std::printf("halvoctl %s (protocol %u)\n", KSINST_VERSION, halvo::wire::kProtocolVersion);
    }
    return halvoctl::kExitOk;
  }
  const int code = cl.command == halvoctl::Command::kCheck
                       ? halvoctl::RunCheck(cl, std::cout, std::cerr)
                       : halvoctl::RunClientCommand(cl, std::cout, std::cerr);
  std::cout.flush();
  return code;
}

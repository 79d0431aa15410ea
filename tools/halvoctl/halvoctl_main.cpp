// halvoctl: the command-line client of halvod. See UsageText() or
// docs/halvoctl.md; the exit codes are those of exit_codes.h.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "halvo/wire/wire_limits.h"
#include "tools/halvoctl/check.h"
#include "tools/halvoctl/client_commands.h"
#include "tools/halvoctl/command_line.h"
#include "tools/halvoctl/exit_codes.h"

int main(int argc, char** argv) {
  halvoctl::CommandLine cl;
  try {
    cl = halvoctl::ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const std::string& why) {
    std::fprintf(stderr, "halvoctl: %s (see --help)\n", why.c_str());
    return halvoctl::kExitUsage;
  }
  if (cl.help) {
    std::fputs(halvoctl::UsageText().c_str(), stdout);
    return halvoctl::kExitOk;
  }
  if (cl.version) {
    std::printf("halvoctl %s (protocol %u)\n", KSINST_VERSION, halvo::wire::kProtocolVersion);
    return halvoctl::kExitOk;
  }
  const int code = cl.command == halvoctl::Command::kCheck
                       ? halvoctl::RunCheck(cl, std::cout, std::cerr)
                       : halvoctl::RunClientCommand(cl, std::cout, std::cerr);
  std::cout.flush();
  return code;
}

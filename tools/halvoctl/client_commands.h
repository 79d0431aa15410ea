// The commands of halvoctl that talk to a method server (ping, import,
// types, methods, call), all through the public client classes
// (HalvoClient, HalvoProxy, the element and method interfaces, KsInstClient
// and KsMethodInterface), so that failures read as a component sees them.
#pragma once

#include <ostream>

#include "tools/halvoctl/command_line.h"

namespace halvoctl {

// Runs cl.command (one of those above), printing results on `out` and
// failures on `err`; answers the exit code (exit_codes.h).
int RunClientCommand(const CommandLine& cl, std::ostream& out, std::ostream& err);

}  // namespace halvoctl

// halvoctl check: loads a native library, a ".xol" file or a driver file in
// this process, with halvod's own loaders, and lists every problem they
// report, or what the file offers. Needs no server.
#pragma once

#include <ostream>

#include "tools/halvoctl/command_line.h"

namespace halvoctl {

// Answers kExitOk when the file loads, kExitProblems when it does not (each
// problem on `out`, or in the JSON object), kExitUsage when there is no file.
int RunCheck(const CommandLine& cl, std::ostream& out, std::ostream& err);

}  // namespace halvoctl

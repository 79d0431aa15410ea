// The exit statuses of halvoctl, one per kind of outcome, so that scripts can
// tell a refused request from an unreachable server. Listed in --help and in
// docs/halvoctl.md.
#pragma once

namespace halvoctl {

enum ExitCode : int {
  kExitOk = 0,           // done
  kExitFailed = 1,       // the server or the library refused (its error text is printed)
  kExitUsage = 2,        // bad command line, or a value that does not read as its type
  kExitUnreachable = 3,  // no method server answers at the host and port
  kExitProblems = 4,     // check: the file has problems (each one printed)
};

}  // namespace halvoctl

// ServerProcess: a real halvod child process for end-to-end tests (see
// server/testing/halvod_process.h), listening on a free loopback port with
// the example libraries as its library root unless told otherwise. A server
// that does not start or stop in time, or that reports a sanitizer fault on
// its stderr, fails the test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/testing/halvod_process.h"

namespace halvod_test {

struct ServerOptions {
  uint16_t port = 0;               // 0: a free one, read back from the server's stdout
  std::vector<std::string> roots;  // empty: the example library root
  std::vector<std::string> extra_args;
  std::vector<std::string> extra_env;  // "NAME=value"
};

class ServerProcess {
 public:
  // Starts halvod and waits until it listens. Fails the test (ADD_FAILURE)
  // and leaves port() 0 when it does not start within 10 s.
  explicit ServerProcess(const ServerOptions& options = ServerOptions());
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return process_.port(); }
  pid_t pid() const { return process_.pid(); }
  // SIGTERM and wait; answers the exit status as waitpid reports it (-1 if
  // it was not running).
  int Stop();
  // SIGKILL and wait.
  void Kill() { process_.Kill(); }
  // Everything the server wrote to stderr so far.
  std::string Log() const { return process_.Log(); }

 private:
  halvod::testing::HalvodProcess process_;
};

// The example library root the server is started with by default.
const char* ExampleLibraryRoot();
using halvod::testing::UnusedPort;
// Runs halvod with `args` to completion; answers its exit code, and its
// stderr in `*err`.
int RunHalvod(const std::vector<std::string>& args, std::string* err,
              const std::vector<std::string>& extra_env = {});

}  // namespace halvod_test

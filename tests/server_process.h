// ServerProcess: a real halvod child process for end-to-end tests, listening
// on a free loopback port with the example libraries as its library root.
// Its stderr goes to a temporary file that tests read. The destructor stops
// it (SIGTERM, then SIGKILL after a grace period). POSIX only, like the
// server builds the tests run against.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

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

  uint16_t port() const { return port_; }
  // SIGTERM and wait; answers the exit status as waitpid reports it (-1 if
  // it was not running).
  int Stop();
  // SIGKILL and wait.
  void Kill();
  // Everything the server wrote to stderr so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
};

// The example library root the server is started with by default.
const char* ExampleLibraryRoot();
// A loopback port nobody listens on (bound once, then released).
uint16_t UnusedPort();
// Runs halvod with `args` to completion; answers its exit code, and its
// stderr in `*err`.
int RunHalvod(const std::vector<std::string>& args, std::string* err,
              const std::vector<std::string>& extra_env = {});

}  // namespace halvod_test

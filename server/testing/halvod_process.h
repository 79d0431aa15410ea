// HalvodProcess: a real halvod child process for end-to-end tests and the
// benchmark, listening on a loopback port (a free one unless asked), with
// its stderr in a temporary file that can be read back. Stopped on
// destruction (SIGTERM, then SIGKILL after a grace period). POSIX only, like
// the server builds it runs. Plain test support: no test framework in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace halvod {
namespace testing {

struct HalvodOptions {
  std::string program;             // the halvod binary
  uint16_t port = 0;               // 0: a free one, read back from the server's stdout
  std::vector<std::string> roots;  // one --library-root each
  std::vector<std::string> extra_args;
  std::vector<std::string> extra_env;  // "NAME=value", on top of this process's environment
};

class HalvodProcess {
 public:
  // Starts halvod and waits (at most 10 s) until it says where it listens.
  // When it does not, port() is 0 and failure() says why.
  explicit HalvodProcess(const HalvodOptions& options);
  ~HalvodProcess();
  HalvodProcess(const HalvodProcess&) = delete;
  HalvodProcess& operator=(const HalvodProcess&) = delete;

  uint16_t port() const { return port_; }
  // The child's process id (-1 once stopped), e.g. to send it SIGHUP.
  pid_t pid() const { return pid_; }
  // Empty while everything went as asked; otherwise what did not.
  const std::string& failure() const { return failure_; }
  // SIGTERM and wait (at most 10 s, then SIGKILL, noted in failure());
  // answers the exit status as waitpid reports it (-1 if it was not running).
  int Stop();
  // SIGKILL and wait.
  void Kill();
  // Everything the server wrote to stderr so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_path_;
  std::string failure_;
};

// A loopback port nobody listens on (bound once, then released).
uint16_t UnusedPort();
// Runs `program` with `args` to completion (at most 10 s); answers its exit
// code (-1 when it did not exit by itself), and its stderr in `*err`.
int RunHalvod(const std::string& program, const std::vector<std::string>& args, std::string* err,
              const std::vector<std::string>& extra_env = {});

}  // namespace testing
}  // namespace halvod

// InstsimProcess: a real instsim child process for end-to-end tests and the
// benchmarks, started with the given arguments (use "--port 0" so it picks
// free loopback ports), its stderr in a temporary file that can be read back.
// The constructor waits until instsim has printed one "instsim listening on
// ADDR:PORT ..." line per listener; the ports are read from them (serial
// devices, "instsim listening on /dev/pts/N ...", are no listeners here). Stopped on
// destruction (SIGTERM, then SIGKILL after a grace period). POSIX only. Plain
// test support: no test framework in it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace instsim_test {

class InstsimProcess {
 public:
  // Starts `program` with `args` and waits (at most 10 s) for `listeners`
  // listening lines. When they do not come, ports() is empty and failure()
  // says why.
  InstsimProcess(const std::string& program, const std::vector<std::string>& args,
                 size_t listeners = 1);
  ~InstsimProcess();
  InstsimProcess(const InstsimProcess&) = delete;
  InstsimProcess& operator=(const InstsimProcess&) = delete;

  // The port of the first listener, 0 when instsim did not start.
  uint16_t port() const { return ports_.empty() ? 0 : ports_.front(); }
  // One port per listening line, in the order printed.
  const std::vector<uint16_t>& ports() const { return ports_; }
  // Empty while everything went as asked; otherwise what did not.
  const std::string& failure() const { return failure_; }
  // SIGTERM and wait (at most 10 s, then SIGKILL, noted in failure());
  // answers the exit status as waitpid reports it (-1 if it was not running).
  int Stop();
  // Everything instsim wrote to stderr so far.
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  std::vector<uint16_t> ports_;
  std::string log_path_;
  std::string failure_;
};

}  // namespace instsim_test

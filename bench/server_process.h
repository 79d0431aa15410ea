// ServerProcess: a halvod started for the benchmark on a free loopback port,
// stopped (SIGTERM, then SIGKILL after a grace period) on destruction.
// POSIX only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

class ServerProcess {
 public:
  // Starts `program` with --listen 127.0.0.1 --port <free port> and one
  // --library-root per root, then `extra` as given, and waits (at most 10 s)
  // until it accepts connections. Throws std::string when it does not come up.
  ServerProcess(const std::string& program, const std::vector<std::string>& library_roots,
                const std::vector<std::string>& extra);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace bench

// Starting and stopping halvod for the benchmark.
#include "server_process.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "loopback.h"

extern char** environ;

namespace bench {

namespace {

// Waits up to `limit` for the child to end; true when it did.
bool WaitFor(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The child is polled before the clock is checked, so even a zero limit looks once.
  do {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // An error, such as no child left to wait for, also counts as ended.
    if (r == pid || r < 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

}  // namespace

ServerProcess::ServerProcess(const std::string& program,
                             const std::vector<std::string>& library_roots,
                             const std::vector<std::string>& extra) {
  {
    // The end of this scope closes the probe and frees its port for the server to bind.
    Listener probe;  // a port nobody uses right now
    port_ = probe.port();
  }
  std::vector<std::string> args = {program, "--listen", "127.0.0.1", "--port",
                                   std::to_string(port_)};
  for (const auto& root : library_roots) {
    args.push_back("--library-root");
    args.push_back(root);
  }
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must not change before posix_spawn has
  // used them.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv.data(), environ);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) throw "cannot start " + program + ": " + std::strerror(rc);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ConnectLoopback(port_);
    if (fd >= 0) {
      close(fd);
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The waitpid above has reaped the child, so its pid must not be signalled or waited for
      // again.
      pid_ = -1;
      throw program + " exited before accepting connections";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The destructor does not run when a constructor throws, so the child is killed and reaped here;
  // otherwise it could outlive the failure.
  kill(pid_, SIGKILL);
  WaitFor(pid_, std::chrono::seconds(5));
  pid_ = -1;
  throw program + " did not accept connections within 10 s";
}

// Waiting also reaps the child. Stopping can take about 10 s: 5 after SIGTERM, then up to 5 after
// SIGKILL.
ServerProcess::~ServerProcess() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  if (!WaitFor(pid_, std::chrono::seconds(5))) {
    kill(pid_, SIGKILL);
    WaitFor(pid_, std::chrono::seconds(5));
  }
}

}  // namespace bench

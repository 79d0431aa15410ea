/*
 * Runs instsim as a child process, its stdout on a pipe and its stderr in a temporary log file.
 * The constructor reads the pipe until enough listening lines have given their ports, then closes
 * it; later output is seen only through the log. Stop ends and reaps the child, and the destructor
 * calls it before removing the log. Errors are kept as text in failure_ rather than thrown.
 */
#include "tests/instruments/testing/instsim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace instsim_test {

namespace {

constexpr std::chrono::seconds kGrace{10};
constexpr const char* kListening = "instsim listening on ";

// The port of "instsim listening on 127.0.0.1:40123 file": the digits after
// the last ':' before the first blank that follows the address.
uint16_t PortOf(const std::string& line) {
  const size_t start = std::strlen(kListening);
  const size_t blank = line.find(' ', start);
  const size_t colon = line.rfind(':', blank);
  if (colon == std::string::npos || colon < start) return 0;
  long port = std::strtol(line.c_str() + colon + 1, nullptr, 10);
  return port > 0 && port < 65536 ? static_cast<uint16_t>(port) : 0;
}

}  // namespace

InstsimProcess::InstsimProcess(const std::string& program, const std::vector<std::string>& args,
                               size_t listeners) {
  char path[] = "/tmp/instsim-log-XXXXXX";
  int log_fd = mkstemp(path);
  log_path_ = path;
  int out[2];
  if (log_fd < 0 || pipe(out) != 0) {
    failure_ = std::string("cannot make the log or the pipe: ") + std::strerror(errno);
    if (log_fd >= 0) close(log_fd);
    return;
  }
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> argp;
  // These pointers refer into argv's strings, so argv must stay unchanged until posix_spawn
  // returns.
  for (std::string& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, log_fd, 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argp.data(), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // With the parent's write end closed, read reports end of file if the child exits early, instead
  // of waiting out the deadline.
  close(out[1]);
  close(log_fd);
  if (pid_ < 0) {
    close(out[0]);
    failure_ = "cannot start " + program;
    return;
  }

  std::string text;
  std::vector<uint16_t> found;
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (found.size() < listeners && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 100 ms at a time, so the deadline is checked even when instsim prints nothing.
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[512];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
    size_t end;
    // One read may bring several lines or part of one; an unfinished line stays in text for the
    // next read.
    while ((end = text.find('\n')) != std::string::npos) {
      std::string line = text.substr(0, end);
      text.erase(0, end + 1);
      // Serial devices ("instsim listening on /dev/pts/3 ...") have no port.
      if (line.rfind(kListening, 0) == 0 && line.compare(std::strlen(kListening), 1, "/") != 0) {
        found.push_back(PortOf(line));
      }
    }
  }
  close(out[0]);
  for (uint16_t p : found) {
    if (p == 0) found.clear();
  }
  if (found.size() < listeners) {
    failure_ = "instsim did not start: stderr \"" + Log() + "\"";
    return;
  }
  // Filled only on full success, so port() answers 0 after each earlier return.
  ports_ = std::move(found);
}

InstsimProcess::~InstsimProcess() {
  Stop();
  unlink(log_path_.c_str());
}

int InstsimProcess::Stop() {
  // A second call, such as the destructor's after an explicit Stop, ends here.
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (true) {
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (r < 0) {
      status = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; status then shows death by signal.
      waitpid(pid_, &status, 0);
      failure_ = "instsim did not stop within 10 s";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Once reaped, the pid may be reused by another process and must not be signalled again.
  pid_ = -1;
  return status;
}

std::string InstsimProcess::Log() const {
  std::ifstream in(log_path_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace instsim_test

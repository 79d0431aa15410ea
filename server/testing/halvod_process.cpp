/*
 * Runs halvod as a child process, learns its port from what it prints on stdout, and ends it with
 * signals. HalvodProcess and RunHalvod both start the child through Spawn; Stop and RunHalvod both
 * end in WaitFor, which bounds the wait and reaps the child. Stderr goes to a temporary file
 * rather than a pipe, so nobody has to drain it while the child runs. pid_ is positive only while
 * a child remains to be reaped.
 */
#include "server/testing/halvod_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace halvod {
namespace testing {

// Bounds three waits: for the listening line, for the exit after SIGTERM, and for a whole
// RunHalvod.
constexpr std::chrono::seconds kGrace{10};

namespace {

// The pointers borrow from `texts`, which must stay alive and unchanged until the spawn is done.
// The closing null is how posix_spawn finds the end of argv and envp.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> Environment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// Spawns halvod with stdout to `out_fd` (or /dev/null when -1) and stderr to
// `err_fd`.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& extra_env, int out_fd, int err_fd) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = Environment(extra_env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  pid_t pid = -1;
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, so callers see only that it
  // failed, as -1.
  return rc == 0 ? pid : -1;
}

std::string TempLogPath() {
  char path[] = "/tmp/halvod-log-XXXXXX";
  int fd = mkstemp(path);
  // mkstemp has already created the file, which is why the later opens need no O_CREAT.
  if (fd >= 0) close(fd);
  return path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits up to `grace` for the child to end, then kills it; `*late` tells
// which happened.
int WaitFor(pid_t pid, std::chrono::milliseconds grace, bool* late) {
  *late = false;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    // WNOHANG answers 0 while the child still runs, so the loop can keep checking the deadline
    // between short sleeps.
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  // SIGKILL cannot be caught, so this wait may block; without it the child would stay a zombie.
  waitpid(pid, &status, 0);
  *late = true;
  return status;
}

}  // namespace

uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose; getsockname then tells which port it was.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

HalvodProcess::HalvodProcess(const HalvodOptions& options) : log_path_(TempLogPath()) {
  std::vector<std::string> args{"--port", std::to_string(options.port)};
  for (const std::string& r : options.roots) {
    args.push_back("--library-root");
    args.push_back(r);
  }
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());

  int out[2];
  if (pipe(out) != 0) {
    failure_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  int err_fd = open(log_path_.c_str(), O_WRONLY | O_TRUNC);
  pid_ = Spawn(options.program, args, options.extra_env, out[1], err_fd);
  // With the parent's write end closed, a child that dies early gives end of file below instead of
  // a wait for the full deadline.
  close(out[1]);
  close(err_fd);
  if (pid_ < 0) {
    close(out[0]);
    failure_ = "cannot start " + options.program;
    return;
  }
  // The one stdout line: "halvod listening on 127.0.0.1:40123".
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  // The line may come in several reads, so they are appended until a newline is seen. Each poll
  // lasts at most 100 ms, which keeps the deadline checked.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  close(out[0]);
  size_t colon = line.rfind(':');
  if (line.rfind("halvod listening on ", 0) != 0 || colon == std::string::npos) {
    // pid_ stays set here, so the destructor still stops a child that started but never reported
    // its port.
    failure_ = "halvod did not start: stdout \"" + line + "\", stderr \"" + Log() + "\"";
    return;
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(colon + 1)));
}

HalvodProcess::~HalvodProcess() {
  if (pid_ > 0) Stop();
  unlink(log_path_.c_str());
}

int HalvodProcess::Stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  bool late = false;
  int status = WaitFor(pid_, kGrace, &late);
  // The child is reaped and its id may be reused, so a later Stop or Kill must not signal it.
  pid_ = -1;
  if (late) {
    failure_ = "halvod did not stop within " +
               std::to_string(std::chrono::milliseconds(kGrace).count()) + " ms";
  }
  return status;
}

void HalvodProcess::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::string HalvodProcess::Log() const { return ReadFile(log_path_); }

int RunHalvod(const std::string& program, const std::vector<std::string>& args, std::string* err,
              const std::vector<std::string>& extra_env) {
  std::string path = TempLogPath();
  int err_fd = open(path.c_str(), O_WRONLY | O_TRUNC);
  pid_t pid = Spawn(program, args, extra_env, -1, err_fd);
  close(err_fd);
  bool late = false;
  int status = pid < 0 ? -1 : WaitFor(pid, kGrace, &late);
  *err = ReadFile(path);
  unlink(path.c_str());
  // Only a normal exit yields a code: exit(3) gives 3, while a death by signal, a timeout or a
  // failed spawn gives -1.
  return status >= 0 && !late && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testing
}  // namespace halvod

/*
 * Starts child programs with posix_spawn and reads their output through pipes. RunProgram drains
 * stdout and stderr together until both close or the time is up, then reaps the child and fills in
 * the exit code. BackgroundProgram reads stdout only until the ready line appears and leaves the
 * child running; its destructor kills and reaps it. In both, the parent must close its own write
 * end after the spawn, or the end of the output would never be seen.
 */
#include "tools/halvoctl/testing/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace halvoctl {
namespace testing {

ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      int timeout_ms) {
  ProgramRun run;
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0) return run;
  if (pipe(err_pipe) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Input comes from /dev/null, so a program that reads stdin gets end of file at once instead of
  // waiting on the terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, err_pipe[0]);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  // argv points into the strings of `words`, so that vector must stay unchanged until the spawn is
  // done.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // posix_spawn answers an error number directly, so errno is not consulted.
  if (spawned != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    run.err = "cannot start " + program;
    return run;
  }

  // Both pipes drained until they close, or until the time bound.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Waiting on both pipes at once matters: reading one to its end first could block forever while
  // the child is stuck writing to the other, full one.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_pipes = 2;
  bool timed_out = false;
  while (open_pipes > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    const int ready = poll(fds, 2, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    for (int k = 0; k < 2; ++k) {
      // Any event leads to a read, not just POLLIN: a hang-up is reported as POLLHUP, and only the
      // read's 0 shows that the pipe is finished.
      if (fds[k].fd < 0 || fds[k].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[k].fd, buf, sizeof(buf));
      if (n > 0) {
        sinks[k]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        // poll() skips negative descriptors, so a finished pipe drops out while the other is still
        // watched.
        fds[k].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  // The kill has to come before waitpid, which would otherwise wait for a child that may never
  // end.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status, so exit_code stays -1 for it as well.
  if (!timed_out && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

BackgroundProgram::BackgroundProgram(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& ready_prefix) {
  int out_pipe[2];
  if (pipe(out_pipe) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  std::vector<std::string> words{program};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out_pipe[1]);
  if (spawned != 0) {
    // The pid is not specified after a failed spawn; -1 keeps the destructor from signalling some
    // other process.
    pid_ = -1;
    close(out_pipe[0]);
    return;
  }
  // The read end stays open for the object's life, so later output of the child does not hit a
  // closed pipe.
  out_fd_ = out_pipe[0];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string seen;
  for (;;) {
    // Lines already buffered are used up before waiting again: with the prefix "ready", the text
    // "a\nready 5\n" drops "a" on the first pass and keeps "ready 5" on the second.
    const size_t feed = seen.find('\n');
    if (feed != std::string::npos) {
      const std::string line = seen.substr(0, feed);
      seen.erase(0, feed + 1);
      if (line.compare(0, ready_prefix.size(), ready_prefix) == 0) {
        ready_line_ = line;
        return;
      }
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return;
    pollfd fd = {out_fd_, POLLIN, 0};
    if (poll(&fd, 1, static_cast<int>(left)) <= 0) continue;
    char buf[1024];
    const ssize_t n = read(out_fd_, buf, sizeof(buf));
    if (n == 0 || (n < 0 && errno != EINTR)) return;
    if (n > 0) seen.append(buf, static_cast<size_t>(n));
  }
}

BackgroundProgram::~BackgroundProgram() {
  // The test matters because kill() with -1 addresses every process the caller may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (out_fd_ >= 0) close(out_fd_);
}

}  // namespace testing
}  // namespace halvoctl

/*
 * Starts a child process through posix_spawn, ends it together with its process group, and moves
 * bytes with attached descriptors over a local socket through sendmsg and recvmsg. SpawnHost
 * arranges the child's descriptors, signals and group; KillGroup depends on that group having been
 * set up. SendWithFds and ReceiveWithFds are the two ends of one message format and share a limit
 * of four descriptors. Nothing is kept between calls, so callers hold the pids and descriptors.
 */
#include "server/isolate/host_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace halvod {
namespace isolate {

namespace {

// A descriptor at or above `floor`, so that dup2 onto 3..5 never meets
// its own source.
int Lifted(int fd, int floor) {
  // F_DUPFD_CLOEXEC picks the lowest free number from `floor` up, so several calls with the same
  // floor give distinct descriptors. The copy belongs to the caller, which has to close it.
  int lifted = fcntl(fd, F_DUPFD_CLOEXEC, floor);
  if (lifted < 0) throw std::string("duplicating a descriptor: ") + std::strerror(errno);
  return lifted;
}

std::string SignalName(int sig) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
  // The abbreviation comes without its prefix ("SEGV") and is null for a number without a name,
  // which then falls through to the switch.
  const char* abbrev = sigabbrev_np(sig);
  if (abbrev != nullptr) return std::string("SIG") + abbrev;
#endif
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGKILL:
      return "SIGKILL";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "an unnamed signal";
  }
}

}  // namespace

pid_t SpawnHost(const std::vector<std::string>& argv, int control, int lane_socket, int lane_region,
                int output) {
  // Checked first because argv[0] is used below both as the path and in the error text.
  if (argv.empty()) throw std::string("no host program");
  const int from[4] = {Lifted(control, 10), Lifted(lane_socket, 10), Lifted(lane_region, 10),
                       Lifted(output, 10)};
  const int to[3] = {kControlFd, kLaneSocketFd, kLaneRegionFd};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, from[3], 1);
  posix_spawn_file_actions_adddup2(&actions, from[3], 2);
  // The copies in `from` vanish at the child's exec because they are close-on-exec, while dup2
  // leaves that flag off on 0 to 5's targets, so the host keeps just the numbers it expects.
  for (int k = 0; k < 3; ++k) posix_spawn_file_actions_adddup2(&actions, from[k], to[k]);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The host starts with default signal handling and nothing blocked,
  // whatever halvod's threads have set up.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 means a new group numbered like the child's own pid, which is what lets KillGroup
  // address it as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> args;
  // The pointers borrow the strings in `argv`, which outlive the spawn call; the null pushed after
  // them ends the array.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // The path is taken as it stands, without a PATH search, and a failure comes back as the return
  // value, not in errno.
  const int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its lifted copies whether or not the spawn worked; the descriptors the caller
  // passed in stay open.
  for (int fd : from) close(fd);
  if (rc != 0) throw "cannot start " + argv[0] + ": " + std::strerror(rc);
  return pid;
}

void KillGroup(pid_t pid) {
  // Zero or a negative pid would make kill address this process's own group or other processes.
  if (pid <= 0) return;
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);  // no group: the host alone
}

int ProcessWatch(pid_t pid) {
#if defined(SYS_pidfd_open)
  // Always close-on-exec.
  const long fd = syscall(SYS_pidfd_open, pid, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
#else
  (void)pid;
  return -1;
#endif
}

bool SetCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  // The old flags are read and kept, and a failed F_GETFD stops before F_SETFD.
  return flags >= 0 && fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

bool SendWithFds(int sock, const void* data, size_t n, const int* fds, size_t nfds) {
  struct iovec iov;
  iov.iov_base = const_cast<void*>(data);
  iov.iov_len = n;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  // `control` has room for four descriptors, so a larger count is refused before anything is
  // copied into it.
  if (nfds > 4) return false;
  if (nfds > 0) {
    std::memset(control, 0, sizeof(control));
    msg.msg_control = control;
    // The buffer length includes trailing padding but cmsg_len below does not: for one descriptor
    // on 64-bit Linux they are 24 and 20.
    msg.msg_controllen = CMSG_SPACE(nfds * sizeof(int));
    struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(nfds * sizeof(int));
    std::memcpy(CMSG_DATA(c), fds, nfds * sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; without it SIGPIPE could end this
    // process. A short send also answers false.
    ssize_t sent = sendmsg(sock, &msg, MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(n)) return true;
    if (sent < 0 && errno == EINTR) continue;
    return false;
  }
}

ssize_t ReceiveWithFds(int sock, void* data, size_t n, int* fds, size_t max_fds, size_t* nfds) {
  *nfds = 0;
  struct iovec iov;
  iov.iov_base = data;
  iov.iov_len = n;
  struct msghdr msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t got;
  do {
    got = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  // After a failed receive the control buffer holds nothing to walk, hence the test of `got`
  // inside the loop condition.
  for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); got >= 0 && c != nullptr;
       c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // Taking off the header length leaves the payload: 8 bytes are two descriptors of 4 bytes
    // each.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t k = 0; k < count; ++k) {
      int fd;
      std::memcpy(&fd, CMSG_DATA(c) + k * sizeof(int), sizeof(int));
      if (*nfds < max_fds) {
        fds[(*nfds)++] = fd;
      } else {
        // A received descriptor is already open in this process, so one that does not fit in `fds`
        // must be closed here or it would leak.
        close(fd);
      }
    }
  }
  return got;
}

std::string DescribeExit(int status) {
  // On Linux, status 139 is signal 11 with the core dump bit set and reports signal 11; status 768
  // is 3 shifted left by 8 and reports exit status 3.
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    return "died of signal " + std::to_string(sig) + " (" + SignalName(sig) + ")";
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

}  // namespace isolate
}  // namespace halvod

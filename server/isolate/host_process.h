// The process side of library isolation: starting a host process with its
// descriptors in place, passing descriptors over a local socket, and saying
// in words how a process ended. POSIX only.
//
// Thread-safety: plain functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace halvod {
namespace isolate {

// Where a host process finds what halvod hands it at start.
constexpr int kControlFd = 3;     // control socket: lanes opened later arrive here
constexpr int kLaneSocketFd = 4;  // the first lane's socket
constexpr int kLaneRegionFd = 5;  // the first lane's shared region

// Starts `argv[0]` with `argv` and the environment of this process, the three
// descriptors above dup'ed from `control`, `lane_socket` and `lane_region`,
// stdin from /dev/null and stdout and stderr onto `output` (a pipe halvod
// reads, so that what a library writes reaches the log bounded). The host
// leads a process group of its own, so that whatever it forks can be ended
// with it (KillGroup). Answers the pid. Throws std::string.
pid_t SpawnHost(const std::vector<std::string>& argv, int control, int lane_socket, int lane_region,
                int output);

// Kills the process group that host `pid` leads: the host and whatever it
// forked (a library's children). REQUIRES: `pid` not yet reaped (a dead,
// unreaped leader keeps the group's number from being reused).
void KillGroup(pid_t pid);

// A descriptor that becomes readable when process `pid` (a child of this
// process) ends, close-on-exec; -1 where the kernel has none (the lane's
// socket then tells instead).
int ProcessWatch(pid_t pid);

// Sets close-on-exec on `fd`; false when it is no descriptor.
bool SetCloseOnExec(int fd);

// Sends `n` bytes and `fds` in one message. Answers false when the peer is gone.
bool SendWithFds(int sock, const void* data, size_t n, const int* fds, size_t nfds);
// Receives one message of at most `n` bytes and at most `max_fds`
// descriptors (close-on-exec) into `fds`, their number in `*nfds`. Answers
// the bytes received (0: the peer is gone; -1: an error).
ssize_t ReceiveWithFds(int sock, void* data, size_t n, int* fds, size_t max_fds, size_t* nfds);

// How a process with waitpid status `status` ended, e.g. "died of signal 11
// (SIGSEGV)" or "exited with status 3".
std::string DescribeExit(int status);

}  // namespace isolate
}  // namespace halvod

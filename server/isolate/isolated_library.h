// Library isolation: a library that runs in a host process of its own, so
// that a crash, an abort or a hang in it costs only the calls on that
// library. The host process is halvod itself, started again with its own
// command line and "--host-child FD": it builds the very loaders halvod
// built, loads the one library with the loader of its kind and serves the
// HostedLibrary calls over lanes (a shared memory region for the bodies and
// a local socket to wake a sleeping end: host_wire.h, shared_region.h,
// lane_signal.h).
//
// What the wrapper promises (docs/isolation.md):
// - When the host process dies, or does not answer a call within the
//   deadline (it is then killed), the calls on that library in flight fail
//   with "Library <file> failed: its host process died of signal 11
//   (SIGSEGV)****..." (or "exited with status N", or "did not answer within
//   N s and was stopped"); its instances are lost: a later call on one fails
//   with "Instance <handle> of library <file> was lost ...". The next call
//   that needs the library starts a new host process (the catalog it
//   describes must be the one imported).
// - Arrays cross in shared memory: an argument's values are packed there, a
//   numeric array result is read where the host wrote it: its library
//   writes output arrays straight into the lane's region (an OutputArena,
//   server/output_arena.h), or the host copies them there once when the
//   region has no room yet. ResultValue::keep holds the lane until the reply
//   is sent; halvod then clears what the arrays took for the next call.
//
// Ownership: the server owns the wrapper; the wrapper owns its host process
// (stopped on destruction: the control socket is closed, then SIGKILL after
// a grace period).
//
// Thread-safety: as HostedLibrary. Each call takes a lane of its own (up to
// `max_lanes` at once, opened on demand); the host process runs each lane on
// its own thread, so calls on different instances run concurrently there as
// they would in halvod, and the library's host serialises calls on one
// instance as usual. POSIX only.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halvo/wire/catalog.h"
#include "server/library_host.h"
#include "server/library_registry.h"

namespace halvod {

struct IsolationSettings {
  // The host program and the arguments it is started with, before
  // "--host-child 3": normally halvod itself (/proc/self/exe) with halvod's
  // own command line, so that the host builds the same loaders.
  std::string program = "/proc/self/exe";
  std::vector<std::string> args;
  // How long the host may take to load the library or to answer one call.
  std::chrono::milliseconds deadline{30000};
  // Calls in flight on one library at once; one more waits (up to the
  // deadline) for a lane to come free.
  size_t max_lanes = 64;
  // Largest body one lane's shared region may grow to, bytes.
  uint64_t max_transfer_bytes = uint64_t{4} << 30;
  // How long each end of a lane spins, waiting for the other, before it
  // sleeps on the lane's socket (zero: sleep at once). Short calls answer
  // within it and cost no wake-up.
  std::chrono::microseconds spin{50};
  // How long a host process may take to end after its control socket closes.
  std::chrono::milliseconds stop_grace{2000};
};

// Starts a host process that loads the library at `resolved_path` (already
// checked against the library roots) with the loader of `kind`, and answers
// the HostedLibrary that forwards to it. Throws std::string: the loader's own
// refusal, unchanged, or why the host process could not serve.
// REQUIRES: settings != nullptr.
std::unique_ptr<HostedLibrary> LoadIsolated(halvo::ImportKind kind,
                                            const std::string& resolved_path,
                                            std::shared_ptr<const IsolationSettings> settings);

// Makes every loader of `loaders` load isolated: all libraries when `all`,
// otherwise those whose file lies under one of `roots` (canonical).
void IsolateLoaders(LibraryLoaders& loaders, std::shared_ptr<const IsolationSettings> settings,
                    bool all, std::vector<std::filesystem::path> roots);

// The host process's side: serves one library, loaded with `loaders`, to
// the halvod at the other end of `control_fd` (and of the first lane at fds
// 4 and 5), with the kernel bounding what the library allocates to
// `memory_bytes` (0: no bound). Ends the process, and whatever the library
// forked, when halvod closes the control socket; never returns. Not for any
// other use.
[[noreturn]] void ServeHostChild(int control_fd, const LibraryLoaders& loaders,
                                 uint64_t memory_bytes);

}  // namespace halvod

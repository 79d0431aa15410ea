// How the two ends of one lane tell each other that a request or a reply is
// there. The lane's shared region starts with a LaneHeader; the body follows
// at kBodyOffset. A writer stores the body, then the sequence number; the
// reader spins on that number for a short while (a call that answers within
// microseconds costs no sleep and no wake-up on either side) and then sleeps
// on the lane's socket, saying so in the header, so that the writer knows to
// ring it with a Bell. A ring may come after the reader has already seen the
// number (it is ignored then); none is ever missed: both sides store, then
// load, with sequential consistency. The socket's end (EOF) is how each side
// learns that the other has gone; halvod also watches the host process
// itself, whose socket a forked child may keep open.
//
// Thread-safety: one lane is used by one call at a time; the two ends are in
// different processes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace halvod {
namespace isolate {

struct LaneHeader {
  std::atomic<uint64_t> request_seq;  // halvod: the latest request
  std::atomic<uint64_t> reply_seq;    // the host: the latest reply
  std::atomic<uint32_t> host_asleep;  // the host sleeps on the socket
  std::atomic<uint32_t> halvod_asleep;
  // Written before the sequence number they belong to.
  uint32_t op;      // an Op (host_wire.h)
  uint32_t status;  // a Status
  uint64_t request_length;
  uint64_t reply_length;
  // The reply's body starts this far into the body, after the output
  // arrays that the host placed in the region during the call.
  uint64_t reply_offset;
  // The host, with a reply: the part of the body its output arrays took
  // (dirty now), [arena_begin, arena_end); arena_end 0: none, and
  // arena_begin is then not written. It ends the first cache line, so that
  // a call without arrays touches no other.
  uint64_t arena_end;
  uint64_t arena_begin;
  // halvod, when it hands the lane back after the reply of call
  // `cleared_seq`: the part it has cleared to zero since, which the host
  // may give out again as zeroed memory. Written only when it clears.
  uint64_t cleared_seq;
  uint64_t cleared_begin;
  uint64_t cleared_end;
};

constexpr size_t kBodyOffset = 128;
static_assert(sizeof(LaneHeader) <= kBodyOffset, "the header fits before the body");
static_assert(offsetof(LaneHeader, arena_end) + sizeof(uint64_t) == 64,
              "what every call reads and writes lies in one cache line");
static_assert(std::atomic<uint64_t>::is_always_lock_free &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "shared atomics must not need a lock");

// What crosses the socket: a wake-up for sequence number `seq`.
struct Bell {
  uint64_t magic;
  uint64_t seq;
};
constexpr uint64_t kBellMagic = 0x6c656e616c766c68;  // "hlvlanel"

// Stores `seq` into `number` and rings `sock` when the other side sleeps.
// Answers false when the socket is gone.
bool Publish(std::atomic<uint64_t>& number, uint64_t seq, const std::atomic<uint32_t>& peer_asleep,
             int sock);

enum class Arrival { kArrived, kGone, kTimeout, kGarbled };

// Waits until `number` differs from `old`: spins for up to `spin`, then
// sleeps on `sock` (with `asleep` set) until rung, up to `deadline` from the
// start (zero: no deadline). `process` (-1: none) is a descriptor that turns
// readable when the other side's process ends (ProcessWatch): its end is
// then kGone even while a child it forked still holds the socket open.
Arrival AwaitChange(const std::atomic<uint64_t>& number, uint64_t old,
                    std::atomic<uint32_t>& asleep, int sock, std::chrono::microseconds spin,
                    std::chrono::milliseconds deadline, int process = -1);

}  // namespace isolate
}  // namespace halvod

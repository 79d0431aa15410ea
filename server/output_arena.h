// OutputArena: memory in which a host places the output arrays of one call,
// set on the calling thread for that call, so that a large result lies where
// it is delivered from and is never copied there afterwards. A library host
// process sets the lane's shared region as the arena for each call it runs
// (server/isolate/host_child.cpp): the native host's alloc_array then hands
// the library memory of the region itself. Without an arena (in halvod)
// hosts use their own memory, as before.
//
// Ownership: the arena owns its memory; blocks taken stay valid until the
// arena's owner says otherwise (for a lane: until the reply has been read).
// A taken block is never given back one by one.
//
// Thread-safety: an arena is used by the one thread that set it; Current()
// is per thread.
#pragma once

#include <cstddef>

namespace halvod {

class OutputArena {
 public:
  OutputArena() = default;
  OutputArena(const OutputArena&) = delete;
  OutputArena& operator=(const OutputArena&) = delete;
  virtual ~OutputArena();

  // `bytes` of zeroed memory, 16-aligned; null when the arena has no room
  // for them (the caller then uses memory of its own).
  virtual void* Take(size_t bytes) = 0;
  // Grows the block at `block`, `old_bytes` long, to `bytes` where it lies,
  // the added bytes zeroed: answers `block`, or null (nothing changed) when
  // it is not the last block taken or there is no room after it.
  // REQUIRES: bytes >= old_bytes.
  virtual void* Extend(void* block, size_t old_bytes, size_t bytes) = 0;

  // The arena of the call running on this thread; null: none.
  static OutputArena* Current();
  // Makes `arena` Current() on this thread until destroyed.
  class Scope {
   public:
    explicit Scope(OutputArena* arena);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    OutputArena* previous_;
  };
};

}  // namespace halvod

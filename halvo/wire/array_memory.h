// ArrayMemory: blocks for the large arrays one connection's calls fill (on
// the server, a library's output arrays), kept when given back and handed
// out again, so that a client calling with large arrays one after another
// does not pay for fresh, page-faulted memory on each call. Blocks under
// kPooledBytes go to the heap as usual; at most kIdleBlocks are kept idle.
//
// A call finds the memory of its connection through a Scope set on its
// thread for the call's duration (the host below the dispatcher knows no
// connection). Blocks hold the memory they came from, so they may outlive
// the Scope and the connection.
//
// Blocks come back dirty. Zero() clears the idle ones while the connection
// waits for its client (after a reply went out), so that the next call's
// zeroed output array costs no memset on its way.
//
// Thread-safety: every method may be called from any thread (a block is
// taken on a call thread and may be given back on an event loop).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace halvo {
namespace wire {

// Asks for `bytes` at `buffer`, not yet touched, to be backed by 2 MiB pages
// where the system gives them on request: a buffer of tens of megabytes
// then costs one page fault per 2 MiB on first touch instead of one per
// 4 KiB. Only a hint; does nothing under 8 MiB or where not offered.
void AdviseLargePages(void* buffer, size_t bytes);

class ArrayMemory {
 public:
  static constexpr size_t kPooledBytes = size_t{64} << 10;
  static constexpr size_t kIdleBlocks = 4;

  // Bytes, 16-aligned, with the memory they go back to; uninitialised unless
  // zeroed().
  class Block {
   public:
    Block() = default;
    Block(Block&&) noexcept = default;
    Block& operator=(Block&& other) noexcept;
    ~Block();
    uint8_t* data() const { return data_.get(); }
    size_t capacity() const { return capacity_; }
    // True when every byte of the capacity was zero when it was taken.
    bool zeroed() const { return zeroed_; }

   private:
    friend class ArrayMemory;
    std::unique_ptr<uint8_t[]> data_;
    size_t capacity_ = 0;
    bool zeroed_ = false;
    std::shared_ptr<ArrayMemory> home_;  // null: the heap
  };

  ArrayMemory() = default;
  ArrayMemory(const ArrayMemory&) = delete;
  ArrayMemory& operator=(const ArrayMemory&) = delete;

  // At least `bytes` bytes from `memory` (null: the heap). Throws
  // std::bad_alloc.
  static Block Take(const std::shared_ptr<ArrayMemory>& memory, size_t bytes);
  // Frees idle blocks larger than `keep` bytes.
  void Trim(size_t keep);
  // Zeroes idle blocks that came back dirty, as long as the bytes cleared stay
  // within `budget`; answers the bytes cleared. Blocks taken meanwhile go out
  // as they are.
  size_t Zero(size_t budget);
  size_t idle_bytes() const;

  // The memory the calls on this thread take from (null: the heap).
  static const std::shared_ptr<ArrayMemory>& Current();
  // Makes `memory` Current() on this thread until destroyed.
  class Scope {
   public:
    explicit Scope(const std::shared_ptr<ArrayMemory>& memory);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    const std::shared_ptr<ArrayMemory>* previous_;
  };

 private:
  void GiveBack(std::unique_ptr<uint8_t[]> data, size_t capacity);

  mutable std::mutex mu_;
  struct Idle {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity;
    bool zeroed;
  };
  // Keeps at most kIdleBlocks, the largest. REQUIRES: mu_ held.
  void KeepLocked(Idle idle);
  std::vector<Idle> idle_;
};

}  // namespace wire
}  // namespace halvo

/*
 * Lends out byte blocks for large arrays and keeps returned ones for reuse. Take hands out an idle
 * block or allocates one, and a Block that dies or is assigned over sends its bytes through
 * GiveBack to KeepLocked, which bounds the idle list. Trim and Zero work on the same list, guarded
 * by mu_. Scope tells code deeper on the same thread which memory to use.
 */
#include "halvo/wire/array_memory.h"

#include <algorithm>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace halvo {
namespace wire {

namespace {

const std::shared_ptr<ArrayMemory> kHeap;
// Points at a shared_ptr owned elsewhere, so the one given to a Scope must outlive that Scope.
thread_local const std::shared_ptr<ArrayMemory>* current = &kHeap;

}  // namespace

void AdviseLargePages(void* buffer, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  if (bytes < 4 * kLargePage) return;
  const uintptr_t at = reinterpret_cast<uintptr_t>(buffer);
  // Rounds inward to whole large pages: 10 MiB starting at 3 MiB gives the range from 4 to 12 MiB.
  const uintptr_t begin = (at + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (at + bytes) & ~(kLargePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)bytes;
#endif
}

ArrayMemory::Block& ArrayMemory::Block::operator=(Block&& other) noexcept {
  if (this != &other) {
    // Done before data_ is overwritten, which would free the old bytes instead of pooling them.
    if (home_ != nullptr && data_ != nullptr) home_->GiveBack(std::move(data_), capacity_);
    data_ = std::move(other.data_);
    capacity_ = other.capacity_;
    zeroed_ = other.zeroed_;
    home_ = std::move(other.home_);
    other.capacity_ = 0;
    other.zeroed_ = false;
  }
  return *this;
}

ArrayMemory::Block::~Block() {
  if (home_ != nullptr && data_ != nullptr) home_->GiveBack(std::move(data_), capacity_);
}

ArrayMemory::Block ArrayMemory::Take(const std::shared_ptr<ArrayMemory>& memory, size_t bytes) {
  Block block;
  if (memory != nullptr && bytes >= kPooledBytes) {
    std::lock_guard<std::mutex> lock(memory->mu_);
    // The smallest idle block that fits, so large ones stay for large arrays.
    auto best = memory->idle_.end();
    for (auto it = memory->idle_.begin(); it != memory->idle_.end(); ++it) {
      if (it->capacity >= bytes && (best == memory->idle_.end() || it->capacity < best->capacity)) {
        best = it;
      }
    }
    if (best != memory->idle_.end()) {
      block.data_ = std::move(best->data);
      block.capacity_ = best->capacity;
      block.zeroed_ = best->zeroed;
      memory->idle_.erase(best);
    }
    // Set even when no idle block fitted, so that a fresh allocation joins the pool on release.
    block.home_ = memory;
  }
  if (block.data_ == nullptr) {
    // operator new[] aligns to 16 on the platforms we build for.
    block.data_.reset(new uint8_t[bytes == 0 ? 1 : bytes]);
    block.capacity_ = bytes;
    AdviseLargePages(block.data_.get(), bytes);
  }
  return block;
}

void ArrayMemory::GiveBack(std::unique_ptr<uint8_t[]> data, size_t capacity) {
  std::lock_guard<std::mutex> lock(mu_);
  // Marked not zeroed, as the holder may have written to it.
  KeepLocked({std::move(data), capacity, false});
}

void ArrayMemory::KeepLocked(Idle idle) {
  idle_.push_back(std::move(idle));
  // The list may be one over the limit here, and the block dropped may be the one just added.
  if (idle_.size() > kIdleBlocks) {
    auto smallest = std::min_element(idle_.begin(), idle_.end(), [](const Idle& a, const Idle& b) {
      return a.capacity < b.capacity;
    });
    idle_.erase(smallest);
  }
}

void ArrayMemory::Trim(size_t keep) {
  // Declared before the lock, so it is destroyed after the lock is released.
  std::vector<Idle> doomed;  // freed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (it->capacity > keep) {
      doomed.push_back(std::move(*it));
      it = idle_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t ArrayMemory::Zero(size_t budget) {
  // Cleared outside the lock, so that a call taking a block meanwhile does
  // not wait for megabytes of memset.
  std::vector<Idle> dirty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    size_t taken = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      // taken never exceeds budget, so the subtraction cannot wrap. With a budget of 10 MiB, idle
      // dirty blocks of 6, 8 and 3 MiB lead to clearing the 6 and the 3.
      if (it->zeroed || it->capacity > budget - taken) {
        ++it;
      } else {
        taken += it->capacity;
        dirty.push_back(std::move(*it));
        it = idle_.erase(it);
      }
    }
  }
  size_t bytes = 0;
  for (Idle& d : dirty) {
    std::memset(d.data.get(), 0, d.capacity);
    d.zeroed = true;
    bytes += d.capacity;
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Blocks may have come back during the memset, so the limit is applied again and a cleared block
  // can be dropped.
  for (Idle& d : dirty) KeepLocked(std::move(d));
  return bytes;
}

size_t ArrayMemory::idle_bytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  size_t bytes = 0;
  for (const Idle& i : idle_) bytes += i.capacity;
  return bytes;
}

const std::shared_ptr<ArrayMemory>& ArrayMemory::Current() { return *current; }

// Remembering the previous pointer lets scopes nest, provided they end in reverse order on the
// thread that made them.
ArrayMemory::Scope::Scope(const std::shared_ptr<ArrayMemory>& memory) : previous_(current) {
  current = &memory;
}

ArrayMemory::Scope::~Scope() { current = previous_; }

}  // namespace wire
}  // namespace halvo

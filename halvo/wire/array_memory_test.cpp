#include "halvo/wire/array_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace halvo {
namespace wire {
namespace {

TEST(ArrayMemory, LargeBlocksAreKeptAndHandedOutAgainUntilTrimmed) {
  auto memory = std::make_shared<ArrayMemory>();
  const size_t big = size_t{2} << 20;
  uint8_t* first = nullptr;
  {
    ArrayMemory::Block b = ArrayMemory::Take(memory, big);
    ASSERT_GE(b.capacity(), big);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.data()) % 16, 0u);
    std::memset(b.data(), 1, big);
    first = b.data();
  }
  EXPECT_EQ(memory->idle_bytes(), big) << "given back when the block goes";
  {
    // A smaller array fits the kept block; the memory hands that one out.
    ArrayMemory::Block again = ArrayMemory::Take(memory, big / 2);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(memory->idle_bytes(), 0u);
    // A block outliving the memory's other owners still goes back safely.
    std::weak_ptr<ArrayMemory> weak = memory;
    ArrayMemory::Block kept = std::move(again);
    memory.reset();
    EXPECT_FALSE(weak.expired()) << "a block holds its memory";
    memory = weak.lock();
  }
  EXPECT_EQ(memory->idle_bytes(), big);
  memory->Trim(big);
  EXPECT_EQ(memory->idle_bytes(), big) << "not larger than what is kept";
  memory->Trim(big - 1);
  EXPECT_EQ(memory->idle_bytes(), 0u);

  // Small blocks and blocks without a memory come from the heap and are
  // never kept.
  { ArrayMemory::Block small = ArrayMemory::Take(memory, ArrayMemory::kPooledBytes - 1); }
  { ArrayMemory::Block heap = ArrayMemory::Take(nullptr, big); }
  EXPECT_EQ(memory->idle_bytes(), 0u);

  // At most kIdleBlocks stay idle; the largest are the ones kept.
  {
    std::vector<ArrayMemory::Block> blocks;
    for (size_t k = 1; k <= ArrayMemory::kIdleBlocks + 1; ++k) {
      blocks.push_back(ArrayMemory::Take(memory, k * ArrayMemory::kPooledBytes));
    }
  }
  size_t want = 0;
  for (size_t k = 2; k <= ArrayMemory::kIdleBlocks + 1; ++k) want += k * ArrayMemory::kPooledBytes;
  EXPECT_EQ(memory->idle_bytes(), want);
}

TEST(ArrayMemory, ScopeSetsTheMemoryOfTheCallsOnThisThread) {
  EXPECT_EQ(ArrayMemory::Current(), nullptr);
  auto outer = std::make_shared<ArrayMemory>(), inner = std::make_shared<ArrayMemory>();
  {
    ArrayMemory::Scope a(outer);
    EXPECT_EQ(ArrayMemory::Current(), outer);
    {
      ArrayMemory::Scope b(inner);
      EXPECT_EQ(ArrayMemory::Current(), inner);
    }
    EXPECT_EQ(ArrayMemory::Current(), outer);
  }
  EXPECT_EQ(ArrayMemory::Current(), nullptr);
}

}  // namespace
}  // namespace wire
}  // namespace halvo

/*
 * Checks that leases on one instance exclude each other and keep a released instance alive until
 * they end. One test hammers a shared probe object from several threads; the other watches its
 * destructor set a flag.
 */
#include "server/instance_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace halvod {
namespace {

struct Counted {
  int calls = 0;  // touched only under a lease
  std::atomic<int> inside{0};
  std::atomic<bool>* destroyed = nullptr;
  ~Counted() {
    if (destroyed != nullptr) *destroyed = true;
  }
};

auto Any = [](const Counted&) { return true; };

TEST(InstanceTable, LeasesOfOneInstanceNeverOverlap) {
  InstanceTable<Counted> table;
  const std::string handle = table.Add("T", std::make_shared<Counted>());
  std::atomic<bool> overlapped{false};
  std::vector<std::thread> threads;
  constexpr int kThreads = 4, kCalls = 2000;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&] {
      for (int n = 0; n < kCalls; ++n) {
        auto lease = table.Lock(handle, Any);
        ASSERT_TRUE(lease);
        // fetch_add answers the count before it, so anything but 0 means another lease is live.
        if (lease->inside.fetch_add(1) != 0) overlapped = true;
        ++lease->calls;
        lease->inside.fetch_sub(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(overlapped.load());
  // Overlapping leases could lose increments of the plain int; 4 threads times 2000 calls must
  // give 8000.
  EXPECT_EQ(table.Find(handle, Any)->calls, kThreads * kCalls);
}

TEST(InstanceTable, AReleasedInstanceLivesUntilItsLeaseEnds) {
  InstanceTable<Counted> table;
  std::atomic<bool> destroyed{false};
  auto instance = std::make_shared<Counted>();
  instance->destroyed = &destroyed;
  // Moved, so that no local pointer here keeps the instance alive past its lease.
  const std::string handle = table.Add("T", std::move(instance));
  {
    auto lease = table.Lock(handle, Any);
    ASSERT_TRUE(lease);
    table.Take(handle, Any);  // the caller drops what it took at once
    EXPECT_FALSE(destroyed.load());
    EXPECT_FALSE(table.Lock(handle, Any));  // released: no new lease
  }
  EXPECT_TRUE(destroyed.load());
  // A lease that does not fit is empty, and waits for nothing.
  const std::string other = table.Add("T", std::make_shared<Counted>());
  // This thread keeps the call lock, so the Lock below would hang if it waited before refusing.
  auto held = table.Lock(other, Any);
  EXPECT_FALSE(table.Lock(other, [](const Counted&) { return false; }));
}

}  // namespace
}  // namespace halvod

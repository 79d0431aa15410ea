#include "server/ungreeted_queue.h"

#include <gtest/gtest.h>

namespace halvod {
namespace {

using std::chrono::milliseconds;

TEST(UngreetedQueue, AnAddressGivesWayOnlyWithItsOldWaitersAndTheOldestGoFirstInAll) {
  UngreetedQueue q(4, 2);
  const UngreetedQueue::Clock::time_point t0 = UngreetedQueue::Clock::now();
  struct Step {
    uint64_t id;
    const char* address;  // null: `id` greets (is removed)
    int at_ms;
    bool added;
    std::vector<uint64_t> closed;
  } steps[] = {
      {1, "a", 0, true, {}},      {2, "a", 10, true, {}},
      {3, "a", 20, false, {}},   // "a" at its bound, all young: refused
      {3, "a", 250, true, {1}},  // its oldest has waited: it goes
      {4, "b", 260, true, {}},    {2, nullptr, 0, true, {}},  // 2 greets: no longer counts
      {5, "c", 270, true, {}},    {6, "d", 280, true, {}},
      {7, "d", 290, true, {3}},    // a fifth in all: the oldest in all, however young
      {99, nullptr, 0, true, {}},  // an unknown id is ignored
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    if (s.address == nullptr) {
      q.Remove(s.id);
      continue;
    }
    std::vector<uint64_t> victims;
    std::vector<std::string> why;
    EXPECT_EQ(q.Add(s.id, s.address, t0 + milliseconds(s.at_ms), &victims, &why), s.added);
    EXPECT_EQ(victims, s.closed);
    EXPECT_EQ(why.size(), s.closed.size());
    EXPECT_LE(q.size(), 4u);
  }
  std::vector<uint64_t> victims;
  std::vector<std::string> why;
  UngreetedQueue unbounded(0, 0);
  for (uint64_t id = 0; id < 100; ++id) EXPECT_TRUE(unbounded.Add(id, "a", t0, &victims, &why));
  EXPECT_TRUE(victims.empty());
  UngreetedQueue tiny(1, 1);
  tiny.Add(1, "a", t0, &victims, &why);
  EXPECT_TRUE(tiny.Add(2, "b", t0, &victims, &why));
  EXPECT_EQ(victims, std::vector<uint64_t>{1});
  EXPECT_EQ(why, std::vector<std::string>{"closed before it greeted: more than 1 connections "
                                          "waited to greet"});
}

}  // namespace
}  // namespace halvod

#include "server/ungreeted_queue.h"

#include <gtest/gtest.h>

namespace halvod {
namespace {

TEST(UngreetedQueue, TheOldestUngreetedGoFirstPerAddressThenInAll) {
  UngreetedQueue q(4, 2);
  struct Step {
    uint64_t id;
    const char* address;  // null: `id` greets (is removed)
    std::vector<uint64_t> closed;
  } steps[] = {
      {1, "a", {}},  {2, "a", {}},      {3, "a", {1}},  // a third from "a": its oldest goes
      {4, "b", {}},  {2, nullptr, {}},                  // 2 greets: it no longer counts
      {5, "c", {}},  {6, "d", {}},      {7, "d", {3}},  // a fifth in all: the oldest in all
      {8, "d", {6}}, {99, nullptr, {}},                 // unknown ids are ignored
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.id);
    if (s.address == nullptr) {
      q.Remove(s.id);
      continue;
    }
    std::vector<std::string> why;
    EXPECT_EQ(q.Add(s.id, s.address, &why), s.closed);
    EXPECT_EQ(why.size(), s.closed.size());
    EXPECT_LE(q.size(), 4u);
  }
  std::vector<std::string> why;
  UngreetedQueue unbounded(0, 0);
  for (uint64_t id = 0; id < 100; ++id) EXPECT_TRUE(unbounded.Add(id, "a", &why).empty());
  UngreetedQueue tiny(1, 1);
  tiny.Add(1, "a", &why);
  why.clear();
  EXPECT_EQ(tiny.Add(2, "b", &why), std::vector<uint64_t>{1});
  EXPECT_EQ(why, std::vector<std::string>{"closed before it greeted: more than 1 connections "
                                          "waited to greet"});
}

}  // namespace
}  // namespace halvod

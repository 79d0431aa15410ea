#include "server/greeting_guard.h"

#include <gtest/gtest.h>

namespace halvod {
namespace {

using std::chrono::milliseconds;
using Clock = GreetingGuard::Clock;

// What one greeting meets: checked (and then refused for a wrong token, or
// accepted), or refused unchecked.
struct Attempt {
  int at_ms;     // since the start
  bool wrong;    // the token offered is wrong
  bool checked;  // expected: the guard lets the token be checked
};

TEST(GreetingGuard, WrongTokensSlowAnAddressDownThenStopIt) {
  GreetingGuard guard(6);
  const Clock::time_point t0 = Clock::now();
  const Attempt attempts[] = {
      {0, true, true},       {1, true, true},       {2, true, true},  // three for free
      {3, true, true},                                                // the fourth: wait 1 s
      {500, false, false},                                            // even the right one
      {1003, true, true},                                             // then wait 2 s
      {2500, true, false},   {3003, true, true},                      // the sixth: the limit
      {6000, false, false},  {30000, false, false},                   // until the window ends
      {59999, false, false}, {60000, false, true},                    // a new window
  };
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.at_ms);
    const Clock::time_point now = t0 + milliseconds(a.at_ms);
    const std::string refusal = guard.Admit("192.0.2.7", "192.0.2.7:5000", now);
    EXPECT_EQ(refusal.empty(), a.checked) << refusal;
    if (refusal.empty() && a.wrong) {
      guard.Refused("192.0.2.7", "192.0.2.7:5000", "wrong or missing token", true, now);
    }
  }
  // Another address was never slowed.
  EXPECT_EQ(guard.Admit("192.0.2.8", "192.0.2.8:5000", t0 + milliseconds(7004)), "");
}

TEST(GreetingGuard, RefusalsSayHowLongToWait) {
  GreetingGuard guard(4);
  const Clock::time_point t0 = Clock::now();
  for (int k = 0; k < 4; ++k) guard.Refused("::1", "[::1]:1", "wrong or missing token", true, t0);
  EXPECT_EQ(guard.Admit("::1", "[::1]:2", t0 + milliseconds(100)),
            "too many wrong tokens from ::/64; its greetings are not checked for another 60 "
            "seconds");
  GreetingGuard slow(0);
  for (int k = 0; k < 4; ++k) slow.Refused("10.0.0.1", "p", "wrong or missing token", true, t0);
  EXPECT_EQ(slow.Admit("10.0.0.1", "p", t0 + milliseconds(1)),
            "too many wrong tokens from 10.0.0.1; try again in 1 second");
  // Other refusals (a malformed greeting) are counted, never slowed.
  GreetingGuard other(1);
  for (int k = 0; k < 10; ++k) other.Refused("10.0.0.2", "p", "bad hello", false, t0);
  EXPECT_EQ(other.Admit("10.0.0.2", "p", t0), "");
}

TEST(GreetingGuard, AddressesAreKeyedByHolder) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(GreetingGuard::KeyOf(address), key);
}

}  // namespace
}  // namespace halvod

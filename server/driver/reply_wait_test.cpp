// ReplyWait on a live loopback connection: a reply already there, one that
// arrives while the waiter spins or sleeps, a peer that hangs up, and one
// that stays silent past the deadline. The reads are the transports' own
// (non-blocking read_some), so a fault that lost a wake-up, read a closed
// socket as silence or ran past the deadline shows here.
#include "server/driver/reply_wait.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <string>
#include <thread>

namespace halvod {
namespace driver {
namespace {

using asio::ip::tcp;
using std::chrono::milliseconds;

// A connected pair of loopback sockets; `ours` does not block.
struct Pair {
  asio::io_context ctx;
  tcp::socket ours{ctx};
  tcp::socket peer{ctx};
  Pair() {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    ours.connect(acceptor.local_endpoint());
    acceptor.accept(peer);
    ours.non_blocking(true);
  }
};

struct Case {
  const char* name;
  enum { kBefore, kLater, kHangUp, kSilent } peer;
  milliseconds within;
  bool arrives;       // Until answers true
  const char* bytes;  // what the read took
  bool eof;
  bool just_sent = false;  // Until skips its first read
};

class ReplyWaitTest : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyWaitTest, ReadsWhatArrivesByTheDeadline) {
  const Case& c = GetParam();
  Pair p;
  std::thread later;
  if (c.peer == Case::kBefore) asio::write(p.peer, asio::buffer(std::string("1.5\n")));
  if (c.peer == Case::kHangUp) p.peer.close();
  if (c.peer == Case::kLater) {
    // Past any spin: the waiter must be woken from its sleep.
    later = std::thread([&p] {
      std::this_thread::sleep_for(milliseconds(30));
      asio::write(p.peer, asio::buffer(std::string("2.5\n")));
    });
  }
  ReplyWait wait;
  char buf[64];
  size_t got = 0;
  asio::error_code ec;
  int attempts = 0;
  const auto deadline = std::chrono::steady_clock::now() + c.within;
  const bool arrived = wait.Until(
      [&] {
        ++attempts;
        got = p.ours.read_some(asio::buffer(buf), ec);
        return ec != asio::error::would_block && ec != asio::error::try_again;
      },
      p.ours.native_handle(), deadline, c.just_sent);
  if (later.joinable()) later.join();
  EXPECT_EQ(arrived, c.arrives);
  EXPECT_GE(attempts, 1);
  if (c.arrives) {
    EXPECT_EQ(ec == asio::error::eof, c.eof) << ec.message();
    EXPECT_EQ(std::string(buf, got), c.bytes);
  } else {
    EXPECT_GE(std::chrono::steady_clock::now(), deadline) << "gave up before the deadline";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, ReplyWaitTest,
    ::testing::Values(
        Case{"AlreadyThere", Case::kBefore, milliseconds(2000), true, "1.5\n", false},
        // A deadline already past still takes what is there.
        Case{"ThereAtTheDeadline", Case::kBefore, milliseconds(0), true, "1.5\n", false},
        Case{"ArrivesWhileAsleep", Case::kLater, milliseconds(5000), true, "2.5\n", false},
        Case{"PeerHangsUp", Case::kHangUp, milliseconds(2000), true, "", true},
        // Skipping the first read after a send must not lose what is there.
        Case{"ThereJustAfterASend", Case::kBefore, milliseconds(2000), true, "1.5\n", false, true},
        Case{"HangUpJustAfterASend", Case::kHangUp, milliseconds(2000), true, "", true, true},
        Case{"Silent", Case::kSilent, milliseconds(40), false, "", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A waiter whose instrument answers late many times in a row must still
// answer every time (its habit stops the spin, never the wait).
TEST(ReplyWaitHabitTest, LateRepliesAreStillTaken) {
  Pair p;
  ReplyWait wait;
  for (int k = 0; k < 6; ++k) {
    std::thread later([&p] {
      std::this_thread::sleep_for(milliseconds(2));
      asio::write(p.peer, asio::buffer(std::string("x")));
    });
    char c = 0;
    asio::error_code ec;
    const bool arrived = wait.Until(
        [&] {
          p.ours.read_some(asio::buffer(&c, 1), ec);
          return ec != asio::error::would_block && ec != asio::error::try_again;
        },
        p.ours.native_handle(), std::chrono::steady_clock::now() + milliseconds(5000));
    later.join();
    ASSERT_TRUE(arrived) << "round " << k;
    EXPECT_EQ(c, 'x');
  }
}

}  // namespace
}  // namespace driver
}  // namespace halvod

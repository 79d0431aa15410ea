// Faults between client and server: a relay (relay.h) delays, drops,
// truncates, duplicates or corrupts one frame of a component's call through
// KsInstClient. Each case ends in the library's wording within a bounded
// time, never a hang or a crash, and the next call, on a fresh connection,
// gives the right answer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "HalvoClient.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "tests/faults/relay.h"
#include "tests/testing/e2e_support.h"

namespace halvod_test {
namespace {

using faults::Direction;
using faults::Fault;
using std::chrono::milliseconds;

constexpr uint32_t kDeadlineMs = 1500;
const std::string kTimedOut =
    "text:timed out: the method server did not answer InvokeRequest for dsp.Dsp.Gain within the "
    "call deadline of 1500 ms; the connection was dropped and the next operation connects again";
const std::string kOk = "nothing";
// The relay's port differs from run to run: texts are compared with it as "PORT".
const std::string kClosed =
    "text:Connection refused: the method server at 127.0.0.1:PORT closed the connection during "
    "the request";

std::string WithoutPort(const std::string& text) {
  return std::regex_replace(text, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:PORT");
}

struct Case {
  const char* name;
  Fault fault;
  Direction direction;
  int delay_ms;
  // What the faulty call throws ("nothing": it succeeds), or a prefix of it
  // when `prefix` is set.
  std::string thrown;
  bool prefix;
  bool reconnects;  // the next call opens a fresh connection
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"ReplyDelayedWithinDeadline", Fault::kDelay, Direction::kToClient, 300, kOk, false, false},
    {"ReplyDelayedPastDeadline", Fault::kDelay, Direction::kToClient, 4000, kTimedOut, false, true},
    {"RequestDelayedPastDeadline", Fault::kDelay, Direction::kToServer, 4000, kTimedOut, false,
     true},
    {"ReplyDropped", Fault::kDrop, Direction::kToClient, 0, kTimedOut, false, true},
    {"RequestDropped", Fault::kDrop, Direction::kToServer, 0, kTimedOut, false, true},
    {"ReplyTruncated", Fault::kTruncate, Direction::kToClient, 0, kClosed, false, true},
    {"RequestTruncated", Fault::kTruncate, Direction::kToServer, 0, kClosed, false, true},
    {"ReplyIdentifierCorrupted", Fault::kCorruptIdentifier, Direction::kToClient, 0,
     "string:CM Error: malformed reply from the method server: ", true, true},
    {"RequestIdentifierCorrupted", Fault::kCorruptIdentifier, Direction::kToServer, 0,
     "string:CM Error: malformed frame: ", true, true},
    {"ReplyLengthCorrupted", Fault::kCorruptLength, Direction::kToClient, 0,
     "string:CM Error: the method server sent a frame of 4294967280 bytes exceeds the limit of ",
     true, true},
    {"RequestLengthCorrupted", Fault::kCorruptLength, Direction::kToServer, 0,
     "string:CM Error: frame of 4294967280 bytes exceeds the limit of ", true, true},
};

class Faults : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    HalvoClient::SetCallTimeout(kDeadlineMs);
    server_ = new ServerProcess();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    HalvoClient::SetCallTimeout(0);
  }
  // Gain(x, g) through the relay: "nothing" when it answers x * g, else
  // what was thrown.
  static std::string Gain(KsMethodInterface& gain, double x, double g) {
    return Thrown([&] {
      gain << x << g;
      gain.Call();
      double y = 0;
      gain >> y;
      if (y != x * g) throw std::string("wrong result ") + std::to_string(y);
    });
  }
  static inline ServerProcess* server_ = nullptr;
};

TEST_P(Faults, EndInTheLibrarysWordingAndTheNextCallWorks) {
  const Case& c = GetParam();
  ASSERT_NE(server_->port(), 0);
  faults::Relay relay(server_->port());
  ASSERT_NE(relay.port(), 0);
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, relay.port());
  KsMethodInterface gain;
  dsp.GetKsMethod(gain, "Gain", 2, 0);
  ASSERT_EQ(Gain(gain, 2, 3), kOk);
  const int before = relay.connections();

  relay.Arm({c.fault, c.direction, milliseconds(c.delay_ms)});
  const auto start = std::chrono::steady_clock::now();
  const std::string thrown = WithoutPort(Gain(gain, 4, 5));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(relay.applied());
  if (c.prefix) {
    EXPECT_EQ(thrown.rfind(c.thrown, 0), 0u) << thrown;
  } else {
    EXPECT_EQ(thrown, c.thrown);
  }
  // Bounded: the deadline and a margin, whatever the fault.
  EXPECT_LT(took, milliseconds(kDeadlineMs + 2000));

  dsp.GetKsMethod(gain, "Gain", 2, 0);  // clears a failed call's inputs
  EXPECT_EQ(Gain(gain, 6, 7), kOk) << "the call after the fault";
  EXPECT_EQ(relay.connections(), before + (c.reconnects ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(Relay, Faults, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A duplicated frame: the extra reply is either noticed with the call
// ("sent more than its reply") or found unasked before the next request
// once the link has been idle; a later call never takes it as its answer.
TEST(FaultsDuplicate, AnExtraReplyIsNeverTakenForTheNextAnswer) {
  HalvoClient::SetCallTimeout(kDeadlineMs);
  ServerProcess server;
  for (Direction d : {Direction::kToClient, Direction::kToServer}) {
    faults::Relay relay(server.port());
    KsInstClient dsp("dsp.dll", "Dsp", kLoopback, relay.port());
    KsMethodInterface gain;
    dsp.GetKsMethod(gain, "Gain", 2, 0);
    relay.Arm({Fault::kDuplicate, d, milliseconds(0)});
    const std::string first = [&] {
      return Thrown([&] {
        gain << 2.0 << 3.0;
        gain.Call();
        double y = 0;
        gain >> y;
        if (y != 6) throw std::string("wrong result");
      });
    }();
    EXPECT_TRUE(first == kOk ||
                first == "string:CM Error: the method server sent more than its reply")
        << first;
    // Idle past the client's 50 ms probe threshold.
    std::this_thread::sleep_for(milliseconds(120));
    dsp.GetKsMethod(gain, "Gain", 2, 0);
    const std::string second = Thrown([&] {
      gain << 4.0 << 5.0;
      gain.Call();
      double y = 0;
      gain >> y;
      if (y != 20) throw std::string("wrong result ") + std::to_string(y);
    });
    EXPECT_EQ(second, kOk) << (d == Direction::kToClient ? "reply" : "request") << " duplicated";
  }
  HalvoClient::SetCallTimeout(0);
}

}  // namespace
}  // namespace halvod_test

// Every size limit of the protocol tried at its value and one past it, on
// the side that enforces it: halvod's flags (--max-array, --max-name,
// --max-frame, --max-connections) and the client's settings
// (HALVO_MAX_ARRAY_LENGTH, HALVO_MAX_NAME_LENGTH, HALVO_MAX_FRAME_BYTES).
// A frame limit is found by asking with a small limit first: the refusal
// names the frame's exact size, which then becomes the limit (passes) and
// one less (refused).
//
// Limits tested elsewhere, not repeated here:
//   --max-instances, --max-connections-per-address, --idle-timeout,
//   --greeting-timeout          tests/e2e_robustness_test.cpp  Bounds.*
//   --frame-timeout             tests/e2e_frames_test.cpp      FrameFaults.StalledFrameTimesOut
//   frames shorter than 8 bytes tests/e2e_frames_test.cpp      FrameFaults.CloseOnlyThatConnection
//   --drain-timeout             tests/e2e_robustness_test.cpp  Stopping.*
//   HALVO_CALL_TIMEOUT_MS, SetCallTimeout
//                               tests/e2e_robustness_test.cpp  CallDeadline.*, tests/faults/
//   sizes and their parsing     halvo/wire/wire_limits_test.cpp, server/options_test.cpp
// The 1 GiB frame ceiling is checked where the flag is parsed
// (server/options_test.cpp); --threads and --call-threads bound threads, not
// input; the 1 MiB of kept buffers is internal and has no setting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/wire/messages.h"
#include "tests/testing/e2e_support.h"
#include "tests/testing/raw_client.h"

namespace halvod_test {
namespace {

namespace wire = halvo::wire;

// The number after `before` in `text` (0: none).
uint64_t NumberAfter(const std::string& text, const std::string& before) {
  const size_t at = text.find(before);
  return at == std::string::npos ? 0
                                 : std::strtoull(text.c_str() + at + before.size(), nullptr, 10);
}

ServerOptions With(std::vector<std::string> args) {
  ServerOptions o;
  o.extra_args = std::move(args);
  return o;
}

// Fir(x, taps) with `n` samples; "nothing" when it answered n samples.
std::string Fir(uint16_t port, size_t n) {
  return Thrown([&] {
    KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port);
    KsMethodInterface fir;
    dsp.GetKsMethod(fir, "Fir", 2, 0);
    std::vector<double> x(n, 1.0), taps{1.0};
    Array signal(x.data(), static_cast<int>(n)), h(taps.data(), 1), out;
    fir << signal << h;
    fir.Call();
    fir >> out;
    const int got = out.getSize();
    out.free();
    if (got != static_cast<int>(n)) throw std::string("wrong size ") + std::to_string(got);
  });
}

// Ramp(n); "nothing" when it answered n elements.
std::string Ramp(uint16_t port, int n) {
  return Thrown([&] {
    KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port);
    KsMethodInterface ramp;
    dsp.GetKsMethod(ramp, "Ramp", 1, 0);
    ramp << n;
    ramp.Call();
    Array out;
    ramp >> out;
    const int got = out.getSize();
    out.free();
    if (got != n) throw std::string("wrong size ") + std::to_string(got);
  });
}

class Limits : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* s :
         {"HALVO_MAX_ARRAY_LENGTH", "HALVO_MAX_NAME_LENGTH", "HALVO_MAX_FRAME_BYTES"})
      unsetenv(s);
  }
};

// ---- halvod ----

TEST_F(Limits, ServerArrayLimit) {
  ServerProcess server(With({"--max-array", "1000"}));
  EXPECT_EQ(Fir(server.port(), 1000), "nothing");
  EXPECT_EQ(Fir(server.port(), 1001),
            "string:CM Error: argument 0 of dsp.Dsp.Fir: 1001 elements exceed the array limit "
            "of 1000");
}

TEST_F(Limits, ServerNameLimit) {
  ServerProcess server(With({"--max-name", "64"}));
  // 64 bytes is a name the server looks for (and does not find); 65 is refused unread.
  const std::string at = std::string(60, 'a') + ".dll", past = std::string(61, 'a') + ".dll";
  const std::string found =
      Thrown([&] { KsInstClient c(at.c_str(), "X", kLoopback, server.port()); });
  EXPECT_EQ(found.find("exceeds the name limit"), std::string::npos) << found;
  EXPECT_EQ(Thrown([&] { KsInstClient c(past.c_str(), "X", kLoopback, server.port()); }),
            "string:CM Error: library path of 65 bytes exceeds the name limit of 64 bytes");
}

TEST_F(Limits, ServerFrameLimit) {
  // A request of 2000 samples is about 16 KB; 4K refuses it and names its size.
  uint64_t size = 0;
  {
    ServerProcess server(With({"--max-frame", "4K"}));
    const std::string refused = Fir(server.port(), 2000);
    size = NumberAfter(refused, "frame of ");
    ASSERT_GT(size, 4096u) << refused;
    EXPECT_NE(refused.find(" bytes exceeds the limit of 4096 bytes"), std::string::npos) << refused;
  }
  {
    ServerProcess server(With({"--max-frame", std::to_string(size)}));
    EXPECT_EQ(Fir(server.port(), 2000), "nothing");
  }
  {
    ServerProcess server(With({"--max-frame", std::to_string(size - 1)}));
    EXPECT_EQ(Fir(server.port(), 2000), "string:CM Error: frame of " + std::to_string(size) +
                                            " bytes exceeds the limit of " +
                                            std::to_string(size - 1) + " bytes");
  }
}

TEST_F(Limits, ServerFrameLimitOnTheLengthPrefixAlone) {
  // The prefix is judged before any body arrives: at the limit the server
  // waits for the body (and then finds it malformed), one past it refuses.
  ServerProcess server(With({"--max-frame", "2048"}));
  for (uint32_t length : {2048u, 2049u}) {
    RawClient raw(server.port());
    raw.Greet();
    ASSERT_NE(raw.ReadFrame().frame, nullptr);
    std::vector<uint8_t> bytes(4 + length, 0);
    for (int k = 0; k < 4; ++k) bytes[k] = static_cast<uint8_t>(length >> (8 * k));
    raw.SendBytes(length == 2048 ? bytes : std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4));
    RawClient::Reply reply = raw.ReadFrame();
    ASSERT_NE(reply.frame, nullptr) << length;
    const std::string text = wire::ReadError(*reply.frame).text;
    if (length == 2048) {
      EXPECT_EQ(text.rfind("malformed frame: ", 0), 0u) << text;
    } else {
      EXPECT_EQ(text, "frame of 2049 bytes exceeds the limit of 2048 bytes");
    }
  }
}

TEST_F(Limits, ServerConnectionLimit) {
  ServerProcess server(With({"--max-connections", "3"}));
  std::vector<std::unique_ptr<RawClient>> open;
  for (int k = 0; k < 3; ++k) {
    open.push_back(std::make_unique<RawClient>(server.port()));
    open.back()->Greet();
    RawClient::Reply r = open.back()->ReadFrame();
    ASSERT_NE(r.frame, nullptr);
    EXPECT_EQ(r.frame->message_type(), halvo::fb::Message::HelloReply) << "connection " << k;
  }
  RawClient fourth(server.port());
  fourth.Greet();
  RawClient::Reply r = fourth.ReadFrame();
  ASSERT_NE(r.frame, nullptr);
  EXPECT_EQ(wire::ReadError(*r.frame).text, "too many connections (this server's limit is 3)");
}

// ---- the client ----

TEST_F(Limits, ClientArrayLimitInlineAndAsPayload) {
  ServerProcess server;
  // 1000 doubles travel inside the FlatBuffer, 100000 after it as payload.
  for (int limit : {1000, 100000}) {
    setenv("HALVO_MAX_ARRAY_LENGTH", std::to_string(limit).c_str(), 1);
    EXPECT_EQ(Ramp(server.port(), limit), "nothing") << limit;
    EXPECT_EQ(Ramp(server.port(), limit + 1),
              "string:CM Error: result 1: " + std::to_string(limit + 1) +
                  " elements exceed the array limit of " + std::to_string(limit));
  }
}

TEST_F(Limits, ClientArrayLimitOnRequests) {
  ServerProcess server;
  setenv("HALVO_MAX_ARRAY_LENGTH", "1000", 1);
  EXPECT_EQ(Fir(server.port(), 1000), "nothing");
  const std::string past = Fir(server.port(), 1001);
  EXPECT_NE(past.find("1001 elements exceed the array limit of 1000"), std::string::npos) << past;
}

TEST_F(Limits, ClientNameLimit) {
  ServerProcess server;
  // The longest name the client receives (library, type, server name,
  // configuration, run instance) sets the edge: raise the limit to each
  // refused name's size until everything passes.
  uint64_t limit = 1;
  std::string thrown;
  for (int round = 0; round < 16; ++round) {
    setenv("HALVO_MAX_NAME_LENGTH", std::to_string(limit).c_str(), 1);
    thrown = Thrown([&] {
      KsInstClient acc("accumulator.dll", "Accumulator", kLoopback, server.port());
      KsMethodInterface m;
      acc.GetKsMethod(m, "Configure", 1, 0);
    });
    if (thrown.find("exceeds the name limit of " + std::to_string(limit) + " bytes") ==
        std::string::npos) {
      break;
    }
    const uint64_t size =
        NumberAfter(thrown.substr(thrown.rfind(" of ", thrown.find(" bytes exceeds"))), " of ");
    ASSERT_GT(size, limit) << thrown;
    limit = size;
  }
  EXPECT_EQ(thrown, "nothing") << "at " << limit;
  setenv("HALVO_MAX_NAME_LENGTH", std::to_string(limit - 1).c_str(), 1);
  const std::string past = Thrown([&] {
    KsInstClient acc("accumulator.dll", "Accumulator", kLoopback, server.port());
    KsMethodInterface m;
    acc.GetKsMethod(m, "Configure", 1, 0);
  });
  EXPECT_NE(past.find(" of " + std::to_string(limit) + " bytes exceeds the name limit of " +
                      std::to_string(limit - 1) + " bytes"),
            std::string::npos)
      << past;
}

TEST_F(Limits, ClientFrameLimitOnReplies) {
  ServerProcess server;
  // Ramp(20000): 160 KB of payload; a 64K limit names the reply's size.
  setenv("HALVO_MAX_FRAME_BYTES", "64K", 1);
  const std::string refused = Ramp(server.port(), 20000);
  const uint64_t size = NumberAfter(refused, "sent a frame of ");
  ASSERT_GT(size, 65536u) << refused;
  setenv("HALVO_MAX_FRAME_BYTES", std::to_string(size).c_str(), 1);
  EXPECT_EQ(Ramp(server.port(), 20000), "nothing");
  setenv("HALVO_MAX_FRAME_BYTES", std::to_string(size - 1).c_str(), 1);
  EXPECT_EQ(Ramp(server.port(), 20000), "string:CM Error: the method server sent a frame of " +
                                            std::to_string(size) + " bytes exceeds the limit of " +
                                            std::to_string(size - 1) + " bytes");
}

TEST_F(Limits, ClientFrameLimitOnRequests) {
  ServerProcess server;
  // Fir(3000): about 24 KB of request; an 8K limit names its size.
  setenv("HALVO_MAX_FRAME_BYTES", "8K", 1);
  const std::string refused = Fir(server.port(), 3000);
  const uint64_t size = NumberAfter(refused, "request of ");
  ASSERT_GT(size, 8192u) << refused;
  EXPECT_NE(refused.find(" bytes exceeds the frame limit of 8192 bytes"), std::string::npos)
      << refused;
  // At the limit the request goes out (its reply, of about the same size,
  // may then be the frame that is refused).
  setenv("HALVO_MAX_FRAME_BYTES", std::to_string(size).c_str(), 1);
  const std::string at = Fir(server.port(), 3000);
  EXPECT_EQ(at.find("request of "), std::string::npos) << at;
  setenv("HALVO_MAX_FRAME_BYTES", std::to_string(size - 1).c_str(), 1);
  EXPECT_EQ(Fir(server.port(), 3000), "string:CM Error: request of " + std::to_string(size) +
                                          " bytes exceeds the frame limit of " +
                                          std::to_string(size - 1) + " bytes");
}

}  // namespace
}  // namespace halvod_test

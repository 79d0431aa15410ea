// Hostile and broken input on one connection closes that connection only,
// with a logged reason; every other client keeps working. Limits are
// checked on both sides.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/wire/frame.h"
#include "halvo/wire/text_codec.h"
#include "tests/testing/e2e_support.h"
#include "tests/testing/raw_client.h"

namespace halvod_test {
namespace {

namespace fb = halvo::fb;
namespace wire = halvo::wire;

// Gives the length prefix alone, so a test can announce a length that differs from the bytes it
// sends.
std::vector<uint8_t> Prefix(uint32_t length) {
  std::vector<uint8_t> bytes(wire::kLengthPrefixBytes);
  wire::EncodeLength(length, bytes.data());
  return bytes;
}

std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A complete, valid request as it goes over the wire, prefix and then body. It serves both as the
// good request ahead of a fault and as the one sent too early, before the greeting.
std::vector<uint8_t> CatalogRequestBytes() {
  wire::OutFrame frame;
  frame.Finish(fb::Message::CatalogRequest, fb::CreateCatalogRequest(frame.builder()).Union());
  std::vector<uint8_t> bytes(wire::kLengthPrefixBytes + frame.body_size());
  std::memcpy(bytes.data(), frame.prefix(), wire::kLengthPrefixBytes);
  std::memcpy(bytes.data() + wire::kLengthPrefixBytes, frame.body(), frame.body_size());
  return bytes;
}

struct Fault {
  const char* name;
  // When false, the bytes are the very first thing the server sees on the connection.
  bool greet_first;
  std::vector<uint8_t> bytes;
  bool shutdown_after;  // end the stream after the bytes
  const char* logged;   // part of the server's log line
};

class FrameFaults : public ::testing::TestWithParam<Fault> {};

TEST_P(FrameFaults, CloseOnlyThatConnection) {
  const Fault& fault = GetParam();
  ServerProcess server;

  // A client in the middle of its work, with an instance holding state.
  KsInstClient acc("accumulator.dll", "Accumulator", kLoopback, server.port());
  KsMethodInterface add;
  acc.GetKsMethod(add, "Add", 1, 0);
  add.ConstructType();
  add << 2.0;
  add.Call();

  RawClient raw(server.port());
  ASSERT_TRUE(raw.connected());
  if (fault.greet_first) {
    raw.Greet();
    // Waiting for the answer makes sure that the greeting is done, so the server judges the faulty
    // bytes as a later frame.
    ASSERT_NE(raw.ReadFrame().frame, nullptr);
  }
  raw.SendBytes(fault.bytes);
  // The truncated cases need the end of the stream: with the connection left open the server would
  // go on waiting for the remaining bytes.
  if (fault.shutdown_after) raw.ShutdownSend();
  EXPECT_TRUE(raw.WaitClosed()) << "the server kept the faulty connection open";
  EXPECT_TRUE(LogShows(server, fault.logged)) << server.Log();

  // The other client carries on where it was.
  add << 3.0;
  add.Call();
  KsMethodInterface measure;
  acc.GetKsMethod(measure, "Measure", 0, 0);
  measure.ConstructType();  // a second instance, to show new ones work too
  // The rebound call keeps its instance, so Measure sees what was added before the fault and after
  // it: 2 + 3 = 5. An instance lost with the faulty connection could not give that total.
  acc.GetKsMethod(add, "Measure", 0, 0);
  double total = 0;
  add.Call();
  add >> total;
  EXPECT_EQ(total, 5.0);
  // And a new client connects.
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  EXPECT_NE(dsp.type(), nullptr);
}

// The same bytes sent in one write with a call: they are waiting when the
// call's reply has gone out, where the thread that ran the call looks for the
// next request itself; a fault found there is still the connection's end.
TEST_P(FrameFaults, CloseOnlyThatConnectionWhenTheyFollowACall) {
  const Fault& fault = GetParam();
  if (!fault.greet_first) GTEST_SKIP() << "a call needs the greeting first";
  ServerProcess server;
  RawClient raw(server.port());
  ASSERT_TRUE(raw.connected());
  raw.Greet();
  ASSERT_NE(raw.ReadFrame().frame, nullptr);
  // Joined into one buffer so that the fault already waits behind the good request; two separate
  // writes could arrive apart.
  raw.SendBytes(Concat(CatalogRequestBytes(), fault.bytes));
  if (fault.shutdown_after) raw.ShutdownSend();
  RawClient::Reply reply = raw.ReadFrame();
  ASSERT_NE(reply.frame, nullptr);
  EXPECT_EQ(reply.frame->message_type(), fb::Message::CatalogReply);
  EXPECT_TRUE(raw.WaitClosed()) << "the server kept the faulty connection open";
  EXPECT_TRUE(LogShows(server, fault.logged)) << server.Log();
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  EXPECT_NE(dsp.type(), nullptr);
}

// The faults are built to be caught at successive checks. MalformedBody has an honest length but
// no identifier. DamagedFlatBuffer carries the identifier at bytes 4 to 7 and so gets past that
// check, but its little-endian root offset is 0xFFF0, or 65520, far outside the 16 bytes.
// OversizedLengthPrefix sends no body at all, so the length alone must lead to the refusal. The
// truncated cases stop inside the body or the prefix.
INSTANTIATE_TEST_SUITE_P(
    Faults, FrameFaults,
    ::testing::Values(
        Fault{"MalformedBody", true, Concat(Prefix(32), std::vector<uint8_t>(32, 0xAB)), false,
              "malformed frame: frame does not carry the halvo identifier"},
        Fault{"DamagedFlatBuffer", true,
              Concat(Prefix(16), {0xF0, 0xFF, 0, 0, 'H', 'L', 'V', '1', 0, 0, 0, 0, 0, 0, 0, 0}),
              false, "malformed frame: frame failed FlatBuffers verification"},
        Fault{"OversizedLengthPrefix", true, Prefix(0xFFFFFFFFu), false,
              "frame of 4294967295 bytes exceeds the limit of 67108864 bytes"},
        Fault{"TruncatedFrame", true, Concat(Prefix(100), std::vector<uint8_t>(10, 0)), true,
              "truncated frame (10 of 100 bytes)"},
        Fault{"TruncatedLengthPrefix",
              true,
              {0x10, 0x00},
              true,
              "truncated frame (2 of 4 length bytes)"},
        Fault{"TooShort", true, Concat(Prefix(3), {1, 2, 3}), false, "too short"},
        Fault{"RequestBeforeGreeting", false, CatalogRequestBytes(), false,
              "the first message must be Hello, not CatalogRequest"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

TEST(FrameFaults, ClosingErrorTellsTheClientWhy) {
  ServerProcess server;
  RawClient raw(server.port());
  raw.Greet();
  ASSERT_NE(raw.ReadFrame().frame, nullptr);
  raw.SendBytes(Prefix(0xFFFFFFFFu));
  RawClient::Reply reply = raw.ReadFrame();
  ASSERT_NE(reply.frame, nullptr);
  ASSERT_EQ(reply.frame->message_type(), fb::Message::Error);
  // closing() marks an error that ends the connection, unlike an error that fails a single
  // request.
  EXPECT_TRUE(reply.frame->message_as_Error()->closing());
  EXPECT_EQ(wire::JoinLines(reply.frame->message_as_Error()->lines()),
            "frame of 4294967295 bytes exceeds the limit of 67108864 bytes");
  EXPECT_TRUE(raw.WaitClosed());
}

TEST(FrameFaults, StalledFrameTimesOut) {
  ServerOptions options;
  options.extra_args = {"--frame-timeout", "1"};
  ServerProcess server(options);
  RawClient raw(server.port());
  raw.Greet();
  ASSERT_NE(raw.ReadFrame().frame, nullptr);
  // The stream stays open, unlike in the truncated cases, so the server sees no end and only its
  // own timer can close the connection.
  raw.SendBytes(Concat(Prefix(100), std::vector<uint8_t>(10, 0)));  // and nothing more
  // The allowance is well above the one-second timer, so a slow machine does not fail the test.
  EXPECT_TRUE(raw.WaitClosed(std::chrono::seconds(10)));
  EXPECT_TRUE(LogShows(server, "frame of 100 bytes still incomplete after 1000 ms"));
}

TEST(Limits, ServerRefusesOversizedArraysAndNamesButKeepsTheConnection) {
  ServerOptions options;
  options.extra_args = {"--max-array", "1000", "--max-name", "64"};
  ServerProcess server(options);
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  KsMethodInterface fir;
  dsp.GetKsMethod(fir, "Fir", 2, 0);
  std::vector<double> x(2000, 1.0), taps{1.0};
  Array signal(x.data(), 2000), h(taps.data(), 1);
  fir << signal << h;
  EXPECT_EQ(Thrown([&] { fir.Call(); }),
            "string:CM Error: argument 0 of dsp.Dsp.Fir: 2000 elements exceed the array limit "
            "of 1000");
  // Exactly 1000 elements must pass: the limit itself is still allowed.
  Array small(x.data(), 1000), out;
  // Binding again discards the inputs of the refused call, so the new arrays become arguments 0
  // and 1.
  dsp.GetKsMethod(fir, "Fir", 2, 0);
  fir << small << h;
  EXPECT_EQ(Thrown([&] { fir.Call(); }), "nothing");
  fir >> out;
  EXPECT_EQ(out.getSize(), 1000);
  out.free();

  const std::string long_path(100, 'a');
  // 100 letters and ".dll" make the 104 bytes named in the message.
  EXPECT_EQ(
      Thrown([&] { KsInstClient c((long_path + ".dll").c_str(), "X", kLoopback, server.port()); }),
      "string:CM Error: library path of 104 bytes exceeds the name limit of 64 bytes");
}

TEST(Limits, OversizedRequestIsRefusedWithItsReason) {
  ServerOptions options;
  // 64K means 65536 bytes. The 20000 doubles below need 160000 bytes, so the request is too large
  // whatever the rest of the frame adds.
  options.extra_args = {"--max-frame", "64K"};
  ServerProcess server(options);
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  KsMethodInterface fir;
  dsp.GetKsMethod(fir, "Fir", 2, 0);
  std::vector<double> x(20000, 1.0), taps{1.0};
  Array signal(x.data(), 20000), h(taps.data(), 1);
  fir << signal << h;
  std::string thrown = Thrown([&] { fir.Call(); });
  // Only the start and the end of the message are compared, since the exact frame size depends on
  // how the request is encoded.
  EXPECT_EQ(thrown.rfind("string:CM Error: frame of ", 0), 0u) << thrown;
  EXPECT_NE(thrown.find(" bytes exceeds the limit of 65536 bytes"), std::string::npos) << thrown;
  // The next call opens a new connection.
  dsp.GetKsMethod(fir, "Fir", 2, 0);
  Array small(x.data(), 100), out;
  fir << small << h;
  EXPECT_EQ(Thrown([&] { fir.Call(); }), "nothing");
  out.free();
}

// Client-side limits come from the environment; restored after the test.
class ClientLimits : public ::testing::Test {
 protected:
  // The variable belongs to the whole test process and would limit later tests too. TearDown also
  // runs after a failed assertion, where a line at the end of the test body might be skipped.
  void TearDown() override { unsetenv("HALVO_MAX_ARRAY_LENGTH"); }
};

TEST_F(ClientLimits, ClientRefusesOversizedResults) {
  ServerProcess server;
  // Set after the server process has started, so the server does not inherit it and the refusal
  // comes from the client.
  setenv("HALVO_MAX_ARRAY_LENGTH", "1000", 1);
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  KsMethodInterface ramp;
  dsp.GetKsMethod(ramp, "Ramp", 1, 0);
  ramp << 2000;
  EXPECT_EQ(Thrown([&] { ramp.Call(); }),
            "string:CM Error: result 1: 2000 elements exceed the array limit of 1000");
  // A failed call keeps its input position; binding again starts afresh.
  dsp.GetKsMethod(ramp, "Ramp", 1, 0);
  ramp << 1000;
  EXPECT_EQ(Thrown([&] { ramp.Call(); }), "nothing");

  // Large arrays travel after the FlatBuffer; the same limit holds there.
  setenv("HALVO_MAX_ARRAY_LENGTH", "100000", 1);
  // A new client is made after the variable has changed, so this half does not depend on when a
  // client reads its limit.
  KsInstClient large("dsp.dll", "Dsp", kLoopback, server.port());
  large.GetKsMethod(ramp, "Ramp", 1, 0);
  ramp << 200000;
  EXPECT_EQ(Thrown([&] { ramp.Call(); }),
            "string:CM Error: result 1: 200000 elements exceed the array limit of 100000");
  large.GetKsMethod(ramp, "Ramp", 1, 0);
  // Again the exact limit passes, this time for a result sent outside the FlatBuffer.
  ramp << 100000;
  EXPECT_EQ(Thrown([&] { ramp.Call(); }), "nothing");
}

}  // namespace
}  // namespace halvod_test

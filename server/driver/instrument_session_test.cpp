// Framing of replies on a live connection: long blocks arriving in pieces,
// the reply limit, data after a block, termination characters.
#include "server/driver/instrument_session.h"

#include <gtest/gtest.h>

#include <cstring>

#include "server/driver/testing/fake_instrument.h"

namespace halvod {
namespace driver {
namespace {

using testing::FakeInstrument;

// The resource text and the host and port both end up in the expected failure messages, so they
// must name the same port.
SessionOptions Options(const FakeInstrument& f) {
  SessionOptions o;
  o.resource = "TCPIP0::127.0.0.1::" + std::to_string(f.port()) + "::SOCKET";
  o.endpoint.host = "127.0.0.1";
  o.endpoint.port = f.port();
  o.timeout = std::chrono::milliseconds(1000);
  return o;
}

// The command is queued and its reply read inside one Exchange callback, which hands the text out
// through the captured local.
std::string Query(InstrumentSession& s, const std::string& command, bool block) {
  std::string reply;
  s.Exchange([&] {
    s.Queue(command);
    reply = block ? s.ReadBlock(command) : s.ReadLine(command);
  });
  return reply;
}

// An empty result means nothing was thrown, so comparing it with an expected message also fails
// when the query wrongly succeeds.
std::string FailureOf(InstrumentSession& s, const std::string& command, bool block) {
  try {
    Query(s, command, block);
  } catch (const std::string& why) {
    return why;
  }
  return "";
}

TEST(InstrumentSessionTest, ReadsLongBlocksWhole) {
  FakeInstrument inst;
  std::string payload(800000, '\0');
  // Since 7 is odd, the low byte of k * 7 runs through all 256 values before repeating, so the
  // payload is full of newline bytes, and a lost or shifted piece changes the comparison.
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(k * 7);
  inst.Reply("BIG?", "#6800000" + payload);
  inst.Reply("NONE?", "#10");
  // One length digit, 8, then eight newlines as payload.
  inst.Reply("ONE?", "#18" + std::string("\n\n\n\n\n\n\n\n"));
  inst.Reply("TEXT?", "after");
  InstrumentSession s(Options(inst));
  EXPECT_EQ(Query(s, "BIG?", true), payload);
  EXPECT_EQ(Query(s, "NONE?", true), "");
  EXPECT_EQ(Query(s, "ONE?", true), std::string(8, '\n')) << "terminations inside a block are data";
  // A line read after three blocks shows that no byte of them was left over to be taken for this
  // reply.
  EXPECT_EQ(Query(s, "TEXT?", false), "after");
}

TEST(InstrumentSessionTest, LimitsAndFraming) {
  FakeInstrument inst;
  inst.Reply("LONG?", std::string(5000, 'x'));
  inst.Reply("BIG?", "#42000" + std::string(2000, 'x'));
  // The block is "ab"; the X after it is surplus, and the newline that follows X shows up in the
  // message as \x0a.
  inst.Reply("EXTRA?", "#12abX");
  inst.Reply("OK?", "fine");
  SessionOptions o = Options(inst);
  o.max_reply_bytes = 1000;
  InstrumentSession s(o);
  const std::string name =
      "Instrument " + o.resource + " (127.0.0.1:" + std::to_string(inst.port()) + "): ";
  EXPECT_EQ(FailureOf(s, "LONG?", false),
            name + "the reply to \"LONG?\" is longer than the limit of 1000 bytes");
  EXPECT_EQ(FailureOf(s, "BIG?", true),
            name +
                "the reply to \"BIG?\": the binary block holds 2000 bytes, more than the limit "
                "of 1000");
  EXPECT_EQ(FailureOf(s, "EXTRA?", true),
            name + "the reply to \"EXTRA?\": data after the binary block: \"X\\x0a\"");
  EXPECT_EQ(Query(s, "OK?", false), "fine") << "a new connection after each framing error";
}

TEST(InstrumentSessionTest, TerminationCharacters) {
  FakeInstrument inst;
  inst.SetTermination('\r');
  // With '\r' ending the line, the newline in the middle is ordinary data.
  inst.Reply("A?", "x\ny");
  SessionOptions o = Options(inst);
  o.write_termination = "\r";
  o.read_termination = '\r';
  InstrumentSession s(o);
  EXPECT_EQ(Query(s, "A?", false), "x\ny");
}

}  // namespace
}  // namespace driver
}  // namespace halvod

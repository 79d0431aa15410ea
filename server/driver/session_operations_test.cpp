// Status byte, service requests, operation complete, trigger and clear over
// transports without native operations (IEEE 488.2 commands, polling,
// gateway commands), and holds of an instrument across sessions.
#include <gtest/gtest.h>

#include <thread>

#include "server/driver/instrument_session.h"
#include "server/driver/testing/fake_instrument.h"

namespace halvod {
namespace driver {
namespace {

using std::chrono::milliseconds;
using testing::FakeInstrument;

SessionOptions Options(const FakeInstrument& f, int bus = -1) {
  SessionOptions o;
  o.resource = "TCPIP0::127.0.0.1::" + std::to_string(f.port()) + "::SOCKET";
  o.endpoint.kind = bus >= 0 ? TransportKind::kGateway : TransportKind::kSocket;
  o.endpoint.host = "127.0.0.1";
  o.endpoint.port = f.port();
  o.endpoint.bus_address = bus;
  o.timeout = milliseconds(1000);
  return o;
}

template <class Fn>
std::string FailureOf(const Fn& fn) {
  try {
    fn();
  } catch (const std::string& why) {
    return why;
  }
  return "";
}

std::vector<std::string> Lines(const FakeInstrument& f) {
  std::vector<std::string> out;
  for (const FakeInstrument::Line& l : f.Log()) out.push_back(l.text);
  return out;
}

TEST(SessionOperationsTest, StatusByteAndServiceRequestsByPolling) {
  FakeInstrument inst;
  inst.Reply("*STB?", "+80");
  SessionOptions o = Options(inst);
  InstrumentSession s(o);
  uint8_t stb = 0;
  EXPECT_EQ(FailureOf([&] { s.Exchange([&] { stb = s.ReadStatusByte(); }); }), "");
  EXPECT_EQ(stb, 80);
  EXPECT_EQ(FailureOf([&] { s.Exchange([&] { s.WaitForServiceRequest(milliseconds(50)); }); }), "")
      << "bit 6 of 80 is the request";

  FakeInstrument quiet;
  quiet.Reply("*STB?", "16");
  quiet.Reply("*OPC?", "1");
  quiet.Reply("BAD?", "");
  SessionOptions q = Options(quiet);
  q.timeout = milliseconds(500);
  InstrumentSession t(q);
  const std::string name =
      "Instrument " + q.resource + " (127.0.0.1:" + std::to_string(quiet.port()) + ")";
  EXPECT_EQ(FailureOf([&] { t.Exchange([&] { t.WaitForServiceRequest(milliseconds(100)); }); }),
            name + ": no service request within 0.1 s");
  EXPECT_EQ(FailureOf([&] { t.Exchange([&] { t.WaitForOperationComplete(milliseconds(300)); }); }),
            "");
  quiet.Reply("*STB?", "x1");
  EXPECT_EQ(FailureOf([&] { t.Exchange([&] { t.ReadStatusByte(); }); }),
            name +
                ": the status byte query \"*STB?\" answered \"x1\", which is no number from 0 "
                "to 255");
  quiet.Stall("*OPC?");
  EXPECT_EQ(FailureOf([&] { t.Exchange([&] { t.WaitForOperationComplete(milliseconds(150)); }); }),
            name + ": timed out after 0.15 s waiting for the reply to \"*OPC?\"")
      << "the operation's own deadline, not the session's";
}

TEST(SessionOperationsTest, TriggerClearAndLocalAsCommands) {
  const struct {
    int bus;
    DeviceOp op;
    std::vector<std::string> lines;
  } cases[] = {
      {-1, DeviceOp::kTrigger, {"*TRG"}}, {5, DeviceOp::kTrigger, {"++trg"}},
      {5, DeviceOp::kClear, {"++clr"}},   {5, DeviceOp::kLocal, {"++loc"}},
      {-1, DeviceOp::kRemote, {}},
  };
  for (const auto& c : cases) {
    FakeInstrument inst;
    inst.Reply("*IDN?", "X");
    InstrumentSession s(Options(inst, c.bus));
    s.Exchange([&] { s.Device(c.op); });
    std::string idn;
    s.Exchange([&] {
      s.Queue("*IDN?");
      idn = s.ReadLine("*IDN?");
    });
    EXPECT_EQ(idn, "X");
    // (The fake takes "++addr" itself; each line above came under address 5.)
    std::vector<std::string> expected = c.lines;
    expected.push_back("*IDN?");
    EXPECT_EQ(Lines(inst), expected) << DeviceOpName(c.op) << " " << c.bus;
    for (const FakeInstrument::Line& l : inst.Log()) EXPECT_EQ(l.address, c.bus);
  }
  // A clear over a plain socket drops what the instrument still sends.
  FakeInstrument inst;
  inst.ReplyRaw("NOISE", "late\nlater\n");
  inst.Reply("*IDN?", "X");
  InstrumentSession s(Options(inst));
  std::string idn;
  s.Exchange([&] {
    s.Queue("NOISE");
    s.Flush();
    s.Device(DeviceOp::kClear);
    s.Queue("*IDN?");
    idn = s.ReadLine("*IDN?");
  });
  EXPECT_EQ(idn, "X");
  EXPECT_EQ(inst.Connections(), 2);
}

// A hold keeps every other session of the instrument out, however its
// resource is spelled, until the holder lets go, its lease ends or it goes.
TEST(SessionOperationsTest, HoldsAcrossSessions) {
  FakeInstrument inst;
  inst.Reply("*IDN?", "X");
  SessionOptions a = Options(inst);
  SessionOptions b = Options(inst);
  b.resource = "tcpip::127.0.0.1::" + std::to_string(inst.port()) + "::socket";
  b.lock_timeout = milliseconds(100);
  auto holder = std::make_unique<InstrumentSession>(a);
  InstrumentSession other(b);
  auto ask = [](InstrumentSession& s) {
    std::string idn;
    s.Exchange([&] {
      s.Queue("*IDN?");
      idn = s.ReadLine("*IDN?");
    });
    return idn;
  };
  holder->Lock(milliseconds(0));
  const std::string why = FailureOf([&] { ask(other); });
  const std::string head = "Instrument " + b.resource +
                           " (127.0.0.1:" + std::to_string(inst.port()) +
                           ") is locked by another session, which has held it for ";
  EXPECT_EQ(why.substr(0, head.size()), head) << why;
  EXPECT_EQ(why.substr(why.size() - 15), " (waited 0.1 s)") << why;
  EXPECT_EQ(ask(*holder), "X") << "the holder is not kept out";
  holder->Unlock();
  EXPECT_EQ(ask(other), "X");

  holder->Lock(milliseconds(0));
  EXPECT_THROW(ask(other), std::string);
  holder.reset();  // an instance released, a client gone
  EXPECT_EQ(ask(other), "X");

  // A lease ends by itself; a waiter longer than the lease gets through.
  InstrumentSession leased(a);
  leased.Lock(milliseconds(50));
  SessionOptions patient = b;
  patient.lock_timeout = milliseconds(2000);
  InstrumentSession waiter(patient);
  EXPECT_EQ(ask(waiter), "X");
  EXPECT_FALSE(leased.Holds());

  // A session opened exclusive holds from the start; a second exclusive
  // one waits for it and is refused.
  SessionOptions ex = a;
  ex.exclusive = true;
  ex.lock_timeout = milliseconds(50);
  InstrumentSession first(ex);
  EXPECT_TRUE(first.Holds());
  EXPECT_THROW(InstrumentSession second(ex), std::string);
}

}  // namespace
}  // namespace driver
}  // namespace halvod

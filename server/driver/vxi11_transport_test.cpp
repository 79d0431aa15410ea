// Sessions over VXI-11 against a scripted device: chunked writes with END,
// long replies in several reads, END and termination, reads past their
// deadline aborted, every error code the device can answer, the device lock,
// status byte and service requests.
#include "server/driver/vxi11_transport.h"

#include <gtest/gtest.h>

#include <asio.hpp>
#include <thread>

#include "server/driver/instrument_session.h"
#include "server/driver/testing/fake_vxi11.h"
#include "vxi11/messages.h"

namespace halvod {
namespace driver {
namespace {

using std::chrono::milliseconds;
using testing::FakeVxi11;

// The endpoint names the fake's core port, so opening a session goes straight to create_link and
// asks no portmapper.
SessionOptions Options(const FakeVxi11& f, const std::string& device = "inst0") {
  SessionOptions o;
  o.resource = "TCPIP0::127.0.0.1::" + device + "::INSTR";
  o.endpoint.kind = TransportKind::kVxi11;
  o.endpoint.host = "127.0.0.1";
  o.endpoint.port = f.core_port();
  o.endpoint.device = device;
  // A deadline, not a speed: the 1 MiB block crosses a loaded machine (or
  // Wine) in well under this. Tests of timeouts set their own.
  o.timeout = milliseconds(5000);
  return o;
}

std::string Prefix(const SessionOptions& o) {
  return "Instrument " + o.resource + " (VXI-11 127.0.0.1:" + std::to_string(o.endpoint.port) +
         " " + o.endpoint.device + ")";
}

// Queues the command and reads its reply inside one Exchange. With block set the reply is read as
// a length-prefixed block, of which the payload alone is returned: "#15abcde" gives "abcde".
std::string Query(InstrumentSession& s, const std::string& command, bool block = false) {
  std::string reply;
  s.Exchange([&] {
    s.Queue(command);
    reply = block ? s.ReadBlock(command) : s.ReadLine(command);
  });
  return reply;
}

// Sessions throw their failure as a plain std::string; another exception type passes through and
// fails the test. A call that throws nothing gives an empty text, which matches no expected
// message.
template <class Fn>
std::string FailureOf(const Fn& fn) {
  try {
    fn();
  } catch (const std::string& why) {
    return why;
  }
  return "";
}

// The command is 2505 bytes and goes out with one termination byte, 2506 in all. With a maximum
// receive size of 1024 that makes writes of 1024, 1024 and 458 bytes. END on an earlier chunk
// would tell the device that the message is complete.
TEST(Vxi11TransportTest, WritesInChunksWithEndOnTheLast) {
  FakeVxi11 dev({"inst0"}, 1024);
  const std::string long_command = "DATA " + std::string(2500, 'x');
  dev.Reply(long_command, "ok\n");
  InstrumentSession s(Options(dev));
  EXPECT_EQ(Query(s, long_command), "ok");
  const std::vector<FakeVxi11::Write> w = dev.Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].data.size(), 1024u);
  EXPECT_EQ(w[1].data.size(), 1024u);
  EXPECT_EQ(w[2].data.size(), long_command.size() + 1 - 2048);
  EXPECT_FALSE(w[0].end);
  EXPECT_FALSE(w[1].end);
  EXPECT_TRUE(w[2].end);
}

TEST(Vxi11TransportTest, LongRepliesEndAndTermination) {
  FakeVxi11 dev;
  std::string payload(1 << 20, '\0');
  // 13 is odd, so the bytes run through all 256 values every 256 positions. The newline value thus
  // occurs 4096 times in the payload, and reads that stopped at it would number in the thousands.
  for (size_t k = 0; k < payload.size(); ++k) payload[k] = static_cast<char>(k * 13);
  // The header announces 7 digits of length, then 1048576 bytes. With the header's 9 bytes and the
  // newline the reply is 1048586 bytes, so reads of at most 100000 need 11; one more is tolerated
  // below.
  dev.Reply("BLOCK?", "#71048576" + payload + "\n");
  dev.Reply("NOTERM?", "#15abcde");  // END without the termination
  dev.Reply("TWO?", "first\nsecond\n");
  dev.Reply("END?", "no newline");
  dev.Reply("TEXT?", std::string(200000, 'y') + "\n");
  dev.SetReadChunk(100000);  // the block arrives in 11 reads
  InstrumentSession s(Options(dev));
  EXPECT_EQ(Query(s, "BLOCK?", true), payload);
  size_t reads = 0;
  for (uint32_t c : dev.Calls()) reads += c == vxi11::kDeviceRead ? 1 : 0;
  EXPECT_GE(reads, 11u);
  EXPECT_LE(reads, 12u) << "a block's bytes equal to the termination do not end reads";
  dev.SetReadChunk(0);
  EXPECT_EQ(Query(s, "NOTERM?", true), "abcde");
  std::string first, second;
  // Both lines answer one command, so both are read in the same Exchange. The second ReadLine must
  // find what the first left unread.
  s.Exchange([&] {
    s.Queue("TWO?");
    first = s.ReadLine("TWO?");
    second = s.ReadLine("TWO?");
  });
  EXPECT_EQ(first, "first");
  EXPECT_EQ(second, "second") << "the termination character ends a read; the rest follows";
  EXPECT_EQ(Query(s, "END?"), "no newline") << "END ends a line";
  EXPECT_EQ(Query(s, "TEXT?"), std::string(200000, 'y'));
}

// Two ways for a read to run out of time, with the same text for the user. The query after each
// shows that the link still works and that no late reply is taken for the next one's.
TEST(Vxi11TransportTest, ReadPastItsDeadlineIsAbortedAndTheNextQueryAnswered) {
  FakeVxi11 dev;
  dev.Silent("HANG?", true);  // ignores its io_timeout
  dev.Silent("SLOW?");        // answers error 15 at its io_timeout
  dev.Reply("OK?", "fine\n");
  SessionOptions o = Options(dev);
  o.timeout = milliseconds(300);
  InstrumentSession s(o);
  EXPECT_EQ(FailureOf([&] { Query(s, "HANG?"); }),
            Prefix(o) + ": timed out after 0.3 s waiting for the reply to \"HANG?\"");
  EXPECT_EQ(dev.aborts(), 1);
  EXPECT_EQ(Query(s, "OK?"), "fine");
  EXPECT_EQ(FailureOf([&] { Query(s, "SLOW?"); }),
            Prefix(o) + ": timed out after 0.3 s waiting for the reply to \"SLOW?\"");
  EXPECT_EQ(dev.aborts(), 1) << "a device that keeps its timeout needs no abort";
  EXPECT_EQ(Query(s, "OK?"), "fine");
}

// Every error code a device answers becomes the procedure, the code and its
// meaning, after the resource; the command is named where there is one.
TEST(Vxi11TransportTest, ErrorCodesNameTheirMeaningTheResourceAndTheCommand) {
  // Each row arms one procedure to answer one code; operation picks the session call that reaches
  // that procedure. A failed write puts the command before the device's answer and a failed read
  // puts it after. Code 99 checks that a code without a known meaning still gets a text.
  const struct {
    uint32_t procedure;
    int32_t code;
    std::string operation;  // what the session does
    std::string expected;   // after "Instrument R (W): "
  } cases[] = {
      {vxi11::kDeviceWrite, 11, "query",
       "cannot send \"Q?\": device_write answered VXI-11 error 11 (device locked by another "
       "link)"},
      {vxi11::kDeviceWrite, 17, "query",
       "cannot send \"Q?\": device_write answered VXI-11 error 17 (I/O error)"},
      {vxi11::kDeviceWrite, 4, "query",
       "cannot send \"Q?\": device_write answered VXI-11 error 4 (invalid link identifier)"},
      {vxi11::kDeviceWrite, 5, "query",
       "cannot send \"Q?\": device_write answered VXI-11 error 5 (parameter error)"},
      {vxi11::kDeviceRead, 17, "query",
       "device_read answered VXI-11 error 17 (I/O error) while reading the reply to \"Q?\""},
      {vxi11::kDeviceRead, 23, "query",
       "device_read answered VXI-11 error 23 (abort) while reading the reply to \"Q?\""},
      {vxi11::kDeviceRead, 9, "query",
       "device_read answered VXI-11 error 9 (out of resources) while reading the reply to \"Q?\""},
      {vxi11::kDeviceRead, 99, "query",
       "device_read answered VXI-11 error 99 (unknown error) while reading the reply to \"Q?\""},
      {vxi11::kDeviceReadStb, 8, "readstb",
       "device_readstb answered VXI-11 error 8 (operation not supported)"},
      {vxi11::kDeviceTrigger, 8, "trigger",
       "device_trigger answered VXI-11 error 8 (operation not supported)"},
      {vxi11::kDeviceClear, 17, "clear", "device_clear answered VXI-11 error 17 (I/O error)"},
      {vxi11::kDeviceRemote, 8, "remote",
       "device_remote answered VXI-11 error 8 (operation not supported)"},
      {vxi11::kDeviceLocal, 8, "local",
       "device_local answered VXI-11 error 8 (operation not supported)"},
      {vxi11::kDeviceLock, 11, "lock",
       "device_lock answered VXI-11 error 11 (device locked by another link)"},
      {vxi11::kCreateIntrChan, 6, "srq",
       "create_intr_chan answered VXI-11 error 6 (channel not established)"},
      {vxi11::kCreateIntrChan, 29, "srq",
       "create_intr_chan answered VXI-11 error 29 (channel already established)"},
      {vxi11::kDeviceEnableSrq, 1, "srq",
       "device_enable_srq answered VXI-11 error 1 (syntax error)"},
      {vxi11::kCreateLink, 9, "open",
       "create_link answered VXI-11 error 9 (out of resources) for device \"inst0\""},
      {vxi11::kCreateLink, 21, "open",
       "create_link answered VXI-11 error 21 (invalid address) for device \"inst0\""},
  };
  for (const auto& c : cases) {
    FakeVxi11 dev;
    dev.Reply("Q?", "1\n");
    const SessionOptions o = Options(dev);
    if (c.operation == "open") {
      // create_link runs in the session's constructor, so its failure is armed before the session
      // exists, and there is no session left to test further.
      dev.FailNext(c.procedure, c.code);
      EXPECT_EQ(FailureOf([&] { InstrumentSession s(o); }), Prefix(o) + ": " + c.expected);
      continue;
    }
    InstrumentSession s(o);
    // Armed after the link is made, and used up by one call: the query at the end of the round
    // must succeed.
    dev.FailNext(c.procedure, c.code);
    const std::string why = FailureOf([&] {
      if (c.operation == "query") Query(s, "Q?");
      if (c.operation == "readstb") s.Exchange([&] { s.ReadStatusByte(); });
      if (c.operation == "trigger") s.Exchange([&] { s.Device(DeviceOp::kTrigger); });
      if (c.operation == "clear") s.Exchange([&] { s.Device(DeviceOp::kClear); });
      if (c.operation == "remote") s.Exchange([&] { s.Device(DeviceOp::kRemote); });
      if (c.operation == "local") s.Exchange([&] { s.Device(DeviceOp::kLocal); });
      if (c.operation == "lock") s.Lock(milliseconds(0));
      if (c.operation == "srq") s.Exchange([&] { s.WaitForServiceRequest(milliseconds(100)); });
    });
    EXPECT_EQ(why, Prefix(o) + ": " + c.expected) << c.procedure << " " << c.code;
    EXPECT_FALSE(s.Holds()) << "a refused device lock is no hold";
    EXPECT_EQ(Query(s, "Q?"), "1") << "the session works after error " << c.code;
  }
  // A device name the server does not know.
  FakeVxi11 dev({"inst0"});
  const SessionOptions o = Options(dev, "gpib0,9");
  EXPECT_EQ(FailureOf([&] { InstrumentSession s(o); }),
            Prefix(o) +
                ": create_link answered VXI-11 error 3 (device not accessible) for device "
                "\"gpib0,9\"");
}

TEST(Vxi11TransportTest, NativeStatusOperations) {
  FakeVxi11 dev;
  dev.SetStatusByte(0x51);
  InstrumentSession s(Options(dev));
  uint8_t stb = 0;
  s.Exchange([&] {
    stb = s.ReadStatusByte();
    s.Device(DeviceOp::kTrigger);
    s.Device(DeviceOp::kClear);
    s.Device(DeviceOp::kRemote);
    s.Device(DeviceOp::kLocal);
  });
  EXPECT_EQ(stb, 0x51);
  // Taken while the session is still open, so the link's end is not in the list. The exact match
  // also shows that the Exchange adds no procedures of its own, such as a lock or a write.
  std::vector<uint32_t> calls = dev.Calls();
  const std::vector<uint32_t> expected = {vxi11::kCreateLink,    vxi11::kDeviceReadStb,
                                          vxi11::kDeviceTrigger, vxi11::kDeviceClear,
                                          vxi11::kDeviceRemote,  vxi11::kDeviceLocal};
  EXPECT_EQ(calls, expected);
}

TEST(Vxi11TransportTest, ServiceRequestsArriveOnTheInterruptChannel) {
  FakeVxi11 dev;
  InstrumentSession s(Options(dev));
  // WaitForServiceRequest blocks this thread, so the request has to come from another. The
  // attempts sleep about 2 s in all, less than the 3 s wait, and end by themselves so that join
  // returns even when the channel is never made.
  std::thread raiser([&] {
    // Until the session has made and enabled its channel (bounded).
    for (int k = 0; k < 400 && !dev.RaiseServiceRequest(); ++k) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  });
  EXPECT_NO_THROW(s.Exchange([&] { s.WaitForServiceRequest(milliseconds(3000)); }));
  // The thread uses dev by reference and must be done before the quiet wait below, or a late
  // request could satisfy it.
  raiser.join();
  const SessionOptions o = Options(dev);
  // The request raised before was used up by the first wait, so this one runs to its limit.
  EXPECT_EQ(FailureOf([&] { s.Exchange([&] { s.WaitForServiceRequest(milliseconds(200)); }); }),
            Prefix(o) + ": no service request within 0.2 s");
  // 0x40 is the request-service bit of the IEEE 488 status byte. No interrupt is raised here, so
  // the wait has to learn of the request from the status byte.
  dev.SetStatusByte(0x40);
  EXPECT_NO_THROW(s.Exchange([&] { s.WaitForServiceRequest(milliseconds(200)); }))
      << "a request already raised counts";
}

// A hold is the device's lock too: another link (a program outside halvod)
// is kept out until the holder lets go or its session ends.
TEST(Vxi11TransportTest, HoldsAreTheDevicesLock) {
  FakeVxi11 dev;
  dev.Reply("Q?", "1\n");
  auto holder = std::make_unique<InstrumentSession>(Options(dev));
  holder->Lock(milliseconds(0));
  EXPECT_TRUE(holder->Holds());

  Endpoint e = Options(dev).endpoint;
  // A transport without a session has its own link and none of the session's holds, so the refusal
  // comes from the device. Write reports it in the result and does not throw.
  Vxi11Transport outside(e, milliseconds(200));
  outside.Open(Clock::now() + milliseconds(1000));
  IoResult r = outside.Write("Q?\n", Clock::now() + milliseconds(200));
  EXPECT_EQ(r.status, IoResult::kRefused);
  EXPECT_EQ(r.why, "device_write answered VXI-11 error 11 (device locked by another link)");

  EXPECT_EQ(Query(*holder, "Q?"), "1") << "the holder works on";
  holder->Unlock();
  r = outside.Write("Q?\n", Clock::now() + milliseconds(1000));
  EXPECT_EQ(r.status, IoResult::kOk);

  holder->Lock(milliseconds(0));
  // No Unlock comes before this, so the write that follows succeeds only if ending the session
  // released the device's lock.
  holder.reset();  // the session's end lets go
  r = outside.Write("Q?\n", Clock::now() + milliseconds(1000));
  EXPECT_EQ(r.status, IoResult::kOk);
}

TEST(Vxi11TransportTest, AsksThePortmapper) {
  FakeVxi11 dev;
  EXPECT_EQ(Vxi11CorePort("127.0.0.1", dev.portmap_port(), Clock::now() + milliseconds(1000)),
            dev.core_port());
  uint16_t closed = 0;
  {
    // Port 0 lets the system pick a free port. The block's end closes the acceptor, after which
    // connections to that port are refused.
    asio::io_context ctx;
    asio::ip::tcp::acceptor a(ctx, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    closed = a.local_endpoint().port();
  }
  try {
    Vxi11CorePort("127.0.0.1", closed, Clock::now() + milliseconds(1000));
    ADD_FAILURE() << "nothing listens there";
  } catch (const TransportFailure& f) {
    // The system's own words for a refused connection (Windows has others).
    const std::string refused = asio::error_code(asio::error::connection_refused).message();
    EXPECT_EQ(f.what, "cannot reach the portmapper at 127.0.0.1:" + std::to_string(closed) + ": " +
                          refused);
  }
}

}  // namespace
}  // namespace driver
}  // namespace halvod

/*
 * Runs a Server in-process and talks to it over loopback sockets to check the VXI-11 core, abort
 * and interrupt channels and the portmapper. The fixture registers two devices, starts the server
 * and keeps its ports; a test opens Core clients on them, creates a link and passes that link's
 * lid to the later calls. Core's helpers end in its Call, which blocks until the reply is in, so a
 * test that needs something to happen during a call uses a second thread or connection.
 * InterruptServer plays the client's callback side, which the server connects to. Tests of
 * pipelining and of malformed calls frame their own RPC records.
 */
#include "instsim/vxi11_server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <future>
#include <thread>

#include "instsim/rpc_client.h"
#include "instsim/server.h"
#include "vxi11/messages.h"
#include "vxi11/portmap.h"
#include "vxi11/record.h"

namespace instsim {
namespace {

using namespace vxi11;
using std::chrono::milliseconds;

// The expectations below depend on these values, so change them together: FREQ starts at 1000,
// BIG? carries 131072 * 8 = 1048576 bytes of payload, and SLOW? answers 50 ms after it is asked.
constexpr char kFile[] = R"(
identity: "KSINST,VXI,1,1.0"
properties:
  - {command: "FREQuency", type: double, default: 1000, min: 1, max: 1.0e6}
  - {command: "DATA", type: block}
traces:
  - query: "BIG?"
    kind: ramp
    points: 131072
    block: {element: float64, order: little}
dialogues:
  - query: "LIST?"
    reply: "1,2,3"
  - query: "SLOW?"
    reply: "late"
    delay_ms: 50
)";

// Parses the text into a new Device on each call, so two instruments made from the same text share
// no property values or status.
std::shared_ptr<Instrument> Made(const char* text) {
  return InstrumentOf(std::make_shared<Device>(ParseDeviceFile(text, "vxi.yaml")), "vxi.yaml");
}

// A VXI-11 client of the core channel on one connection.
class Core {
 public:
  explicit Core(uint16_t port) : rpc_("127.0.0.1", port) {}

  // Args and Results are named by the caller because a braced argument list gives the compiler
  // nothing to deduce them from. Program and version are fixed to the core channel; the abort and
  // portmapper tests use RpcClient directly.
  template <class Args, class Results>
  Results Call(uint32_t procedure, const Args& args) {
    return rpc_.Call<Args, Results>(kCoreProgram, kVxi11Version, procedure, args);
  }
  CreateLinkResp Link(const std::string& device, bool lock = false, uint32_t lock_timeout = 0) {
    return Call<CreateLinkParms, CreateLinkResp>(kCreateLink, {7, lock, lock_timeout, device});
  }
  // `lock_timeout` counts only when `flags` holds kFlagWaitLock; without it a link locked out is
  // refused at once. Passing 0 as flags drops END, which leaves an unfinished line waiting for the
  // next write.
  int32_t Write(int32_t lid, const std::string& data, uint32_t flags = kFlagEnd,
                uint32_t lock_timeout = 0) {
    return Call<DeviceWriteParms, DeviceWriteResp>(kDeviceWrite,
                                                   {lid, 1000, lock_timeout, flags, data})
        .error;
  }
  // `term` has an effect only with kFlagTermCharSet in `flags`, so by default a read runs to END
  // or to `size`. `io_timeout` is in milliseconds; the fixed 0 after it is the lock timeout.
  DeviceReadResp Read(int32_t lid, uint32_t size = 1024, uint32_t flags = 0, char term = '\n',
                      uint32_t io_timeout = 2000) {
    return Call<DeviceReadParms, DeviceReadResp>(kDeviceRead,
                                                 {lid, size, io_timeout, 0, flags, term});
  }
  std::string Query(int32_t lid, const std::string& line) {
    // EXPECT and not ASSERT, since ASSERT returns without a value and does not compile in a
    // function that returns a string. After a failed write the read still runs and may take its
    // full 2 s timeout.
    EXPECT_EQ(Write(lid, line + "\n"), kErrNone);
    return Read(lid).data;
  }
  // Here the lock timeout stands before the I/O timeout, the reverse of DeviceWriteParms and
  // DeviceReadParms. The fields are plain integers, so a swap would compile unnoticed.
  int32_t Generic(uint32_t procedure, int32_t lid, uint32_t flags = 0, uint32_t lock_timeout = 0) {
    return Call<DeviceGenericParms, DeviceError>(procedure, {lid, flags, lock_timeout, 1000}).error;
  }
  DeviceReadStbResp ReadStb(int32_t lid) {
    return Call<DeviceGenericParms, DeviceReadStbResp>(kDeviceReadStb, {lid, 0, 0, 1000});
  }
  int32_t Lock(int32_t lid, uint32_t flags = 0, uint32_t lock_timeout = 0) {
    return Call<DeviceLockParms, DeviceError>(kDeviceLock, {lid, flags, lock_timeout}).error;
  }
  int32_t Unlock(int32_t lid) {
    return Call<DeviceLinkParms, DeviceError>(kDeviceUnlock, {lid}).error;
  }

  // Lets a test send hand-built records on the same connection, which the typed Call cannot
  // express.
  RpcClient& rpc() { return rpc_; }

 private:
  RpcClient rpc_;
};

// gtest builds a new fixture for each test, so properties, locks, links and error queues never
// carry over from one test to the next.
class Vxi11ServerTest : public ::testing::Test {
 protected:
  Vxi11ServerTest() {
    // The devices are added before Start because AddInstrument must not be called once the service
    // is serving. The two names get separate instruments, which the tests use to show that values
    // and locks belong to one device.
    ports_ = server_.AddVxi11({{"inst0", Made(kFile)}, {"gpib0,20", Made(kFile)}});
    server_.Start();
  }

  Server server_;
  Server::Vxi11Ports ports_;
};

TEST_F(Vxi11ServerTest, QueryOverALink) {
  Core core(ports_.core);
  const CreateLinkResp link = core.Link("inst0");
  ASSERT_EQ(link.error, kErrNone);
  EXPECT_EQ(link.abort_port, ports_.abort);
  // 1u << 20 is 1048576, the default of Vxi11Settings::max_recv_size.
  EXPECT_EQ(link.max_recv_size, 1u << 20);
  EXPECT_EQ(core.Query(link.lid, "*IDN?"), "KSINST,VXI,1,1.0\n");
  // A message cut over several writes is one command once END comes; a
  // client's "\r\n" ends it as well as "\n".
  EXPECT_EQ(core.Write(link.lid, "FREQ 2", 0), kErrNone);
  // The pieces join to "FREQ 2500". Had the first write been run on its own, the frequency would
  // be 2 and the query below would show it.
  EXPECT_EQ(core.Write(link.lid, "500\r\n"), kErrNone);
  EXPECT_EQ(core.Query(link.lid, "FREQ?"), "2500\n");
  // A block argument may hold the termination: it is taken by its length,
  // also when the message comes in pieces without END.
  EXPECT_EQ(core.Write(link.lid, "DATA #15a\n", 0), kErrNone);
  // "#15" announces one length digit and a length of 5: the bytes a, \n, b, \n, c. The first write
  // brings two of them and this one the other three; only the last \n ends the command.
  EXPECT_EQ(core.Write(link.lid, "b\nc\n", 0), kErrNone);
  EXPECT_EQ(core.Query(link.lid, "DATA?"), "#15a\nb\nc\n");
  // Two queries in one write: two replies, each ended by END.
  EXPECT_EQ(core.Write(link.lid, "FREQ?\n*IDN?\n"), kErrNone);
  // Both replies are queued by now, yet a read with room for 1024 bytes stops after the first,
  // because END marks the edge between replies.
  const DeviceReadResp first = core.Read(link.lid);
  EXPECT_EQ(first.data, "2500\n");
  EXPECT_EQ(first.reason, kReasonEnd);
  EXPECT_EQ(core.Read(link.lid).data, "KSINST,VXI,1,1.0\n");
  // Names are taken in any case; the gateway's devices are their own.
  const CreateLinkResp gpib = core.Link("GPIB0,20");
  ASSERT_EQ(gpib.error, kErrNone);
  EXPECT_NE(gpib.lid, link.lid);
  // Still the default 1000: the 2500 set above went to inst0's own device.
  EXPECT_EQ(core.Query(gpib.lid, "FREQ?"), "1000\n");
  // The outer parentheses keep the preprocessor from taking the comma between the template
  // arguments as a separator of macro arguments.
  EXPECT_EQ((core.Call<DeviceLinkParms, DeviceError>(kDestroyLink, {gpib.lid}).error), kErrNone);
  EXPECT_EQ(core.Write(gpib.lid, "*IDN?\n"), kErrInvalidLink);
}

TEST_F(Vxi11ServerTest, ReadEndsAtSizeTerminationCharacterOrEnd) {
  Core core(ports_.core);
  const int32_t lid = core.Link("inst0").lid;
  struct Step {
    uint32_t size;
    uint32_t flags;
    char term;
    const char* data;
    int32_t reason;
  };
  // The steps consume one reply, "1,2,3\n", so their order matters: two bytes by count, then up to
  // the next comma, then the rest, where 'x' never matches and END stops the read.
  const Step steps[] = {
      {2, 0, '\n', "1,", kReasonRequestCount},
      {10, kFlagTermCharSet, ',', "2,", kReasonTermChar},
      {10, kFlagTermCharSet, 'x', "3\n", kReasonEnd},
  };
  ASSERT_EQ(core.Write(lid, "LIST?\n"), kErrNone);
  for (const Step& s : steps) {
    const DeviceReadResp r = core.Read(lid, s.size, s.flags, s.term);
    EXPECT_EQ(r.error, kErrNone);
    EXPECT_EQ(r.data, s.data);
    EXPECT_EQ(r.reason, s.reason) << s.data;
  }
  ASSERT_EQ(core.Write(lid, "LIST?\n"), kErrNone);
  // The sixth byte is at once the requested size, the termination character and the reply's end.
  // The reason then holds the last two bits together, without kReasonRequestCount.
  const DeviceReadResp both = core.Read(lid, 6, kFlagTermCharSet, '\n');
  EXPECT_EQ(both.reason, kReasonTermChar | kReasonEnd);
}

TEST_F(Vxi11ServerTest, LongReplyComesInChunksWithEndOnTheLast) {
  Core core(ports_.core);
  const int32_t lid = core.Link("inst0").lid;
  ASSERT_EQ(core.Write(lid, "BIG?\n"), kErrNone);
  std::string reply;
  int chunks = 0;
  // The cap of 100 ends the test if END never comes; the reply needs 11 chunks.
  while (chunks < 100) {
    // The termination character is off: a '\n' inside the block's bytes
    // does not end the read.
    const DeviceReadResp r = core.Read(lid, 100000);
    ASSERT_EQ(r.error, kErrNone);
    reply += r.data;
    ++chunks;
    if (r.reason & kReasonEnd) break;
    // A chunk without END must be completely full: the server may not stop early while more of the
    // reply is waiting.
    EXPECT_EQ(r.reason, kReasonRequestCount);
    EXPECT_EQ(r.data.size(), 100000u);
  }
  const size_t payload = 131072 * 8;
  // Rounds up the full length, payload + 10 bytes with header and newline: (1048576 + 9 + 100000)
  // / 100000 = 11, that is ten full chunks and one of 48586 bytes.
  EXPECT_EQ(chunks, static_cast<int>((payload + 9 + 100000) / 100000));
  // "#7" is 2 bytes, the length 1048576 has 7 digits, then come the payload and the closing
  // newline.
  ASSERT_EQ(reply.size(), 2 + 7 + payload + 1);
  EXPECT_EQ(reply.substr(0, 9), "#71048576");
  EXPECT_EQ(reply.back(), '\n');
  double last = 0;
  // Copies the last of the 131072 values, which begins 8 bytes before the payload's end. memcpy is
  // used since the offset need not be aligned for a double. The ramp counts from 0, so the value
  // is 131071.
  std::memcpy(&last, reply.data() + 9 + payload - 8, 8);
  EXPECT_EQ(last, 131071.0);
}

TEST_F(Vxi11ServerTest, ReadWaitsForADelayedReplyUpToItsTimeout) {
  Core core(ports_.core);
  const int32_t lid = core.Link("inst0").lid;
  EXPECT_EQ(core.Read(lid, 100, 0, '\n', 20).error, kErrIoTimeout);  // nothing asked
  ASSERT_EQ(core.Write(lid, "SLOW?\n"), kErrNone);
  // A timeout of 0 asks without waiting, well inside the 50 ms delay. The next read still gets
  // "late", so a read that times out does not use up the reply.
  EXPECT_EQ(core.Read(lid, 100, 0, '\n', 0).error, kErrIoTimeout);  // not ready yet
  const DeviceReadResp r = core.Read(lid, 100, 0, '\n', 5000);
  EXPECT_EQ(r.error, kErrNone);
  EXPECT_EQ(r.data, "late\n");
}

// Calls sent together, some answered at once and one later (a read waiting
// for a delayed reply), each get their reply, in order, none lost or
// doubled, whether the replies leave together or not.
TEST_F(Vxi11ServerTest, CallsSentTogetherAreAnsweredInOrder) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), ports_.core});
  std::vector<uint32_t> xids;
  // Numbers the calls 900, 901 and so on in the order they are made, and remembers each xid so
  // that reply i can be checked against call i.
  const auto call = [&](uint32_t procedure, const auto& args) {
    CallHeader header;
    header.xid = 900 + static_cast<uint32_t>(xids.size());
    header.program = kCoreProgram;
    header.version = kVxi11Version;
    header.procedure = procedure;
    xids.push_back(header.xid);
    return FrameRecord(EncodeCall(header, args));
  };
  RecordAssembler assembler;
  std::vector<std::string> replies;
  // Sends `bytes` in one write and collects the replies up to one per call.
  const auto exchange = [&](const std::string& bytes) {
    asio::write(socket, asio::buffer(bytes));
    char chunk[4096];
    std::string record;
    for (int reads = 0; replies.size() < xids.size() && reads < 1000;) {
      // Takes records already buffered before polling. One recv may bring several replies, and
      // polling first would then wait 5 s for bytes that have already arrived.
      if (assembler.Next(&record)) {
        replies.push_back(record);
        continue;
      }
      pollfd ready{socket.native_handle(), POLLIN, 0};
      ++reads;
      if (::poll(&ready, 1, 5000) != 1) break;  // every wait has a deadline
      const ssize_t n = ::recv(socket.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0 || !assembler.Feed(std::string_view(chunk, static_cast<size_t>(n)))) break;
    }
    // Finds a surplus reply only if it arrived with the bytes read so far; a later one would shift
    // the xids that the next exchange is checked against.
    EXPECT_FALSE(assembler.Next(&record)) << "a reply more than the calls";
  };
  // ASSERT and FAIL return from this lambda only. The test goes on after a failure with `body` as
  // it stands, so callers check the decoded error themselves.
  const auto results = [&](size_t i, auto* body) {
    ASSERT_LT(i, replies.size()) << "no reply " << i;
    try {
      const std::string bytes = ResultsOf(replies[i], xids[i]);  // throws on another xid
      XdrReader r(bytes);
      ASSERT_TRUE(DecodeBody(r, body)) << i;
    } catch (const std::string& why) {
      FAIL() << "reply " << i << ": " << why;
    }
  };
  exchange(call(kCreateLink, CreateLinkParms{7, false, 0, "inst0"}));
  CreateLinkResp link;
  results(0, &link);
  ASSERT_EQ(link.error, kErrNone);
  const int32_t lid = link.lid;

  // The 5000 ms timeout leaves ample room for the 50 ms of SLOW?, so the middle read is held open
  // and not failed.
  const DeviceReadParms read{lid, 100, 5000, 0, 0, '\n'};
  const auto write = [&](const char* line) {
    return call(kDeviceWrite, DeviceWriteParms{lid, 1000, 0, kFlagEnd, line});
  };
  std::string bytes;  // one statement per call: the xids follow the order sent
  // The operands of one + may be evaluated in either order, which could give the second call the
  // lower xid; separate statements rule that out.
  bytes += write("LIST?\n");
  bytes += call(kDeviceRead, read);
  bytes += write("SLOW?\n");
  bytes += call(kDeviceRead, read);  // answered later
  bytes += write("LIST?\n");
  bytes += call(kDeviceRead, read);
  exchange(bytes);
  bytes.clear();
  bytes += write("LIST?\n");  // the connection goes on taking calls
  bytes += call(kDeviceRead, read);
  exchange(bytes);

  // One entry per call after create_link: nullptr stands for a write, text for a read and its
  // data. Replies are therefore matched with data[i - 1], since replies[0] belongs to the link.
  const char* const data[] = {nullptr, "1,2,3\n", nullptr, "late\n",
                              nullptr, "1,2,3\n", nullptr, "1,2,3\n"};
  ASSERT_EQ(replies.size(), 9u);
  for (size_t i = 1; i < replies.size(); ++i) {
    if (data[i - 1] == nullptr) {
      DeviceWriteResp written;
      results(i, &written);
      EXPECT_EQ(written.error, kErrNone) << i;
    } else {
      DeviceReadResp got;
      results(i, &got);
      EXPECT_EQ(got.error, kErrNone) << i;
      EXPECT_EQ(got.data, data[i - 1]) << i;
    }
  }
}

TEST_F(Vxi11ServerTest, StatusByteClearAndErrorsOfUnknownLinksAndDevices) {
  Core core(ports_.core);
  const int32_t lid = core.Link("inst0").lid;
  EXPECT_EQ(core.ReadStb(lid).stb, 0);
  // The write itself succeeds although the instrument does not know the command; the failure shows
  // only in the status byte.
  ASSERT_EQ(core.Write(lid, "NOPE\n"), kErrNone);
  EXPECT_EQ(core.ReadStb(lid).stb, StatusModel::kErrorQueue);
  // *CLS empties the error queue, so the unread *IDN? reply is the only thing left to set a bit.
  ASSERT_EQ(core.Write(lid, "*CLS\n*IDN?\n"), kErrNone);
  EXPECT_EQ(core.ReadStb(lid).stb, StatusModel::kMessageAvailable);
  EXPECT_EQ(core.Generic(kDeviceClear, lid), kErrNone);  // drops the unread reply
  EXPECT_EQ(core.ReadStb(lid).stb, 0);
  EXPECT_EQ(core.Read(lid, 100, 0, '\n', 10).error, kErrIoTimeout);
  for (uint32_t procedure : {kDeviceTrigger, kDeviceRemote, kDeviceLocal}) {
    EXPECT_EQ(core.Generic(procedure, lid), kErrNone) << procedure;
  }

  // A braced list is evaluated from first to last, so these calls run in row order while the table
  // is built, and the loop below only compares results.
  const struct {
    const char* what;
    int32_t error;
    int32_t expected;
  } table[] = {
      {"unknown device", core.Link("inst9").error, kErrNotAccessible},
      {"write", core.Write(999, "x\n"), kErrInvalidLink},
      {"read", core.Read(999).error, kErrInvalidLink},
      {"readstb", core.ReadStb(999).error, kErrInvalidLink},
      {"trigger", core.Generic(kDeviceTrigger, 999), kErrInvalidLink},
      {"lock", core.Lock(999), kErrInvalidLink},
      {"unlock", core.Unlock(999), kErrInvalidLink},
      {"unlock without lock", core.Unlock(lid), kErrNoLock},
      {"docmd",
       core.Call<DeviceDocmdParms, DeviceDocmdResp>(kDeviceDocmd, {lid, 0, 0, 0, 1, false, 0, ""})
           .error,
       kErrNotSupported},
      {"destroy_intr_chan without one", core.Call<Void, DeviceError>(kDestroyIntrChan, {}).error,
       kErrNoChannel},
      {"interrupt channel over UDP",
       core.Call<DeviceRemoteFunc, DeviceError>(
               kCreateIntrChan, {0x7f000001, 1, kInterruptProgram, kVxi11Version, kFamilyUdp})
           .error,
       kErrNotSupported},
      {"interrupt channel to another host",
       core.Call<DeviceRemoteFunc, DeviceError>(
               kCreateIntrChan, {0x0a000001, 1, kInterruptProgram, kVxi11Version, kFamilyTcp})
           .error,
       kErrParameter},
  };
  for (const auto& row : table) EXPECT_EQ(row.error, row.expected) << row.what;
}

TEST_F(Vxi11ServerTest, LockKeepsOtherLinksOutUntilReleased) {
  Core holder(ports_.core);
  Core other(ports_.core);
  const int32_t a = holder.Link("inst0").lid;
  const int32_t b = other.Link("inst0").lid;
  const int32_t gpib = other.Link("gpib0,20").lid;
  ASSERT_EQ(holder.Lock(a), kErrNone);
  EXPECT_EQ(holder.Lock(a), kErrNone);  // held already by this link
  EXPECT_EQ(holder.Query(a, "*IDN?"), "KSINST,VXI,1,1.0\n");
  // The calls are made while the table is built, with `a` holding the lock throughout. The waiting
  // rows must run out their 30 ms and then report the same error as those refused at once.
  const struct {
    const char* what;
    int32_t error;
  } refused[] = {
      {"lock", other.Lock(b)},
      {"lock, waiting 30 ms", other.Lock(b, kFlagWaitLock, 30)},
      {"write", other.Write(b, "*IDN?\n")},
      {"write, waiting 30 ms", other.Write(b, "*IDN?\n", kFlagEnd | kFlagWaitLock, 30)},
      {"read", other.Read(b).error},
      {"readstb", other.ReadStb(b).error},
      {"clear", other.Generic(kDeviceClear, b)},
      {"create_link with lock", other.Link("inst0", true, 30).error},
  };
  for (const auto& row : refused) EXPECT_EQ(row.error, kErrLocked) << row.what;
  // Unlocking from a link that is not the holder fails and leaves the lock in place.
  EXPECT_EQ(other.Unlock(b), kErrNoLock);
  EXPECT_EQ(other.Query(gpib, "*IDN?"), "KSINST,VXI,1,1.0\n");  // another device: not locked

  // A waiting lock is granted once the holder unlocks.
  auto waiting =
      std::async(std::launch::async, [&] { return other.Lock(b, kFlagWaitLock, 10000); });
  // Gives the other thread time to get its request waiting. If it is slower than this, the lock is
  // simply free when it asks, and the checks hold as well.
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(holder.Unlock(a), kErrNone);
  EXPECT_EQ(waiting.get(), kErrNone);
  // Being refused now shows that the lock has passed to `b`, and that the former holder gets no
  // special treatment.
  EXPECT_EQ(holder.Write(a, "*IDN?\n"), kErrLocked);
  EXPECT_EQ(other.Unlock(b), kErrNone);

  // A lock dies with its holder's connection.
  {
    Core gone(ports_.core);
    const CreateLinkResp locked = gone.Link("inst0", true, 0);
    ASSERT_EQ(locked.error, kErrNone);
    EXPECT_EQ(other.Lock(b), kErrLocked);
  }
  // Waits instead of trying once, because the server notices the closed connection some time after
  // `gone` is destroyed.
  EXPECT_EQ(other.Lock(b, kFlagWaitLock, 10000), kErrNone);
}

TEST_F(Vxi11ServerTest, AbortEndsAReadInProgress) {
  Core core(ports_.core);
  const CreateLinkResp link = core.Link("inst0");
  auto reading =
      std::async(std::launch::async, [&] { return core.Read(link.lid, 100, 0, '\n', 4000).error; });
  // The abort goes over its own connection, as `core` is busy with the blocked read on the other
  // thread.
  RpcClient abort("127.0.0.1", link.abort_port);
  // The abort may come before the read has started waiting: repeat until it ends.
  int32_t error = -1;
  // 200 rounds of 10 ms are about 2 s, short of the read's 4 s timeout, so an abort that works is
  // not mistaken for a timeout. Each round expects success, also when no read is waiting yet.
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ((abort
                   .Call<DeviceLinkParms, DeviceError>(kAbortProgram, kVxi11Version, kDeviceAbort,
                                                       {link.lid})
                   .error),
              kErrNone);
    if (reading.wait_for(milliseconds(10)) == std::future_status::ready) {
      error = reading.get();
      break;
    }
  }
  EXPECT_EQ(error, kErrAbort);
  // The aborted link stays usable: the abort ends the wait and not the link.
  EXPECT_EQ(core.Query(link.lid, "*IDN?"), "KSINST,VXI,1,1.0\n");
  EXPECT_EQ(
      (abort.Call<DeviceLinkParms, DeviceError>(kAbortProgram, kVxi11Version, kDeviceAbort, {999})
           .error),
      kErrInvalidLink);
}

// The client's interrupt server: takes one connection and reads one call.
class InterruptServer {
 public:
  // Port 0 lets the system choose a free port, which port() then reports. The acceptor listens
  // from here on, so the server's connect can complete before an accept is started.
  InterruptServer()
      : acceptor_(io_, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // The next device_intr_srq's handle, or "<none>" within the timeout.
  std::string NextHandle(milliseconds timeout) {
    std::string handle = "<none>";
    // Only the first call accepts. The socket is kept in the object, so later calls read from the
    // same connection and it stays open as long as this object lives.
    if (!socket_) {
      socket_ = std::make_unique<asio::ip::tcp::socket>(io_);
      acceptor_.async_accept(*socket_, [](asio::error_code) {});
      io_.restart();
      io_.run_for(timeout);
    }
    RecordAssembler assembler;
    std::string record;
    char chunk[512];
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!assembler.Next(&record) && std::chrono::steady_clock::now() < deadline) {
      bool done = false;
      socket_->async_read_some(asio::buffer(chunk), [&](asio::error_code ec, size_t n) {
        if (!ec) assembler.Feed(std::string_view(chunk, n));
        done = true;
      });
      // An io_context that has run out of work stays stopped, and a further run would return at
      // once without restart.
      io_.restart();
      io_.run_until(deadline);
      if (!done) {
        // The pending handler refers to `chunk`, `assembler` and `done` on this stack frame.
        // Cancelling and then running the loop lets it finish before they go out of scope.
        socket_->cancel();
        io_.restart();
        io_.run();
        return handle;
      }
    }
    XdrReader r(record);
    CallHeader call;
    DeviceSrqParms srq;
    if (call.Decode(r) && call.program == kInterruptProgram && call.procedure == kDeviceIntrSrq &&
        DecodeBody(r, &srq)) {
      handle = srq.handle;
    }
    return handle;
  }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<asio::ip::tcp::socket> socket_;
};

TEST_F(Vxi11ServerTest, ServiceRequestReachesTheInterruptChannel) {
  InterruptServer callback;
  Core core(ports_.core);
  const int32_t lid = core.Link("inst0").lid;
  // The server connects back to `callback` while it handles this call, so the call runs on another
  // thread and this one is free to accept.
  auto created = std::async(std::launch::async, [&] {
    return core
        .Call<DeviceRemoteFunc, DeviceError>(
            kCreateIntrChan,
            {0x7f000001, callback.port(), kInterruptProgram, kVxi11Version, kFamilyTcp})
        .error;
  });
  EXPECT_EQ(callback.NextHandle(milliseconds(0)), "<none>");  // accepts the connection
  ASSERT_EQ(created.get(), kErrNone);
  EXPECT_EQ((core.Call<DeviceRemoteFunc, DeviceError>(
                     kCreateIntrChan,
                     {0x7f000001, callback.port(), kInterruptProgram, kVxi11Version, kFamilyTcp})
                 .error),
            kErrChannelExists);
  ASSERT_EQ(
      (core.Call<DeviceEnableSrqParms, DeviceError>(kDeviceEnableSrq, {lid, true, "srq-1"}).error),
      kErrNone);
  // The mask 4 selects the error queue bit; without it the failing command below would set the bit
  // but raise no request.
  ASSERT_EQ(core.Write(lid, "*SRE 4\n"), kErrNone);
  ASSERT_EQ(core.Write(lid, "NOPE\n"), kErrNone);  // error queue bit rises: a request
  EXPECT_EQ(callback.NextHandle(milliseconds(5000)), "srq-1");
  // Reading the status byte clears the request bit but not its cause, hence the different value in
  // the next read.
  EXPECT_EQ(core.ReadStb(lid).stb, StatusModel::kErrorQueue | StatusModel::kRequestService);
  EXPECT_EQ(core.ReadStb(lid).stb, StatusModel::kErrorQueue);  // RQS read away
  // Lowers the error queue bit so that the next NOPE raises it anew. Otherwise the silence checked
  // below would prove nothing about the disabled link.
  ASSERT_EQ(core.Write(lid, "*CLS\n"), kErrNone);
  ASSERT_EQ(
      (core.Call<DeviceEnableSrqParms, DeviceError>(kDeviceEnableSrq, {lid, false, ""}).error),
      kErrNone);
  ASSERT_EQ(core.Write(lid, "NOPE\n"), kErrNone);  // disabled: nothing sent
  EXPECT_EQ(callback.NextHandle(milliseconds(100)), "<none>");
  EXPECT_EQ((core.Call<Void, DeviceError>(kDestroyIntrChan, {}).error), kErrNone);
}

TEST_F(Vxi11ServerTest, LockDiesWithItsConnectionThoughItsInterruptChannelStaysOpen) {
  // Declared outside the holder's block so that its end of the interrupt connection outlives the
  // holder. The lock must be released when the core connection closes, whatever the callback peer
  // does.
  InterruptServer callback;
  Core other(ports_.core);
  const int32_t b = other.Link("inst0").lid;
  {
    Core holder(ports_.core);
    ASSERT_EQ(holder.Link("inst0", true, 0).error, kErrNone);
    auto created = std::async(std::launch::async, [&] {
      return holder
          .Call<DeviceRemoteFunc, DeviceError>(
              kCreateIntrChan,
              {0x7f000001, callback.port(), kInterruptProgram, kVxi11Version, kFamilyTcp})
          .error;
    });
    callback.NextHandle(milliseconds(0));  // accepts, and keeps the connection open
    ASSERT_EQ(created.get(), kErrNone);
    EXPECT_EQ(other.Lock(b), kErrLocked);
  }
  EXPECT_EQ(other.Lock(b, kFlagWaitLock, 10000), kErrNone);
}

TEST_F(Vxi11ServerTest, CallsOutsideTheProgramAreRefusedAsRpcAsks) {
  Core core(ports_.core);
  const auto reply_of = [&](uint32_t rpc_version, uint32_t program, uint32_t version,
                            uint32_t procedure, const std::string& args) {
    CallHeader call;
    call.xid = core.rpc().next_xid();
    call.rpc_version = rpc_version;
    call.program = program;
    call.version = version;
    call.procedure = procedure;
    XdrWriter w;
    call.Encode(w);
    // Appends the argument bytes as they are, with no length in front, so a row can send arguments
    // that are cut short.
    w.FixedOpaque(args);
    const std::string record = core.rpc().CallRecord(w.bytes());
    XdrReader r(record);
    ReplyHeader reply;
    EXPECT_TRUE(reply.Decode(r));
    EXPECT_EQ(reply.xid, call.xid);
    return reply.Describe();
  };
  // The eight zero bytes cover only the first two fields of CreateLinkParms, the client id and the
  // lock flag, so decoding runs out of data. Procedure 0 does nothing and succeeds.
  const struct {
    const char* what;
    std::string reply;
    const char* expected;
  } table[] = {
      {"RPC version 3", reply_of(3, kCoreProgram, 1, kCreateLink, ""),
       "RPC version mismatch (server takes 2..2)"},
      {"another program", reply_of(2, kPortmapProgram, 2, 3, ""), "program unavailable"},
      {"version 2", reply_of(2, kCoreProgram, 2, kCreateLink, ""),
       "program version mismatch (server takes 1..1)"},
      {"procedure 99", reply_of(2, kCoreProgram, 1, 99, ""), "procedure unavailable"},
      {"arguments cut short", reply_of(2, kCoreProgram, 1, kCreateLink, std::string(8, '\0')),
       "arguments not understood"},
      {"null procedure", reply_of(2, kCoreProgram, 1, 0, ""), "success"},
  };
  for (const auto& row : table) EXPECT_EQ(row.reply, row.expected) << row.what;
  // Records that are no calls get no reply, however many come at once.
  std::string noise;
  // Each record's second word is 0x01010101, where a call has message type 0. The next reply on
  // the connection must carry xid 4242, which shows that none of the 20000 was answered.
  for (int i = 0; i < 20000; ++i) noise += FrameRecord(std::string(8, '\1'));
  const std::string null_call = [&] {
    CallHeader call;
    call.xid = 4242;
    call.program = kCoreProgram;
    call.version = kVxi11Version;
    return FrameRecord(EncodeCall(call, Void{}));
  }();
  const std::string answer = core.rpc().Exchange(noise + null_call);
  XdrReader answer_reader(answer);
  ReplyHeader answered;
  ASSERT_TRUE(answered.Decode(answer_reader));
  EXPECT_EQ(answered.xid, 4242u);
  // A record over the cap closes the connection.
  EXPECT_THROW(core.rpc().Exchange(EncodeFragmentHeader(0x7fffffff, true)), std::string);
}

TEST(Portmapper, AnswersGetportOverTcpAndUdpAndTakesSetsFromLoopback) {
  Server server;
  const uint16_t port =
      server.AddPortmapper(0, {{kCoreProgram, kVxi11Version, kProtocolTcp, 4321}});
  server.Start();
  RpcClient tcp("127.0.0.1", port);
  const auto getport = [&](uint32_t program, uint32_t protocol) {
    return tcp
        .Call<Mapping, PortResult>(kPortmapProgram, kPortmapVersion, kPmapGetport,
                                   {program, 1, protocol, 0})
        .port;
  };
  EXPECT_EQ(getport(kCoreProgram, kProtocolTcp), 4321u);
  // Port 0 is the answer for "not registered". The protocol is part of the match, so a program
  // known over TCP is not found over UDP.
  EXPECT_EQ(getport(kCoreProgram, kProtocolUdp), 0u);
  EXPECT_EQ(getport(kAbortProgram, kProtocolTcp), 0u);

  XdrWriter args;
  Mapping{kCoreProgram, kVxi11Version, kProtocolTcp, 0}.Encode(args);
  const std::string udp = RpcClient::CallUdp("127.0.0.1", port, kPortmapProgram, kPortmapVersion,
                                             kPmapGetport, args.bytes(), milliseconds(5000));
  XdrReader r(udp);
  PortResult result;
  ASSERT_TRUE(DecodeBody(r, &result));
  EXPECT_EQ(result.port, 4321u);

  const auto change = [&](uint32_t procedure, Mapping m) {
    return tcp.Call<Mapping, BoolResult>(kPortmapProgram, kPortmapVersion, procedure, m).value;
  };
  EXPECT_TRUE(change(kPmapSet, {400111, 1, kProtocolTcp, 5555}));
  // A set does not overwrite: the second port is refused and 5555 stays, as the next lookup shows.
  EXPECT_FALSE(change(kPmapSet, {400111, 1, kProtocolTcp, 6666}));  // taken
  EXPECT_EQ(getport(400111, kProtocolTcp), 5555u);
  const MappingList dump =
      tcp.Call<Void, MappingList>(kPortmapProgram, kPortmapVersion, kPmapDump, Void{});
  EXPECT_EQ(dump.entries.size(), 4u);  // itself twice, the core channel, the one set
  // Unset finds the entry although protocol and port are given as 0, so program and version
  // decide. The repeat returns false because nothing is left to remove.
  EXPECT_TRUE(change(kPmapUnset, {400111, 1, 0, 0}));
  EXPECT_FALSE(change(kPmapUnset, {400111, 1, 0, 0}));
  EXPECT_EQ(getport(400111, kProtocolTcp), 0u);
  EXPECT_FALSE(change(kPmapSet, {kPortmapProgram, kPortmapVersion, kProtocolTcp, 9}));  // its own
}

}  // namespace
}  // namespace instsim

/*
 * Exercises a Server from outside, over loopback TCP connections opened with LineClient. Each test
 * builds its devices from a YAML text or an example file, adds them on port 0, and uses the port
 * number that comes back. Clients connect once Start has been called; the busy port test needs no
 * Start, because adding a device already takes the port. Replies are compared byte for byte, and
 * silence is checked with a short read timeout.
 */
#include "instsim/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "instsim/testing/line_client.h"

namespace instsim {
namespace {

using std::chrono::milliseconds;
using testing::LineClient;

std::shared_ptr<Device> DeviceFrom(const std::string& text) {
  return std::make_shared<Device>(ParseDeviceFile(text, "test.yaml"));
}

std::shared_ptr<Device> Example(const char* name) {
  return std::make_shared<Device>(LoadDeviceFile(std::string(INSTSIM_EXAMPLES_DIR) + "/" + name));
}

// Eight clients read a 20000-point block ten times each from one shared device. A reply mixed with
// another client's bytes, or cut short, would differ from the expected string.
TEST(Server, ManyClientsAtOnceGetWholeReplies) {
  Server server;
  const uint16_t port = server.AddDevice(0, Example("specan.yaml"));
  server.Start();
  {
    LineClient setup(port);
    setup.Send("SWE:POIN 20000");
    setup.Send("FORM REAL");
    // Commands on one connection are handled in order, so this reply proves that both settings are
    // in force before the other clients start. They belong to the device, not to the connection,
    // and so outlast `setup`.
    ASSERT_EQ(setup.Query("*OPC?"), "1");
  }
  std::vector<double> ramp(20000);
  for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>(i);
  // Point i of the expected trace has the value i, encoded with the default block format.
  const std::string expected = EncodeBlock(ramp, BlockFormat{});

  // Counts the clients that got through all ten rounds. A wrong reply returns early, so the final
  // count falls below 8.
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 8; ++c) {
    clients.emplace_back([&] {
      try {
        LineClient client(port);
        for (int i = 0; i < 10; ++i) {
          if (client.Query("TRAC:RAMP?") != expected) return;
          if (client.Query("*IDN?") != "KSINST,SA300,000003,1.0") return;
        }
        // A failed connect throws std::string, and an exception that leaves a thread's function
        // ends the process. It is caught here and shows up as a missing count.
        ++good;
      } catch (const std::string&) {
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(good.load(), 8);
}

// Each device has its own error queue: the refused FREQ on one port leaves the queue of the other
// empty.
TEST(Server, SeveralDevicesOnSeveralPorts) {
  Server server;
  const uint16_t dmm = server.AddDevice(0, Example("dmm.yaml"));
  const uint16_t siggen = server.AddDevice(0, Example("siggen.yaml"));
  server.Start();
  EXPECT_NE(dmm, siggen);
  LineClient a(dmm), b(siggen);
  EXPECT_EQ(a.Query("*IDN?"), "KSINST,DMM100,000001,1.0");
  EXPECT_EQ(b.Query("*IDN?"), "KSINST,SG200,000002,1.0");
  b.Send("FREQ 25e6");
  EXPECT_EQ(b.Query("SYST:ERR?"), "-222,\"Data out of range\"");
  EXPECT_EQ(a.Query("SYST:ERR?"), "0,\"No error\"");
}

TEST(Server, ReplyDelayAndTerminations) {
  Server server;
  const uint16_t port = server.AddDevice(
      0, DeviceFrom("identity: X\nreply_delay_ms: 100\ntermination: {read: \"\\r\\n\", "
                    "write: \"\\r\\n\"}\n"));
  server.Start();
  LineClient client(port);
  // The clock starts before the send, so the measured time includes the whole 100 ms delay. No
  // upper bound is checked, because a busy machine may take longer.
  const auto start = std::chrono::steady_clock::now();
  client.Send("*IDN?\r");  // LineClient adds "\n"
  // LineClient cuts replies at "\n", so the "\r" of the reply termination stays in the text.
  EXPECT_EQ(client.Read(), "X\r");
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
  client.Send("*IDN?");  // "\n" alone does not end a command here
  // 300 ms is well beyond the 100 ms reply delay, so a reply would have arrived by now if the
  // command had been accepted.
  EXPECT_EQ(client.Read(milliseconds(300)), std::nullopt);
}

// "#15ab" announces a block of 5 bytes and carries 2. Read would not get a whole reply from it, so
// the test compares the raw bytes collected up to the close.
TEST(Server, DialogueThatClosesMidReply) {
  Server server;
  const uint16_t port =
      server.AddDevice(0, DeviceFrom("dialogues:\n  - query: HALF?\n    reply: \"#15ab\"\n"
                                     "    close: true\n"));
  server.Start();
  LineClient client(port);
  client.Send("HALF?");
  std::string received;
  EXPECT_TRUE(client.WaitForClose(&received));
  EXPECT_EQ(received, "#15ab");
}

TEST(Server, OverlongLineClosesTheConnection) {
  Server server;
  const uint16_t port = server.AddDevice(0, DeviceFrom("identity: X\n"));
  server.Start();
  LineClient client(port);
  const std::string chunk(1 << 16, 'A');
  try {
    // 40 chunks of 65536 bytes make 2621440 bytes without a termination.
    for (int i = 0; i < 40; ++i) client.SendBytes(chunk);  // no command ends
  } catch (const std::system_error&) {
    // the server may close while we still write
  }
  EXPECT_TRUE(client.WaitForClose());
}

// One connection reaches several devices: "++addr N" selects the device for the lines that follow,
// and "++addr" alone answers the current address.
TEST(Server, GatewayRoutesByBusAddress) {
  Server server;
  DeviceMap devices;
  devices[20] = Example("dmm.yaml");
  devices[10] = Example("siggen.yaml");
  const uint16_t port = server.AddGateway(0, std::move(devices));
  server.Start();
  LineClient client(port);
  client.Send("++addr 20");
  EXPECT_EQ(client.Query("*IDN?"), "KSINST,DMM100,000001,1.0");
  EXPECT_EQ(client.Query("CONF:VOLT:DC?"), "10");
  client.Send("++addr 10");
  EXPECT_EQ(client.Query("*IDN?"), "KSINST,SG200,000002,1.0");
  EXPECT_EQ(client.Query("++addr"), "10");
  client.Send("++addr 7");
  client.Send("*IDN?");
  EXPECT_EQ(client.Read(milliseconds(300)), std::nullopt);  // nobody at 7
  client.Send("++addr 20");
  // The silence at address 7 leaves the connection usable once a served address is selected again.
  EXPECT_EQ(client.Query("*OPC?"), "1");
}

TEST(Server, BusyPortIsAOneLineError) {
  Server first;
  // `first` is not started, yet its port counts as busy: AddDevice itself binds it.
  const uint16_t port = first.AddDevice(0, DeviceFrom("identity: X\n"));
  Server second;
  try {
    second.AddDevice(port, DeviceFrom("identity: Y\n"));
    FAIL() << "bound a busy port";
  } catch (const std::string& why) {
    // rfind with position 0 tests for a prefix. The text after it comes from the system and
    // differs between platforms.
    EXPECT_EQ(why.rfind("cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << why;
  }
  // The constructor accepts the bad address; the error appears when a device is added.
  Server bad("not-an-address");
  EXPECT_THROW(bad.AddDevice(0, DeviceFrom("identity: X\n")), std::string);
}

TEST(Server, StopEndsWaitAndClosesConnections) {
  Server server;
  const uint16_t port = server.AddDevice(0, DeviceFrom("identity: X\n"));
  server.Start();
  LineClient client(port);
  // A completed query shows that the server has accepted the connection before Stop runs.
  EXPECT_EQ(client.Query("*IDN?"), "X");
  std::thread stopper([&] { server.Stop(); });
  stopper.join();
  // Stop has already finished in the other thread, so Wait has to return for a stopped server too
  // instead of blocking.
  EXPECT_EQ(server.Wait(), 0);
  EXPECT_TRUE(client.WaitForClose());
}

TEST(Server, BlockArgumentsAreFramedByTheirLength) {
  Server server;
  const uint16_t port = server.AddDevice(0, DeviceFrom(R"(
properties:
  - {command: "DATA:ARBitrary", type: block}
)"));
  server.Start();
  LineClient client(port);
  // Every byte value, the termination among them, and a payload larger
  // than one read of the connection.
  std::string payload;
  // 70000 bytes run through all 256 values 273 times, so "\n" occurs hundreds of times inside the
  // payload.
  for (int i = 0; i < 70000; ++i) payload += static_cast<char>(i % 256);
  const std::string block = WrapBlock(payload);
  // Sent in pieces that cut the header and the payload anywhere.
  const std::string message = "DATA:ARB " + block + "\n";
  for (size_t at = 0; at < message.size(); at += 4099) client.SendBytes(message.substr(at, 4099));
  EXPECT_EQ(client.Query("DATA:ARB?"), block);
  // Had a "\n" in the payload ended the command, the rest would have been taken for further
  // commands and left errors in the queue.
  EXPECT_EQ(client.Query("SYST:ERR?"), "0,\"No error\"");
}

TEST(Server, GatewayFramesBlockArgumentsToo) {
  Server server;
  DeviceMap devices;
  devices[5] = DeviceFrom("properties:\n  - {command: \"DATA:ARBitrary\", type: block}\n");
  const uint16_t port = server.AddGateway(0, std::move(devices));
  server.Start();
  LineClient client(port);
  client.Send("++addr 5");
  // Splitting at each "\n" would break this payload into "a", "b", an empty line and "c". The
  // block's length has to carry it through whole.
  const std::string block = WrapBlock("a\nb\n\nc");
  client.Send("DATA:ARB " + block);
  EXPECT_EQ(client.Query("DATA:ARB?"), block);
  EXPECT_EQ(client.Query("SYST:ERR?"), "0,\"No error\"");
}

}  // namespace
}  // namespace instsim

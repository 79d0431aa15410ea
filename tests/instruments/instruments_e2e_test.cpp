// Instrument control end to end: a component's KsInstClient and
// KsMethodInterface → halvod's driver host → instsim serving the example
// device files → back. Each method kind of the example drivers (writes;
// queries of numbers, truth values, enumerated words, texts, comma lists and
// binary blocks), instrument errors, faults of the instrument and of its
// replies, timeouts, resources and their aliases, and the end of a session.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "KsUtilities.h"
#include "halvo/testing/thrown.h"
#include "server/testing/halvod_process.h"
#include "tests/instruments/testing/component_session.h"
#include "tests/instruments/testing/instsim_process.h"

namespace {

using halvo::testing::Thrown;
using instsim_test::InstsimProcess;
using instsim_test::Session;
using Clock = std::chrono::steady_clock;

constexpr const char* kLoopback = "127.0.0.1";

std::string Device(const char* name) { return std::string(INSTRUMENTS_DIR "/") + name; }

std::string Socket(uint16_t port) {
  return "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
}

// instsim with the three example instruments and the faulty one on their own
// ports, a gateway with the multimeter at bus address 20 and the signal
// generator at 10, and one halvod for every test, whose alias table sends
// GPIB0::20::INSTR and GPIB0::10::INSTR through the gateway.
class InstrumentsEndToEnd : public ::testing::Test {
 protected:
  enum Port { kDmm, kSiggen, kSpecan, kFaulty };

  static void SetUpTestSuite() {
    devices_ = new InstsimProcess(
        INSTSIM_PATH,
        {"--port", "0", "--device", Device("dmm.yaml"), "--port", "0", "--device",
         Device("siggen.yaml"), "--port", "0", "--device", Device("specan.yaml"), "--port", "0",
         "--device", TEST_DATA_DIR "/faulty.yaml"},
        4);
    gateway_ = new InstsimProcess(
        INSTSIM_PATH, {"--gateway", "--port", "0", "--device", "20=" + Device("dmm.yaml"),
                       "--device", "10=" + Device("siggen.yaml")});
    const std::string via = "=gateway:127.0.0.1:" + std::to_string(gateway_->port());
    halvod::testing::HalvodOptions options;
    options.program = HALVOD_PATH;
    options.roots = {HALVOD_LIBROOT, TEST_DATA_DIR "/drivers"};
    options.extra_args = {"--alias", "GPIB0::20::INSTR" + via, "--alias", "GPIB0::10::INSTR" + via};
    server_ = new halvod::testing::HalvodProcess(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete gateway_;
    delete devices_;
    server_ = nullptr;
    gateway_ = devices_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(devices_->ports().size(), 4u) << devices_->failure();
    ASSERT_NE(gateway_->port(), 0) << gateway_->failure();
    ASSERT_NE(server_->port(), 0) << server_->failure();
  }
  void TearDown() override {
    // A fault of the server under the sanitizers shows on its stderr.
    const std::string log = server_->Log();
    for (const char* fault : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(log.find(fault), std::string::npos) << log;
    }
  }

  static uint16_t port() { return server_->port(); }
  static std::string Resource(Port p) { return Socket(devices_->ports()[p]); }

  static inline InstsimProcess* devices_ = nullptr;

 private:
  static inline InstsimProcess* gateway_ = nullptr;
  static inline halvod::testing::HalvodProcess* server_ = nullptr;
};

TEST_F(InstrumentsEndToEnd, MultimeterNumbersWordsTextsAndAnInstrumentError) {
  Session dmm("dmm.drv", "Dmm", port());
  dmm.Open(Resource(kDmm));
  EXPECT_EQ(dmm.Read<std::string>("Identify"), "KSINST,DMM100,000001,1.0");
  const double volts = dmm.Read<double>("MeasureDcVolts");
  EXPECT_NEAR(volts, 1.2345, 1.0001e-4);

  dmm.Bind("SetRange", 1) << 100.0;
  dmm.call().Call();
  EXPECT_EQ(dmm.Read<double>("GetRange"), 100.0);
  dmm.Bind("SetRange", 1) << 0.5;
  dmm.call().Call();
  EXPECT_EQ(dmm.Read<double>("GetRange"), 0.5);

  // A word is matched without regard to case and sent as the driver lists it.
  dmm.Bind("SetTrigger", 1) << "bus";
  dmm.call().Call();
  EXPECT_EQ(dmm.Read<std::string>("GetTrigger"), "BUS");
  dmm.Bind("SetTrigger", 1) << "IMM";
  dmm.call().Call();
  EXPECT_EQ(dmm.Read<std::string>("GetTrigger"), "IMM");

  // Out of range: the instrument queues the error, the error query reads it.
  dmm.Bind("SetRange", 1) << 5000.0;
  EXPECT_EQ(Thrown([&] { dmm.call().Call(); }),
            "string:CM Error: Instrument " + Resource(kDmm) +
                ", method SetRange: -222,\"Data out of range\"");
  EXPECT_EQ(dmm.Read<double>("GetRange"), 0.5);  // unchanged, and the session goes on
}

TEST_F(InstrumentsEndToEnd, SignalGeneratorTruthValuesAndWords) {
  Session gen("siggen.drv", "SignalGenerator", port());
  gen.Open(Resource(kSiggen));
  for (bool on : {true, false}) {
    gen.Bind("SetOutput", 1) << on;
    gen.call().Call();
    EXPECT_EQ(gen.Read<bool>("GetOutput"), on);
  }
  gen.Bind("SetFrequency", 1) << 2.5e6;
  gen.call().Call();
  EXPECT_EQ(gen.Read<double>("GetFrequency"), 2.5e6);
  gen.Bind("SetFunction", 1) << "squ";
  gen.call().Call();
  EXPECT_EQ(gen.Read<std::string>("GetFunction"), "SQU");

  // A word the driver does not list is refused before anything is sent.
  gen.Bind("SetFunction", 1) << "TRIANGLE";
  const std::string refused = Thrown([&] { gen.call().Call(); });
  EXPECT_EQ(refused.rfind("string:CM Error: ", 0), 0u) << refused;
  EXPECT_NE(refused.find("TRIANGLE"), std::string::npos) << refused;
  EXPECT_EQ(gen.Read<std::string>("GetFunction"), "SQU");
  gen.Bind("SetFunction", 1) << "SIN";
  gen.call().Call();
}

TEST_F(InstrumentsEndToEnd, SpectrumAnalyserBlocksListsAndTwoNumbers) {
  Session sa("specan.drv", "SpectrumAnalyzer", port());
  sa.Open(Resource(kSpecan));

  // The exact ramp as a binary block of 0, 1 and 100,000 points.
  for (int points : {0, 1, 100000}) {
    SCOPED_TRACE(points);
    sa.Bind("SetPoints", 1) << points;
    sa.call().Call();
    EXPECT_EQ(sa.Read<int>("GetPoints"), points);
    Array ramp;
    sa.Run("ReadRamp") >> ramp;
    ASSERT_EQ(ramp.getSize(), points);
    int wrong = 0;
    for (int k = 0; k < points; ++k) wrong += ramp.getDoubleElement(k) != k ? 1 : 0;
    EXPECT_EQ(wrong, 0);
    ramp.free();

    // The noisy trace, binary and as a comma list: -60 ± 20 ± 0.5.
    for (const char* method : {"ReadTrace", "ReadTraceAscii"}) {
      if (points > 1000 && std::string(method) == "ReadTraceAscii") continue;
      Array trace;
      sa.Run(method) >> trace;
      ASSERT_EQ(trace.getSize(), points) << method;
      int outside = 0;
      for (int k = 0; k < points; ++k) {
        const double v = trace.getDoubleElement(k);
        outside += v < -80.5 || v > -39.5 ? 1 : 0;
      }
      EXPECT_EQ(outside, 0) << method;
      trace.free();
    }
  }
  sa.Bind("SetPoints", 1) << 11;
  sa.call().Call();
  Array list;
  sa.Run("ReadTraceAscii") >> list;
  EXPECT_EQ(list.getSize(), 11);
  list.free();

  // Two numbers from one comma-separated reply.
  sa.Bind("SetCenter", 1) << 2.5e6;
  sa.call().Call();
  double freq = 0, level = 0;
  sa.Run("PeakMarker") >> freq >> level;
  EXPECT_EQ(freq, 2.5e6);
  EXPECT_EQ(level, -40.0);
}

TEST_F(InstrumentsEndToEnd, TwoInstrumentErrorsReachTheComponentAsTwoLines) {
  Session probe("probe.drv", "Probe", port());
  probe.Open(Resource(kFaulty));
  const std::string source = "Instrument " + Resource(kFaulty) + ", method FailTwice: ";
  EXPECT_EQ(Thrown([&] { probe.Run("FailTwice"); }), "string:CM Error: " + source +
                                                         "-222,\"Data out of range\"\n" + source +
                                                         "-113,\"Undefined header\"");
  EXPECT_EQ(probe.Read<std::string>("Identify"), "KSINST,FAULTY,000009,1.0");
}

TEST_F(InstrumentsEndToEnd, FaultyRepliesAreClearErrorsAndTheSessionRecovers) {
  struct Case {
    const char* method;
    const char* says;
  } cases[] = {
      {"Die", "closed the connection"},
      {"BadBlock", "bad binary block header"},
      {"ShortBlock", "the binary block declares 16 bytes; 5 arrived"},
      {"NotNumber", "\"abc\" is not a number"},
  };
  Session probe("probe.drv", "Probe", port());
  probe.Open(Resource(kFaulty));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    const std::string why = Thrown([&] { probe.Run(c.method); });
    EXPECT_EQ(why.rfind("string:CM Error: ", 0), 0u) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
    // The connection is opened again for the next call.
    EXPECT_EQ(probe.Read<std::string>("Identify"), "KSINST,FAULTY,000009,1.0");
  }
}

TEST_F(InstrumentsEndToEnd, StalledInstrumentTimesOutWhileAnotherSessionGoesOn) {
  std::atomic<bool> stalling{false};
  std::string stalled;
  double stalled_s = 0;
  Clock::time_point stall_end;
  std::thread stall([&] {
    Session probe("probe.drv", "Probe", port());
    probe.Open(Resource(kFaulty), 0.5);
    probe.Bind("Stall", 0);
    stalling = true;
    const auto start = Clock::now();
    stalled = Thrown([&] { probe.call().Call(); });
    stall_end = Clock::now();
    stalled_s = std::chrono::duration<double>(stall_end - start).count();
  });

  // Meanwhile another client reads the multimeter, on its own session.
  Session dmm("dmm.drv", "Dmm", port());
  dmm.Open(Resource(kDmm));
  const auto wait_until = Clock::now() + std::chrono::seconds(10);
  while (!stalling && Clock::now() < wait_until) std::this_thread::yield();
  int readings = 0;
  for (; readings < 20; ++readings) {
    EXPECT_NEAR(dmm.Read<double>("MeasureDcVolts"), 1.2345, 1.0001e-4);
  }
  const auto readings_end = Clock::now();
  stall.join();

  EXPECT_EQ(stalled, "string:CM Error: Instrument " + Resource(kFaulty) +
                         " (127.0.0.1:" + std::to_string(devices_->ports()[kFaulty]) +
                         "): timed out after 0.5 s waiting for the reply to \"STALL?\"");
  EXPECT_GE(stalled_s, 0.45);  // not before the timeout ...
  EXPECT_LT(stalled_s, 5.0);   // ... and not much after it
  EXPECT_LT(readings_end, stall_end) << "the other session waited for the stalled one";
}

TEST_F(InstrumentsEndToEnd, ResourcesThatLeadNowhere) {
  struct Case {
    std::string resource;
    std::string says;
  } cases[] = {
      {"GPIB0::7::INSTR", "GPIB0::7::INSTR\" is not known"},
      {"USB0::0x1234::0x5678::SN1::INSTR", "is not known"},
      {Socket(halvod::testing::UnusedPort()), "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    Session dmm("dmm.drv", "Dmm", port());
    const std::string why = Thrown([&] { dmm.Open(c.resource); });
    EXPECT_EQ(why.rfind("string:CM Error: ", 0), 0u) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

TEST_F(InstrumentsEndToEnd, DefaultResourceReachesTheGatewayThroughTheAlias) {
  ASSERT_EQ(KsUtilities::instRsrc(), "GPIB0::20::INSTR");
  Session dmm("dmm.drv", "Dmm", port());
  dmm.Open(KsUtilities::instRsrc());
  EXPECT_EQ(dmm.Read<std::string>("Identify"), "KSINST,DMM100,000001,1.0");
  EXPECT_NEAR(dmm.Read<double>("MeasureDcVolts"), 1.2345, 1.0001e-4);

  // Another address on the same gateway is another instrument.
  Session gen("siggen.drv", "SignalGenerator", port());
  gen.Open("GPIB0::10::INSTR");
  gen.Bind("SetFrequency", 1) << 1234.5;
  gen.call().Call();
  EXPECT_EQ(gen.Read<double>("GetFrequency"), 1234.5);
  EXPECT_NEAR(dmm.Read<double>("MeasureDcVolts"), 1.2345, 1.0001e-4);
}

// A listener in the test stands for the instrument, so the test sees the
// session's connection open and close.
class Listener {
 public:
  Listener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && listen(fd_, 4) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~Listener() {
    if (peer_ >= 0) close(peer_);
    close(fd_);
  }
  uint16_t port() const { return port_; }
  // Accepts one connection (waits at most 5 s).
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return false;
    peer_ = accept(fd_, nullptr, nullptr);
    return peer_ >= 0;
  }
  // True when the peer closes within 5 s (whatever it sent before).
  bool PeerCloses() {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
      pollfd p{peer_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buffer[256];
      if (recv(peer_, buffer, sizeof buffer, 0) <= 0) return true;
    }
    return false;
  }

 private:
  int fd_;
  int peer_ = -1;
  uint16_t port_ = 0;
};

TEST_F(InstrumentsEndToEnd, ReleaseClosesTheSession) {
  Listener instrument;
  ASSERT_NE(instrument.port(), 0);
  Session dmm("dmm.drv", "Dmm", port());
  dmm.Open(Socket(instrument.port()));  // connects at once
  ASSERT_TRUE(instrument.Accept());
  dmm.call().Release();
  EXPECT_TRUE(instrument.PeerCloses());
  EXPECT_TRUE(dmm.call().instance().empty());
}

TEST_F(InstrumentsEndToEnd, CloseEndsTheSessionButKeepsTheInstance) {
  Session dmm("dmm.drv", "Dmm", port());
  dmm.Open(Resource(kDmm));
  dmm.Run("Close");
  const std::string why = Thrown([&] { dmm.Run("Identify"); });
  EXPECT_NE(why.find("the instrument session is not open"), std::string::npos) << why;
  dmm.Bind("Open", 1) << Resource(kDmm).c_str();
  dmm.call().Call();
  EXPECT_EQ(dmm.Read<std::string>("Identify"), "KSINST,DMM100,000001,1.0");
}

TEST_F(InstrumentsEndToEnd, BrokenDriverIsRefusedAtImportWithFileAndLine) {
  const std::string why =
      Thrown([&] { KsInstClient broken("broken.drv", "Broken", kLoopback, port()); });
  EXPECT_EQ(why.rfind("string:CM Error: ", 0), 0u) << why;
  // Every problem, one line each, the file named relative to its library root.
  EXPECT_EQ(why.find(" /"), std::string::npos) << "an absolute path of the server: " << why;
  EXPECT_NE(
      why.find("CM Error: broken.drv:8: unknown type name \"Float\" of result v of method Get"),
      std::string::npos)
      << why;
  EXPECT_NE(why.find("\n"), std::string::npos) << why;
  EXPECT_NE(why.find("\nbroken.drv:10: method Set: the write command \"FREQ {frq}\": placeholder "
                     "{frq} names no argument of the method"),
            std::string::npos)
      << why;
  // Nothing of it was kept: the good drivers still import.
  Session dmm("dmm.drv", "Dmm", port());
  dmm.Open(Resource(kDmm));
}

}  // namespace

// Every resource class end to end: a component → halvod → instsim serving
// the multimeter over a raw socket, VXI-11 (inst0 and gpib0,20 behind a
// gateway), a "++addr" gateway and a serial pseudo-terminal, reached by the
// spellings VISA users write. Then, over VXI-11: a read past its deadline and
// the next query, the status byte and a service request, instrument
// operations, and a hold that a second client waits on until the holder's
// connection dies.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/testing/thrown.h"
#include "server/testing/halvod_process.h"
#include "tests/instruments/testing/component_session.h"
#include "tests/instruments/testing/instsim_process.h"
#include "vxi11/messages.h"
#include "vxi11/record.h"
#include "vxi11/rpc.h"

namespace {

using halvo::testing::Thrown;
using instsim_test::InstsimProcess;
using instsim_test::Session;
using Clock = std::chrono::steady_clock;

std::string Device(const char* name) { return std::string(INSTRUMENTS_DIR "/") + name; }

// The "KEY": "VALUE" pairs of instsim's endpoints file, waited for (10 s).
std::map<std::string, std::string> Endpoints(const std::string& path) {
  std::map<std::string, std::string> out;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    if (s.find('}') != std::string::npos) {
      const std::regex pair("\"([^\"]+)\": \"([^\"]*)\"");
      for (std::sregex_iterator it(s.begin(), s.end(), pair), end; it != end; ++it) {
        out[(*it)[1]] = (*it)[2];
      }
      return out;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return out;
}

// A program outside halvod on its own VXI-11 link: writes a bad command
// `count` times (or until `stop`), each call answered before the next.
// Blocking loopback socket with a receive timeout, so it cannot hang.
void OtherProgram(int core_port, const std::string& device, int count,
                  const std::atomic<bool>& stop) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(core_port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return;
  }
  vxi11::RecordAssembler in;
  uint32_t xid = 0;
  auto call = [&](uint32_t procedure, const auto& args) {
    vxi11::CallHeader h;
    h.xid = ++xid;
    h.program = vxi11::kCoreProgram;
    h.version = vxi11::kVxi11Version;
    h.procedure = procedure;
    const std::string out = vxi11::FrameRecord(vxi11::EncodeCall(h, args));
    if (send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
      return std::string();
    }
    std::string record;
    char buf[4096];
    while (!in.Next(&record)) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return std::string();
      in.Feed(std::string_view(buf, static_cast<size_t>(n)));
    }
    return record;
  };
  vxi11::CreateLinkParms link;
  link.device = device;
  std::string reply = call(vxi11::kCreateLink, link);
  vxi11::XdrReader r(reply);
  vxi11::ReplyHeader h;
  vxi11::CreateLinkResp made;
  if (h.Decode(r) && vxi11::DecodeBody(r, &made) && made.error == 0) {
    for (int k = 0; k < count && !stop; ++k) {
      vxi11::DeviceWriteParms w;
      w.lid = made.lid;
      w.io_timeout = 1000;
      w.lock_timeout = 1000;
      w.flags = vxi11::kFlagEnd | vxi11::kFlagWaitLock;
      w.data = "NO:SUCH:COMMAND\n";
      if (call(vxi11::kDeviceWrite, w).empty()) break;
    }
  }
  close(fd);
}

// instsim A: the multimeter (inst0), the faulty instrument (inst1) and the
// spectrum analyser (inst2) on
// sockets, VXI-11 and pseudo-terminals; instsim B: a gateway with the
// multimeter at 20, over "++addr" and VXI-11 (gpib0,20). Neither asks the
// machine's portmapper: halvod's aliases name the core ports.
class TransportsEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(std::string("/tmp/transports-e2e-") + std::to_string(getpid()));
    mkdir(dir_->c_str(), 0700);
    a_ = new InstsimProcess(
        INSTSIM_PATH,
        {"--port", "0", "--device", Device("dmm.yaml"), "--port", "0", "--device",
         TEST_DATA_DIR "/faulty.yaml", "--port", "0", "--device", Device("specan.yaml"), "--vxi11",
         "--portmapper", "none", "--serial", "--endpoints", *dir_ + "/a.json"},
        4);
    b_ = new InstsimProcess(INSTSIM_PATH,
                            {"--gateway", "--port", "0", "--device", "20=" + Device("dmm.yaml"),
                             "--vxi11", "--portmapper", "none", "--endpoints", *dir_ + "/b.json"},
                            2);
    ea_ = new std::map<std::string, std::string>(Endpoints(*dir_ + "/a.json"));
    eb_ = new std::map<std::string, std::string>(Endpoints(*dir_ + "/b.json"));
    const std::string core_a = (*ea_)["vxi11/core"];
    const std::string core_b = (*eb_)["vxi11/core"];
    const std::string pts = Serial();
    halvod::testing::HalvodOptions options;
    options.program = HALVOD_PATH;
    options.roots = {HALVOD_LIBROOT, TEST_DATA_DIR "/drivers"};
    options.extra_args = {"--alias",
                          "GPIB0::20::INSTR=vxi11:" + core_b + "/gpib0,20",  //
                          "--alias",
                          "GPIB1=vxi11:" + core_b + "/gpib0",  // a board
                          "--alias",
                          "GPIB2=gateway:127.0.0.1:" + std::to_string(b_->port()),  //
                          "--alias",
                          "TCPIP0::dmm.lab::INSTR=vxi11:" + core_a,  // inst0
                          "--alias",
                          "TCPIP0::faulty.lab::INSTR=vxi11:" + core_a + "/inst1",  //
                          "--alias",
                          "TCPIP0::sa.lab::INSTR=vxi11:" + core_a + "/inst2",
                          "--alias",
                          "ASRL7::INSTR=serial:" + pts + ",baud=115200",
                          "--instrument-timeout",
                          "1000"};
    server_ = new halvod::testing::HalvodProcess(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete b_;
    delete a_;
    delete ea_;
    delete eb_;
    std::remove((*dir_ + "/a.json").c_str());
    std::remove((*dir_ + "/b.json").c_str());
    rmdir(dir_->c_str());
    delete dir_;
  }
  void SetUp() override {
    ASSERT_NE(a_->port(), 0) << a_->failure();
    ASSERT_NE(b_->port(), 0) << b_->failure();
    ASSERT_FALSE((*ea_)["vxi11/core"].empty()) << "no endpoints from instsim";
    ASSERT_NE(server_->port(), 0) << server_->failure();
  }

  static uint16_t port() { return server_->port(); }
  // The multimeter's pseudo-terminal, "/dev/pts/N".
  static std::string Serial() {
    const std::string r = (*ea_)["dmm/serial"];  // ASRL/dev/pts/N::INSTR
    return r.size() > 11 ? r.substr(4, r.size() - 11) : "";
  }
  static std::string SocketOfA() { return (*ea_)["dmm/socket"]; }

  static inline std::string* dir_ = nullptr;
  static inline InstsimProcess* a_ = nullptr;
  static inline InstsimProcess* b_ = nullptr;
  static inline std::map<std::string, std::string>* ea_ = nullptr;
  static inline std::map<std::string, std::string>* eb_ = nullptr;
  static inline halvod::testing::HalvodProcess* server_ = nullptr;
};

TEST_F(TransportsEndToEnd, EveryResourceClassReachesTheMultimeter) {
  const std::vector<std::string> resources = {
      SocketOfA(),                      // raw socket
      "GPIB0::20::INSTR",               // VXI-11 gateway, exact alias
      "gpib::20",                       // the same, as users also write it
      "GPIB1::20::INSTR",               // VXI-11 gateway, board alias
      "GPIB2::20::INSTR",               // "++addr" gateway, board alias
      "TCPIP::dmm.lab::INSTR",          // VXI-11 inst0
      "tcpip0::DMM.LAB::inst0::instr",  // the same
      "ASRL7::INSTR",                   // serial, by alias with its baud rate
      "ASRL" + Serial() + "::INSTR",    // serial, by its path
  };
  for (const std::string& r : resources) {
    SCOPED_TRACE(r);
    Session dmm("dmm.drv", "Dmm", port());
    const std::string opened = Thrown([&] { dmm.Open(r); });
    ASSERT_EQ(opened, "nothing") << opened;
    EXPECT_EQ(dmm.Read<std::string>("Identify"), "KSINST,DMM100,000001,1.0");
    EXPECT_NEAR(dmm.Read<double>("MeasureDcVolts"), 1.2345, 1.0001e-4);
    dmm.Bind("SetRange", 1) << 5000.0;
    EXPECT_EQ(Thrown([&] { dmm.call().Call(); }),
              "string:CM Error: Instrument " + r + ", method SetRange: -222,\"Data out of range\"");
    dmm.Bind("SetRange", 1) << 10.0;
    dmm.call().Call();
    EXPECT_EQ(dmm.Read<double>("GetRange"), 10.0);
  }
}

// A 1 MiB binary block over VXI-11 (many of its bytes equal to the
// termination): the whole exact ramp, then a text reply on the same link.
TEST_F(TransportsEndToEnd, LongBlockOverVxi11) {
  Session sa("specan.drv", "SpectrumAnalyzer", port());
  sa.Open("TCPIP::sa.lab::INSTR");
  const int points = 131072;  // 1 MiB of float64
  sa.Bind("SetPoints", 1) << points;
  sa.call().Call();
  Array ramp;
  sa.Run("ReadRamp") >> ramp;
  ASSERT_EQ(ramp.getSize(), points);
  int wrong = 0;
  for (int k = 0; k < points; ++k) wrong += ramp.getDoubleElement(k) != k ? 1 : 0;
  EXPECT_EQ(wrong, 0);
  ramp.free();
  EXPECT_EQ(sa.Read<int>("GetPoints"), points);
}

TEST_F(TransportsEndToEnd, ReadPastItsDeadlineAndTheNextQuery) {
  Session probe("probe.drv", "Probe", port());
  probe.Open("TCPIP::faulty.lab::INSTR", 0.3);
  const std::string why = Thrown([&] { probe.Run("Stall"); });
  EXPECT_EQ(why.rfind("string:CM Error: Instrument TCPIP::faulty.lab::INSTR (VXI-11 ", 0), 0u)
      << why;
  EXPECT_NE(why.find(": timed out after 0.3 s waiting for the reply to \"STALL?\""),
            std::string::npos)
      << why;
  EXPECT_EQ(probe.Read<std::string>("Identify"), "KSINST,FAULTY,000009,1.0");
}

TEST_F(TransportsEndToEnd, StatusByteServiceRequestAndOperations) {
  Session m("status.drv", "Meter", port());
  m.Open("GPIB0::20::INSTR");
  m.Run("RequestOnComplete");
  EXPECT_EQ(m.Read<int>("StatusByte") & 0x40, 0);
  m.Run("Complete");  // *OPC: operation complete → ESB → a service request
  EXPECT_EQ(Thrown([&] { m.Run("WaitSrq"); }), "nothing");
  EXPECT_NE(m.Read<int>("StatusByte") & 0x60, 0);
  for (const char* op : {"Clear", "Trigger", "Remote", "Local"}) {
    EXPECT_EQ(Thrown([&] { m.Run(op); }), "nothing") << op;
  }
  EXPECT_EQ(m.Read<std::string>("Identify"), "KSINST,DMM100,000001,1.0");

  // Over a socket the same methods poll *STB?.
  Session s("status.drv", "Meter", port());
  s.Open(SocketOfA());
  s.Run("RequestOnComplete");
  s.Run("Complete");
  EXPECT_EQ(Thrown([&] { s.Run("WaitSrq"); }), "nothing");
}

// Another program writing bad commands to the multimeter over its own VXI-11
// link while halvod's checked calls run: halvod never reports its errors.
TEST_F(TransportsEndToEnd, AnotherProgramsErrorsNeverReachHalvodsCalls) {
  Session dmm("dmm.drv", "Dmm", port());
  dmm.Open("GPIB0::20::INSTR");
  const std::string core = (*eb_)["vxi11/core"];
  const int port_of_core = std::stoi(core.substr(core.rfind(':') + 1));
  std::atomic<bool> stop{false};
  std::thread other([&] { OtherProgram(port_of_core, "gpib0,20", 2000, stop); });
  int failures = 0;
  std::string first;
  for (int k = 0; k < 200; ++k) {
    dmm.Bind("SetRange", 1) << 10.0;
    const std::string why = Thrown([&] { dmm.call().Call(); });
    if (why != "nothing") {
      ++failures;
      if (first.empty()) first = why;
    }
  }
  stop = true;
  other.join();
  EXPECT_EQ(failures, 0) << first;
}

// A hold taken by one client is waited on by another, however it spells
// the resource, and ends when the holder's connection dies.
TEST_F(TransportsEndToEnd, HoldWaitedOnUntilTheHoldersConnectionDies) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    {
      Session h("status.drv", "Meter", port());
      h.Open("GPIB0::20::INSTR");
      h.Run("Lock");
      const char ok = 'y';
      if (write(ready[1], &ok, 1) != 1) _exit(2);
      for (int k = 0; k < 3000; ++k) usleep(10000);  // killed long before
    }
    _exit(0);
  }
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1) << "the holder did not lock";
  close(ready[0]);

  Session w("status.drv", "Meter", port());
  w.Open("gpib0::20::instr");
  const std::string why = Thrown([&] { w.Run("Identify"); });
  EXPECT_EQ(why.rfind("string:CM Error: Instrument gpib0::20::instr (VXI-11 ", 0), 0u) << why;
  EXPECT_NE(why.find(" is locked by another session, which has held it for "), std::string::npos)
      << why;
  EXPECT_NE(why.find(" (waited 0.3 s)"), std::string::npos) << why;

  kill(holder, SIGKILL);
  int status = 0;
  waitpid(holder, &status, 0);
  // halvod notices the closed connection and releases the instance.
  std::string id;
  for (int k = 0; k < 100 && id.empty(); ++k) {
    try {
      id = w.Read<std::string>("Identify");
    } catch (...) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(id, "KSINST,DMM100,000001,1.0");
}

}  // namespace

// Sessions over a serial port, against a pseudo-terminal: the line settings
// reach the port, queries are answered, a silent device times out.
#include "server/driver/serial_transport.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "server/driver/instrument_session.h"

namespace halvod {
namespace driver {
namespace {

using std::chrono::milliseconds;

// A pseudo-terminal whose master side answers "*IDN?" lines with "SER,1"
// and ignores everything else.
class FakeSerialDevice {
 public:
  FakeSerialDevice() {
    int slave = -1;
    char name[256] = {};
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
    path_ = name;
    // The slave stays open here too, so the master never sees a hang-up
    // between the session's opens.
    slave_ = slave;
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeSerialDevice() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  const std::string& path() const { return path_; }
  termios Attributes() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }

 private:
  void Serve() {
    std::string line;
    while (!stop_) {
      fd_set in;
      FD_ZERO(&in);
      FD_SET(master_, &in);
      timeval tick{0, 20000};
      if (::select(master_ + 1, &in, nullptr, nullptr, &tick) <= 0) continue;
      char c = 0;
      if (::read(master_, &c, 1) != 1) continue;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line == "*IDN?") {
        const char reply[] = "SER,1\n";
        if (::write(master_, reply, sizeof reply - 1) < 0) return;
      }
      line.clear();
    }
  }

  int master_ = -1;
  int slave_ = -1;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SerialTransportTest, SettingsReachThePortAndQueriesAreAnswered) {
  FakeSerialDevice dev;
  ASSERT_FALSE(dev.path().empty()) << "no pseudo-terminal";
  SessionOptions o;
  o.resource = "ASRL" + dev.path() + "::INSTR";
  o.endpoint.kind = TransportKind::kSerial;
  o.endpoint.path = dev.path();
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"baud", "19200"}, {"parity", "none"}, {"flow_control", "xon_xoff"}}) {
    SetSerialSetting(&o.endpoint.serial, k, v);
  }
  o.timeout = milliseconds(300);
  std::unique_ptr<InstrumentSession> opened;
  try {
    opened = std::make_unique<InstrumentSession>(o);
  } catch (const std::string& why) {
    FAIL() << why;
  }
  InstrumentSession& s = *opened;
  // A pseudo-terminal keeps the rate, the input flags and raw mode; it
  // refuses or drops character sizes, parity and stop bits, which only a
  // real port shows.
  const termios t = dev.Attributes();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B19200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_TRUE(t.c_iflag & IXON) << "software flow control";
  EXPECT_FALSE(t.c_lflag & ICANON) << "raw mode: no line editing on the way in";
  EXPECT_FALSE(t.c_lflag & ECHO);

  std::string reply;
  s.Exchange([&] {
    s.Queue("*IDN?");
    reply = s.ReadLine("*IDN?");
  });
  EXPECT_EQ(reply, "SER,1");
  try {
    s.Exchange([&] {
      s.Queue("MEAS?");
      s.ReadLine("MEAS?");
    });
    ADD_FAILURE();
  } catch (const std::string& why) {
    EXPECT_EQ(why,
              "Instrument " + o.resource + " (" + dev.path() +
                  " 19200 8N1 xon_xoff): timed out after 0.3 s waiting for the reply to \"MEAS?\"");
  }
  s.Exchange([&] {
    s.Queue("*IDN?");
    reply = s.ReadLine("*IDN?");
  });
  EXPECT_EQ(reply, "SER,1") << "the port works on after a timeout";
}

TEST(SerialTransportTest, RefusalsNameThePort) {
  SessionOptions o;
  o.resource = "ASRL/dev/no-such-port::INSTR";
  o.endpoint.kind = TransportKind::kSerial;
  o.endpoint.path = "/dev/no-such-port";
  try {
    InstrumentSession s(o);
    ADD_FAILURE();
  } catch (const std::string& why) {
    EXPECT_EQ(why,
              "Instrument ASRL/dev/no-such-port::INSTR (/dev/no-such-port 9600 8N1): cannot open "
              "the serial port: No such file or directory");
  }
}

}  // namespace
}  // namespace driver
}  // namespace halvod

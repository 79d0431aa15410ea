// Driver files that say what values mean, end to end: a component's
// KsInstClient → halvod → instsim. The three-output supply of the examples
// (channels, ranges, clamping, maps, units, several results, scaled raw
// counts, rounded lists, operation complete) and the faulty test instrument
// (a read without a query, a block argument, text that would inject
// commands, a timed-out query's error left in the queue).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/testing/thrown.h"
#include "server/testing/halvod_process.h"
#include "tests/instruments/testing/component_session.h"
#include "tests/instruments/testing/instsim_process.h"

namespace {

using halvo::testing::Thrown;
using instsim_test::InstsimProcess;
using instsim_test::Session;

std::string Socket(uint16_t port) {
  return "TCPIP0::127.0.0.1::" + std::to_string(port) + "::SOCKET";
}

class DriverFilesEndToEnd : public ::testing::Test {
 protected:
  enum Port { kSupply, kFaulty };

  static void SetUpTestSuite() {
    devices_ = new InstsimProcess(INSTSIM_PATH,
                                  {"--port", "0", "--device", INSTRUMENTS_DIR "/supply.yaml",
                                   "--port", "0", "--device", TEST_DATA_DIR "/faulty.yaml"},
                                  2);
    halvod::testing::HalvodOptions options;
    options.program = HALVOD_PATH;
    options.roots = {HALVOD_LIBROOT, TEST_DATA_DIR "/drivers"};
    server_ = new halvod::testing::HalvodProcess(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete devices_;
    server_ = nullptr;
    devices_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(devices_->ports().size(), 2u) << devices_->failure();
    ASSERT_NE(server_->port(), 0) << server_->failure();
  }

  static uint16_t port() { return server_->port(); }
  static std::string Resource(Port p) { return Socket(devices_->ports()[p]); }

 private:
  static inline InstsimProcess* devices_ = nullptr;
  static inline halvod::testing::HalvodProcess* server_ = nullptr;
};

TEST_F(DriverFilesEndToEnd, OneDriverServesEveryOutputOfASupply) {
  Session ps("supply.drv", "Supply", port());
  ps.Open(Resource(kSupply));
  for (int ch : {1, 2, 3}) {
    ps.Bind("SetVoltage", 2) << ch << 1.5 * ch;
    ps.call().Call();
    double volts = 0;
    ps.Bind("GetVoltage", 1) << ch;
    ps.call().Call();
    ps.call() >> volts;
    EXPECT_EQ(volts, 1.5 * ch);
    // The output the instrument addressed is the one asked for.
    double v = 0, a = 0;
    int selected = 0;
    ps.Bind("Measure", 1) << ch;
    ps.call().Call();
    ps.call() >> v >> a >> selected;
    EXPECT_EQ(selected, ch);
    EXPECT_EQ(v, 1.5 * ch);
  }
}

// Each refused value names the method, the argument, the value and what it
// should have been; nothing reaches the instrument, whose error queue stays
// empty (the session checks errors after every command).
TEST_F(DriverFilesEndToEnd, RangesChannelsAndMapsRefuseBeforeSending) {
  Session ps("supply.drv", "Supply", port());
  ps.Open(Resource(kSupply));
  const struct {
    const char* method;
    int ch;
    double value;
    const char* why;
  } cases[] = {
      {"SetVoltage", 4, 1,
       "Method SetVoltage of type Supply: argument ch: 4 is not one of 1, 2, 3"},
      {"SetVoltage", 0, 1,
       "Method SetVoltage of type Supply: argument ch: 0 is not one of 1, 2, 3"},
      {"SetVoltage", 1, 30.5,
       "Method SetVoltage of type Supply: argument volts: 30.5 V is outside the range 0 .. 30 V"},
      {"SetVoltage", 1, -1,
       "Method SetVoltage of type Supply: argument volts: -1 V is outside the range 0 .. 30 V"},
      {"SetMode", 1, 2,
       "Method SetMode of type Supply: argument mode: 2 is not one of the mapped values CV (0), CC "
       "(1)"},
  };
  for (const auto& c : cases) {
    ps.Bind(c.method, 2) << c.ch;
    if (std::string(c.method) == "SetMode") {
      ps.call() << static_cast<int>(c.value);
    } else {
      ps.call() << c.value;
    }
    EXPECT_EQ(Thrown([&] { ps.call().Call(); }), std::string("string:CM Error: ") + c.why);
  }
  // Clamped to the limit instead of refused; then mapped both ways.
  ps.Bind("SetCurrentLimit", 2) << 2 << 7.0;
  ps.call().Call();
  double v = 0, a = 0;
  int selected = 0;
  ps.Bind("Measure", 1) << 2;
  ps.call().Call();
  ps.call() >> v >> a >> selected;
  EXPECT_EQ(a, 3.0);
  for (int mode : {1, 0}) {
    ps.Bind("SetMode", 2) << 3 << mode;
    ps.call().Call();
    int got = -1;
    ps.Bind("GetMode", 1) << 3;
    ps.call().Call();
    ps.call() >> got;
    EXPECT_EQ(got, mode);
  }
}

TEST_F(DriverFilesEndToEnd, ScaledCountsRoundedListsAndOperationComplete) {
  Session ps("supply.drv", "Supply", port());
  ps.Open(Resource(kSupply));
  double celsius = -1;
  ps.Bind("Temperature", 1) << 1;
  ps.call().Call();
  ps.call() >> celsius;
  EXPECT_NEAR(celsius, 0.0, 1e-9);  // 2731 counts of 0.1 K above -273.1
  Array counts;
  ps.Run("LoadCounts") >> counts;
  ASSERT_EQ(counts.getSize(), 3);
  EXPECT_EQ(counts.getIntElement(0), 1);  // "0.5,1.5,2.5" rounded half away from zero
  EXPECT_EQ(counts.getIntElement(1), 2);
  EXPECT_EQ(counts.getIntElement(2), 3);
  counts.free();
  ps.Bind("Settle", 1) << 2;
  ps.call().Call();
}

TEST_F(DriverFilesEndToEnd, ReadsWithoutAQueryAndBlockArguments) {
  Session probe("probe.drv", "Probe", port());
  probe.Open(Resource(kFaulty), 0.5);
  probe.Run("Start");
  double v = 0;
  probe.Run("Fetch") >> v;
  EXPECT_EQ(v, 5.5);
  int values[] = {65, 66, 67, 68};
  Array data;
  data.setArray(values, 4);  // not freed: the buffer is the test's
  probe.Bind("Load", 1) << data;
  probe.call().Call();  // checked: the instrument took the block as its command
  EXPECT_EQ(probe.Read<std::string>("Identify"), "KSINST,FAULTY,000009,1.0");
}

// Free text reaches the instrument only when it cannot add a command: the
// refusal names the method and the argument; quoted, the text goes as it is.
TEST_F(DriverFilesEndToEnd, TextArgumentsCannotInjectCommands) {
  Session probe("probe.drv", "Probe", port());
  probe.Open(Resource(kFaulty), 0.5);
  const struct {
    const char* text;
    const char* why;
  } cases[] = {
      {"hello;*RST", "argument text: holds \";\""},
      {"a\"b", "argument text: holds \"\"\""},
      {"a'b", "argument text: holds \"'\""},
      {"x\n*RST", "argument text: holds a control character"},
  };
  for (const auto& c : cases) {
    probe.Bind("Show", 1) << c.text;
    const std::string why = Thrown([&] { probe.call().Call(); });
    EXPECT_EQ(why.rfind("string:CM Error: Method Show of type Probe: ", 0), 0u) << why;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
  probe.Bind("Show", 1) << "hello";
  probe.call().Call();
  probe.Bind("ShowQuoted", 1) << "it's";
  probe.call().Call();
}

// A query that times out leaves "-113" in the instrument's queue; the next
// good call is not blamed for it, in the same session or a new one.
TEST_F(DriverFilesEndToEnd, NoStaleErrorAfterATimedOutQuery) {
  for (bool new_session : {false, true}) {
    Session probe("probe.drv", "Probe", port());
    probe.Open(Resource(kFaulty), 0.3);
    const std::string why = Thrown([&] { probe.Run("Unknown"); });
    EXPECT_NE(why.find("timed out after 0.3 s waiting for the reply to \"NOSUCH?\""),
              std::string::npos)
        << why;
    if (new_session) {
      Session next("probe.drv", "Probe", port());
      next.Open(Resource(kFaulty), 0.3);
      EXPECT_EQ(next.Read<std::string>("Identify"), "KSINST,FAULTY,000009,1.0");
    } else {
      EXPECT_EQ(probe.Read<std::string>("Identify"), "KSINST,FAULTY,000009,1.0");
    }
  }
}

}  // namespace

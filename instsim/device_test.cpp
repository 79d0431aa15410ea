/*
 * Passes command lines straight to Device::Handle, with no connection involved, and checks the
 * Response: its bytes, whether there is a reply at all, its delay and its close flag. Each fixture
 * test gets a new Device built from the same YAML, so settings and queued errors do not leak
 * between tests. Within a test the lines share one device, and later expectations depend on
 * earlier commands. Errors are not part of the Response; they are seen by querying the error
 * queue.
 */
#include "instsim/device.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace instsim {
namespace {

// The tests state their results from these numbers, such as the queue size of 4, the 5 ms delay
// and the 5 sweep points, so a change here needs a change there. The fixed seed keeps the noise
// from being seeded at random on each run.
constexpr char kFile[] = R"(
identity: "KSINST,TEST,1,1.0"
reply_delay_ms: 5
error_queue: {size: 4}
seed: 1
properties:
  - {command: "[SOURce:]FREQuency", type: double, default: 1000, min: 1, max: 20.0e6}
  - {command: "SENSe:NPLCycles", type: double, values: [0.02, 0.2, 1, 10, 100], default: 1}
  - {command: "SWEep:POINts", type: int, default: 5, min: 0, max: 1000000}
  - {command: "OUTPut[:STATe]", type: bool}
  - {command: "TRIGger:SOURce", type: enum, values: [IMMediate, BUS, EXTernal]}
  - {command: "FORMat", type: enum, values: [ASCii, REAL], default: ASC}
  - {command: "DISPlay:TEXT", type: string, default: "hello"}
  - {command: "STATus:TEMPerature", type: double, default: 21.5, access: read, format: "%.2f"}
  - {command: "CALibrate:SECRet", type: int, access: write}
traces:
  - query: "TRACe:RAMP?"
    kind: ramp
    points: "SWE:POIN"
    start: 1
    step: 0.5
    block: {element: float64, order: little}
    binary_when: {property: FORM, value: REAL}
  - query: ["MEASure?", "READ?"]
    kind: values
    values: [1.2345, "FREQ"]
    noise: 1.0e-4
  - query: "TRACe:SINE?"
    kind: sine
    points: 8
    amplitude: 2
    periods: 1
    offset: 10
    format: "%.3f"
  - query: "TRACe:BIG?"
    kind: ramp
    points: 3
    block: {element: int16, order: big}
dialogues:
  - query: "*IDN?"
    reply: "OVERRIDDEN,IDN"
  - query: "SYSTem:VERSion?"
    replies: ["1", "2", "3"]
  - command: "FAIL"
    errors: ['-200,"Execution error"', '-221,"Settings conflict"']
  - query: "CAL:DATA? 7"
    reply: "seven"
    delay_ms: 50
  - query: "HALF?"
    reply: "#15ab"
    close: true
)";

class DeviceTest : public ::testing::Test {
 protected:
  DeviceTest() : device_(ParseDeviceFile(kFile, "test.yaml")) {}

  // The marker keeps a missing reply apart from an empty one, which is what a text trace of zero
  // points answers.
  std::string Query(const std::string& line) {
    Response r = device_.Handle(line);
    return r.has_reply ? r.bytes : "<no reply>";
  }
  // ASSERT needs a void function and returns only from this helper, so the calling test goes on
  // after a failure.
  void Send(const std::string& line) {
    Response r = device_.Handle(line);
    ASSERT_FALSE(r.has_reply) << line << " answered " << r.bytes;
  }
  // Reading takes the oldest error out of the queue, so a second call gives the next one.
  std::string Error() { return Query("SYST:ERR?"); }

  Device device_;
};

TEST_F(DeviceTest, PropertyLimitsAndValidValues) {
  struct Case {
    const char* set;
    const char* query;
    const char* expect;  // the reply after the set
    bool error;          // the set raised -222
  };
  // The rows run in order on one device, because a refused value must leave the old one: 20.1e6 is
  // above the maximum of 20.0e6, so FREQ? still gives the 20000000 set one row earlier. MAX on a
  // property with a value list takes the largest, here 100.
  const Case cases[] = {
      {"FREQ 2000", "FREQ?", "2000", false},
      {"SOUR:FREQ 20e6", "frequency?", "20000000", false},
      {"FREQ 20.1e6", "FREQ?", "20000000", true},
      {"FREQ 0.5", "FREQ?", "20000000", true},
      {"FREQ abc", "FREQ?", "20000000", true},
      {"FREQ MIN", "FREQ?", "1", false},
      {"FREQ MAX", "FREQ?", "20000000", false},
      {"FREQ DEF", "FREQ?", "1000", false},
      {"SENS:NPLC 10", "SENS:NPLC?", "10", false},
      {"SENS:NPLC 0.2", "SENS:NPLC?", "0.2", false},
      {"SENS:NPLC 5", "SENS:NPLC?", "0.2", true},
      {"SENS:NPLC MAX", "SENS:NPLC?", "100", false},
      {"SWE:POIN 1001", "SWE:POIN?", "1001", false},
      {"SWE:POIN 10.5", "SWE:POIN?", "1001", true},
      {"SWE:POIN -1", "SWE:POIN?", "1001", true},
      {"SWE:POIN 1e3", "SWE:POIN?", "1000", false},
      {"OUTP ON", "OUTP?", "1", false},
      {"OUTP:STAT off", "OUTP?", "0", false},
      {"OUTP 1", "OUTP?", "1", false},
      {"OUTP 2", "OUTP?", "1", true},
      {"TRIG:SOUR BUS", "TRIG:SOUR?", "BUS", false},
      {"TRIG:SOUR external", "TRIG:SOUR?", "EXT", false},
      {"TRIG:SOUR imm", "TRIG:SOUR?", "IMM", false},
      {"TRIG:SOUR NOW", "TRIG:SOUR?", "IMM", true},
      {"DISP:TEXT \"two words\"", "DISP:TEXT?", "\"two words\"", false},
  };
  for (const Case& c : cases) {
    Send(c.set);
    EXPECT_EQ(Query(c.query), c.expect) << c.set;
    // This also empties the queue, so an error from one row cannot be mistaken for the next row's.
    EXPECT_EQ(Error(), c.error ? "-222,\"Data out of range\"" : "0,\"No error\"") << c.set;
  }
}

TEST_F(DeviceTest, AccessFormatsAndMissingParameters) {
  EXPECT_EQ(Query("STAT:TEMP?"), "21.50");
  Send("STAT:TEMP 30");  // read only
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");
  Send("CAL:SECR 5");
  EXPECT_EQ(Query("CAL:SECR?"), "<no reply>");  // write only
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");
  Send("FREQ");
  EXPECT_EQ(Error(), "-109,\"Missing parameter\"");
}

TEST_F(DeviceTest, ErrorQueueKeepsOrderAndClsEmptiesIt) {
  Send("BOGUS");
  Send("FREQ 1e12");
  Send("NOPE?");  // an unknown query gets no reply, only an error
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");
  EXPECT_EQ(Error(), "-222,\"Data out of range\"");
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");
  EXPECT_EQ(Error(), "0,\"No error\"");
  EXPECT_EQ(Query("SYST:ERR:NEXT?"), "0,\"No error\"");

  Send("BOGUS");
  Send("FAIL");  // two errors from one command
  EXPECT_EQ(Query("SYST:ERR:COUN?"), "3");
  // The 4 is the status bit for a non-empty queue, not a count: three errors are waiting.
  EXPECT_EQ(Query("*STB?"), "4");
  Send("*CLS");
  EXPECT_EQ(Query("SYST:ERR:COUN?"), "0");
  EXPECT_EQ(Query("*STB?"), "0");
  EXPECT_EQ(Error(), "0,\"No error\"");
}

// Six errors meet a queue of four: the first three stay, the last place ends up as -350, and the
// rest are lost.
TEST_F(DeviceTest, FullQueueEndsInOverflow) {
  for (int i = 0; i < 6; ++i) Send("BOGUS" + std::to_string(i));
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");
  EXPECT_EQ(Error(), "-350,\"Queue overflow\"");
  EXPECT_EQ(Error(), "0,\"No error\"");
}

TEST_F(DeviceTest, CommonCommands) {
  EXPECT_EQ(Query("*IDN?"), "OVERRIDDEN,IDN");  // a dialogue comes first
  EXPECT_EQ(Query("*OPC?"), "1");
  Send("*OPC");
  Send("*WAI");
  Send("FREQ 5");
  Send("TRIG:SOUR BUS");
  Send("BOGUS");
  Send("*RST");
  EXPECT_EQ(Query("FREQ?"), "1000");
  EXPECT_EQ(Query("TRIG:SOUR?"), "IMM");
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");  // *RST keeps the queue
  EXPECT_EQ(Query(""), "<no reply>");
}

TEST_F(DeviceTest, TracesFollowTheirPropertiesAndFormats) {
  // FORM starts as ASC, so the reply is text despite the trace's block setting: 1 + 0.5 * i for i
  // = 0 to 4.
  EXPECT_EQ(Query("TRAC:RAMP?"), "1,1.5,2,2.5,3");
  Send("SWE:POIN 0");
  EXPECT_EQ(Query("TRAC:RAMP?"), "");
  Send("FORM REAL");
  // An empty block still has its header: one length digit, which is 0.
  EXPECT_EQ(Query("TRAC:RAMP?"), "#10");
  Send("SWE:POIN 2");
  const std::string block = Query("TRAC:RAMP?");
  // Two float64 values take 16 bytes after the 4 characters "#216". The size must hold before
  // memcpy reads the second value at offset 4 + 8.
  ASSERT_EQ(block.size(), 4u + 16u);
  double second;
  std::memcpy(&second, block.data() + 4 + 8, 8);  // the test host is little-endian
  EXPECT_EQ(second, 1.5);
  // Without binary_when the trace is always a block. Three int16 values make 6 bytes, plus 3 for
  // the header; the explicit 9 keeps the zero bytes in the string.
  EXPECT_EQ(Query("TRAC:BIG?"), std::string("#16\0\0\0\1\0\2", 9));
  // 10 + 2 * sin(2 pi i / 8): i = 1 gives 11.414, i = 2 the peak of 12 and i = 6 the low of 8.
  EXPECT_EQ(Query("TRAC:SINE?"), "10.000,11.414,12.000,11.414,10.000,8.586,8.000,8.586");

  Send("FREQ 2500");
  for (const char* query : {"MEAS?", "READ?"}) {
    const std::string reading = Query(query);
    const size_t comma = reading.find(',');
    // Without a comma, comma + 1 would wrap to 0 and the first number would be parsed as the
    // frequency.
    ASSERT_NE(comma, std::string::npos) << reading;
    const double volts = std::stod(reading.substr(0, comma));
    const double freq = std::stod(reading.substr(comma + 1));
    EXPECT_NEAR(volts, 1.2345, 1e-4);
    EXPECT_NE(volts, 1.2345);  // noise is there
    EXPECT_NEAR(freq, 2500, 1e-4);
  }
  Send("TRAC:RAMP");  // a trace has no setter
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");
}

TEST_F(DeviceTest, DialoguesRepliesInTurnErrorsDelayAndClose) {
  EXPECT_EQ(Query("SYST:VERS?"), "1");
  // Long and short spellings reach the same dialogue and share its place in the reply list.
  EXPECT_EQ(Query("syst:version?"), "2");
  EXPECT_EQ(Query("SYST:VERS?"), "3");
  EXPECT_EQ(Query("SYST:VERS?"), "3");  // the last repeats

  // Extra spaces are reduced before the argument is compared. The dialogue's 50 ms replace the
  // device's 5 ms and are not added to them.
  Response slow = device_.Handle("CAL:DATA?   7");
  EXPECT_EQ(slow.bytes, "seven");
  EXPECT_EQ(slow.delay.count(), 50);
  Response other = device_.Handle("CAL:DATA? 8");  // another argument is another command
  EXPECT_FALSE(other.has_reply);
  EXPECT_EQ(Error(), "-113,\"Undefined header\"");

  Response normal = device_.Handle("FREQ?");
  EXPECT_EQ(normal.delay.count(), 5);  // the device's reply delay
  EXPECT_FALSE(normal.close);

  Response half = device_.Handle("HALF?");
  EXPECT_TRUE(half.close);
  // The header promises five bytes but two follow; the reply text is passed on as written.
  EXPECT_EQ(half.bytes, "#15ab");
}

constexpr char kScope[] = R"(
properties:
  - {command: "CHANnel1:SCALe", type: double, default: 1}
  - {command: "CHANnel2:SCALe", type: double, default: 2}
  - {command: "[SOURce:]VOLTage[:LEVel]", type: double, default: 0, max: 10}
  - {command: "[SOURce:]CURRent[:LEVel]", type: double, default: 0.1, max: 3}
  - {command: "OUTPut[:STATe]", type: bool}
  - {command: "DATA:ARBitrary", type: block}
  - {command: "DISPlay:TEXT", type: string}
dialogues:
  - query: "CONF:VOLT 1;MEAS?"
    reply: "recorded as one"
)";

TEST(DeviceMessages, SuffixesCompoundMessagesAndBlocks) {
  // "#3200" means three length digits and 200 bytes. All of them are newlines, the default
  // terminator, and must survive as data.
  const std::string block = "#3200" + std::string(200, '\n');
  struct Step {
    std::string send;
    const char* reply;  // nullptr: no reply
  };
  // After ';' a header continues at the level of the one before, so CURR after SOUR:VOLT means
  // SOUR:CURR, while a leading ':' returns to the root. Replies within one message are joined by
  // ';'. A ';' or a quote inside a counted block is data: "#15abc;" plus a quote is exactly five
  // bytes, and the ';' after it separates. The CONF:VOLT row shows that a dialogue can match a
  // whole message before it is split.
  const Step steps[] = {
      {"CHAN1:SCAL?", "1"},
      {"CHAN:SCAL?", "1"},
      {"CHAN2:SCAL?", "2"},
      {"CHANnel2:SCALe 5", nullptr},
      {"CHAN2:SCAL?;:CHAN1:SCAL?", "5;1"},
      {"CHAN3:SCAL?", nullptr},
      {"SYST:ERR?", "-113,\"Undefined header\""},
      {"VOLT 1;CURR 0.5", nullptr},
      {"VOLT?;CURR?", "1;0.5"},
      {"SOUR:VOLT:LEV 2;:CURR 0.25;VOLT?", "2"},  // ':' resets, so the last is VOLT at the root
      {"SOUR:VOLT 3;CURR 0.75", nullptr},         // CURR continues below SOUR
      {"SOUR:CURR?;VOLT?", "0.75;3"},
      {"VOLT 4;*OPC?;CURR?", "1;0.75"},
      {"VOLT 20;VOLT?;CURR 1;CURR?", "4;1"},  // an execution error goes on
      {"SYST:ERR?;:SYST:ERR?", "-222,\"Data out of range\";0,\"No error\""},
      {"OUTP ON;BOGUS;OUTP OFF", nullptr},  // an undefined header drops the rest
      {"OUTP?;SYST:ERR?", "1;-113,\"Undefined header\""},
      {"CONF:VOLT  1;MEAS?", "recorded as one"},
      {"DISP:TEXT \"a;b\";TEXT?", "\"a;b\""},
      {"DATA:ARB " + block, nullptr},
      {"DATA:ARB?", nullptr},  // checked below: the block itself
      {"DATA:ARB #15abc;\";:DATA:ARB?", "#15abc;\""},
      {"DATA:ARB 12", nullptr},
      {"SYST:ERR?", "-161,\"Invalid block data\""},
      {"DATA:ARB?", "#15abc;\""},
  };
  Device device(ParseDeviceFile(kScope, "scope.yaml"));
  for (const Step& step : steps) {
    Response r = device.Handle(step.send);
    // The expected block is built at run time, so the table marks this row with nullptr. It has to
    // be handled before the branch below, which would take nullptr to mean no reply.
    if (step.send == "DATA:ARB?" && step.reply == nullptr) {
      EXPECT_EQ(r.bytes, block) << "the block read back";
      continue;
    }
    if (step.reply == nullptr) {
      EXPECT_FALSE(r.has_reply) << step.send << " answered " << r.bytes;
    } else {
      EXPECT_EQ(r.has_reply ? r.bytes : "<no reply>", step.reply) << step.send;
    }
  }
}

}  // namespace
}  // namespace instsim

/*
 * Tests the status model mostly through a Device, by sending command lines and reading the
 * registers back as a client would. A table covers registers and status bits, with a fresh device
 * for each row. Separate tests follow the service request through rise, poll and clear, and check
 * the mapping from error code to event at the edges of its ranges.
 */
#include "instsim/status_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "instsim/device.h"

namespace instsim {
namespace {

// FREQuency accepts 1 to 10, so "FREQ 99" gives an execution error. The dialogues queue errors of
// the classes that the other commands here do not produce.
constexpr char kFile[] = R"(
identity: "KSINST,STATUS,1,1.0"
error_queue: {size: 4}
properties:
  - {command: "FREQuency", type: double, default: 1, min: 1, max: 10}
dialogues:
  - command: "DEVFAIL"
    errors: ['-310,"System error"']
  - command: "QUERYFAIL"
    errors: ['-410,"Query INTERRUPTED"']
  - command: "OWNFAIL"
    errors: ['201,"Lamp failed"']
)";

// Each row: lines sent to a fresh device, then a query and its reply.
struct Case {
  // Printed when a row fails, since the rows share the same assertions.
  const char* what;
  std::vector<const char*> lines;
  const char* query;
  const char* reply;
};

TEST(StatusModel, CommonCommandsThroughTheDevice) {
  // Expected values are sums of bits: 61 is 32+16+8+4+1, 68 is 64+4, 96 is 64+32, and 191 is 255
  // without bit 6. Rows that look at the event summary read SYST:ERR? first, so that the error
  // queue bit does not add 4.
  const Case cases[] = {
      {"fresh", {}, "*ESR?", "0"},
      {"*OPC sets operation complete", {"*OPC"}, "*ESR?", "1"},
      {"unknown header: command error", {"NOPE"}, "*ESR?", "32"},
      {"out of range: execution error", {"FREQ 99"}, "*ESR?", "16"},
      {"missing value: command error", {"FREQ"}, "*ESR?", "32"},
      {"-3xx: device error", {"DEVFAIL"}, "*ESR?", "8"},
      {"positive code: device error", {"OWNFAIL"}, "*ESR?", "8"},
      {"-4xx: query error", {"QUERYFAIL"}, "*ESR?", "4"},
      {"events add up", {"NOPE", "FREQ 99", "DEVFAIL", "QUERYFAIL", "*OPC"}, "*ESR?", "61"},
      {"*ESR? clears", {"NOPE", "*ESR?"}, "*ESR?", "0"},
      {"*CLS clears events", {"NOPE", "*CLS"}, "*ESR?", "0"},
      {"*CLS clears the error queue", {"NOPE", "*CLS"}, "*STB?", "0"},
      {"error queue bit", {"NOPE"}, "*STB?", "4"},
      {"*ESE kept", {"*ESE 36"}, "*ESE?", "36"},
      {"*ESE rounds", {"*ESE 4.4"}, "*ESE?", "4"},
      {"*ESE 256 refused", {"*ESE 256"}, "*ESE?", "0"},
      {"*ESE 256 queues -222", {"*ESE 256"}, "SYST:ERR?", "-222,\"Data out of range\""},
      {"*ESE without value", {"*ESE"}, "SYST:ERR?", "-109,\"Missing parameter\""},
      {"*CLS keeps enables", {"*ESE 4", "*SRE 32", "*CLS"}, "*SRE?", "32"},
      {"ESB needs an enabled event", {"*ESE 1", "NOPE", "SYST:ERR?"}, "*STB?", "0"},
      {"ESB from an enabled event", {"*ESE 32", "NOPE", "SYST:ERR?"}, "*STB?", "32"},
      {"ESB gone once *ESR? read", {"*ESE 32", "NOPE", "SYST:ERR?", "*ESR?"}, "*STB?", "0"},
      {"MSS with an enabled bit", {"*SRE 4", "NOPE"}, "*STB?", "68"},
      {"MSS from ESB", {"*ESE 1", "*SRE 32", "*OPC"}, "*STB?", "96"},
      {"no MSS without enable", {"*SRE 16", "NOPE"}, "*STB?", "4"},
      {"*SRE bit 6 ignored", {"*SRE 255"}, "*SRE?", "191"},
      {"*OPC? answers 1", {"*WAI"}, "*OPC?", "1"},
  };
  for (const Case& c : cases) {
    // A new device for each row keeps events and queued errors from leaking into the next one.
    Device device(ParseDeviceFile(kFile, "status.yaml"));
    // Replies to the preparing lines are ignored; the final query is what counts.
    for (const char* line : c.lines) device.Handle(line);
    const Response r = device.Handle(c.query);
    EXPECT_TRUE(r.has_reply) << c.what;
    EXPECT_EQ(r.bytes, c.reply) << c.what;
  }
}

TEST(StatusModel, ServiceRequestRisesOnceAndSerialPollClearsRqs) {
  Device device(ParseDeviceFile(kFile, "status.yaml"));
  int raised = 0;
  // The count is checked right after each Handle, so the test relies on the listener running
  // before Handle returns.
  device.SetServiceRequestListener([&] { ++raised; });
  // Enables the error queue bit. The queue is still empty, so nothing rises.
  device.Handle("*SRE 4");
  EXPECT_EQ(raised, 0);
  device.Handle("NOPE");
  EXPECT_EQ(raised, 1);
  device.Handle("NOPE");  // still set: no new request
  EXPECT_EQ(raised, 1);
  // 0x44 is the request bit 0x40 plus the error queue bit 0x04.
  EXPECT_EQ(device.SerialPoll(false), 0x44);
  EXPECT_EQ(device.SerialPoll(false), 0x04);  // RQS read away, the cause stays
  // 0x14 adds message available, 0x10. That bit is not enabled, and the enabled one was already
  // set, so no new request is raised.
  EXPECT_EQ(device.SerialPoll(true), 0x14);   // MAV as the transport says
  // Emptying the queue lets the summary fall, which makes the next error a new rising edge.
  device.Handle("*CLS");
  device.Handle("NOPE");  // rose again
  EXPECT_EQ(raised, 2);
}

// Takes both ends of the -1xx, -2xx and -4xx ranges. -500 and 7 lie outside every range and count
// as device errors.
TEST(StatusModel, EventOfEachErrorClass) {
  const struct {
    int code;
    uint8_t event;
  } table[] = {
      {0, 0},
      {-100, StatusModel::kCommandError},
      {-199, StatusModel::kCommandError},
      {-200, StatusModel::kExecutionError},
      {-299, StatusModel::kExecutionError},
      {-300, StatusModel::kDeviceError},
      {-350, StatusModel::kDeviceError},
      {-400, StatusModel::kQueryError},
      {-499, StatusModel::kQueryError},
      {-500, StatusModel::kDeviceError},
      {7, StatusModel::kDeviceError},
  };
  for (const auto& row : table)
    EXPECT_EQ(StatusModel::EventOfError(row.code), row.event) << row.code;
}

}  // namespace
}  // namespace instsim

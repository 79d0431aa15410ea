/*
 * Tests the device file reader through its public functions. Most of the tests parse text written
 * in place, under the made-up name "py.yaml"; the last loads real files from the testing folder,
 * one of which takes its device from another. Between them they pin the exact start of the error
 * messages, the fields that each key ends up in, the classes of resource names, and how this
 * format is told from instsim's own.
 */
#include "instsim/pyvisa_file.h"

#include <gtest/gtest.h>

#include <fstream>

#include "instsim/device_file.h"

namespace instsim {
namespace {

// A small valid device the bad cases below start from.
constexpr char kHead[] = R"(spec: "1.1"
devices:
  dev:
    eom:
      TCPIP SOCKET: {q: "\n", r: "\n"}
)";

TEST(PyvisaFile, BadFilesNameFileLineAndReason) {
  struct Case {
    std::string text;
    const char* error;  // the whole message starts with this
  };
  // A std::string, because two char pointers cannot be joined with +.
  const std::string head = kHead;
  // A valid end for the cases whose fault lies in the device. Devices are read first, so the fault
  // is met before these lines matter.
  const std::string resources = "resources:\n  TCPIP::h::1::SOCKET: {device: dev}\n";
  const Case cases[] = {
      {"spec: \"2.0\"\ndevices: {}\nresources: {}\n", "py.yaml:1: spec '2.0' is not known"},
      {"devices: {}\nresources: {}\n", "py.yaml:1: the file needs 'spec'"},
      {head + "    bogus: 1\n" + resources, "py.yaml:6: unknown key 'bogus' in device 'dev'"},
      {head + "      SERIAL: {q: a}\n" + resources, "py.yaml:6: unknown resource class 'SERIAL'"},
      {head + "    dialogues:\n      - {r: x}\n" + resources, "py.yaml:7: a dialogue needs 'q'"},
      {head + "    properties:\n      f:\n        getter: {q: \"F?\", r: \"{:.2f\"}\n" + resources,
       "py.yaml:8: r: unclosed '{'"},
      {head + "    properties:\n      f:\n        default: 1.5\n        specs: {type: float}\n" +
           "        getter: {q: \"F?\", r: \"{:d}\"}\n" + resources,
       "py.yaml:10: r: format 'd' does not take a float"},
      {head + "    properties:\n      f:\n        setter: {q: \"F {:d} {:d}\"}\n" + resources,
       "py.yaml:8: a setter's q holds exactly one value field"},
      {head + "    properties:\n      f:\n        setter: {q: \"F\"}\n" + resources,
       "py.yaml:8: a setter's q holds exactly one value field"},
      {head + "    properties:\n      f:\n        specs: {type: double}\n" + resources,
       "py.yaml:8: unknown type 'double' (float, int or str)"},
      {head + "    properties:\n      f:\n        specs: {min: 5, max: 1}\n" + resources,
       "py.yaml:8: min is greater than max"},
      {head + "    properties:\n      f:\n        default: x\n        specs: {type: int}\n" +
           resources,
       "py.yaml:8: default 'x' is not an int"},
      {head + "    properties:\n      f:\n        getter: {q: \"{ch_id}?\", r: \"{}\"}\n" +
           resources,
       "py.yaml:8: q: {ch_id} is only for a channel's properties"},
      {head + "    dialogues:\n      - {q: \"R?\", r: \"{RANDOM(1, 2):.2f}\"}\n" + resources,
       "py.yaml:7: r: wrong RANDOM directive"},
      {head + "    error: {response: {command_error: x, other: y}}\n" + resources,
       "py.yaml:6: unknown key 'other' in error response"},
      {head + "    channels:\n      ch: {ids: [], properties: {}}\n" + resources,
       "py.yaml:7: channels 'ch' need 'ids'"},
      {head + "resources:\n  COM1: {device: dev}\n",
       "py.yaml:7: 'COM1' is not a resource name of a known class"},
      {head + "resources:\n  TCPIP::h::1::SOCKET: {device: nope}\n",
       "py.yaml:7: no device 'nope' in this file"},
      {head + "resources:\n  TCPIP::h::1::SOCKET: {device: dev, bundled: true}\n",
       "py.yaml:7: files bundled with pyvisa-sim are not shipped"},
      {head + "resources:\n  TCPIP::h::1::SOCKET: {device: dev, filename: missing.yaml}\n",
       "py.yaml:7: cannot read './missing.yaml'"},
      {head + resources + "  tcpip::h::1::socket: {device: dev}\n",
       "py.yaml:8: resource 'tcpip::h::1::socket' given twice"},
  };
  for (const Case& c : cases) {
    try {
      // The folder is left at its default ".", which is why the missing file is reported as
      // './missing.yaml'.
      ParsePyvisaFile(c.text, "py.yaml");
      // Reached just when nothing was thrown. It records a failure without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted:\n" << c.text;
    } catch (const std::string& error) {
      // rfind with position 0 can match at the very start alone, so this is a prefix test: the
      // rest of a message may be reworded without breaking it.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << error << "\nfile:\n" << c.text;
    }
  }
}

// Uses each key the reader accepts inside a device, so a key that is read into the wrong field, or
// dropped, shows up below. The text is a raw string: the backslashes reach YAML, whose double
// quotes turn "\r\n" into the two control characters.
TEST(PyvisaFile, EveryKeyIsRead) {
  const PyvisaFile file = ParsePyvisaFile(R"(spec: "1.0"
devices:
  dev:
    eom:
      ASRL INSTR: {q: "\r\n", r: "\n"}
      GPIB INSTR: {q: "\n", r: "\r\n"}
    error:
      response: {command_error: BAD, query_error: null_response}
      status_register:
        - {q: "*ESR?", command_error: 32, query_error: 4}
      error_queue:
        - {q: "SYST:ERR?", default: "0,none", command_error: "1,cmd"}
    dialogues:
      - {q: "*IDN?", r: "ID"}
      - {q: "GO"}
      - {q: "STOP", r: null_response}
    properties:
      volt:
        default: 2
        getter: {q: "V?", r: "{:.1f}"}
        setter: {q: "V {:.1f}", r: OK, e: VERR}
        specs: {min: 0, max: 5, type: float, valid: [1, 2, 3]}
    channels:
      out:
        ids: [1, 2]
        can_select: True
        properties:
          on:
            default: 0
            getter: {q: "OUT{ch_id}?", r: "{:d}"}
            setter: {q: "OUT{ch_id} {:d}"}
resources:
  ASRL3::INSTR: {device: dev}
  GPIB0::7::INSTR: {device: dev}
)",
                                          "py.yaml");
  // ASSERT and not EXPECT, since the lines below index the vector and would read past its end if
  // it were shorter.
  ASSERT_EQ(file.resources.size(), 2u);
  EXPECT_EQ(file.resources[0].resource_class, "ASRL INSTR");
  EXPECT_EQ(file.resources[0].eom->query, "\r\n");
  EXPECT_EQ(file.resources[1].eom->response, "\r\n");
  const PyDeviceModel& dev = *file.resources[0].device;
  EXPECT_EQ(file.resources[1].device.get(), &dev);  // one model, two states later
  EXPECT_EQ(dev.command_error.value_or("-"), "BAD");
  // null_response has to end as no reply at all, not as a reply with that text.
  EXPECT_FALSE(dev.query_error.has_value());
  ASSERT_EQ(dev.registers.size(), 1u);
  EXPECT_EQ(dev.registers[0].command_error, 32);
  EXPECT_EQ(dev.registers[0].query_error, 4);
  ASSERT_EQ(dev.queues.size(), 1u);
  EXPECT_EQ(dev.queues[0].empty, "0,none");
  ASSERT_EQ(dev.dialogues.size(), 3u);
  EXPECT_TRUE(dev.dialogues[0].reply.has_value());
  // "GO" has no 'r' and "STOP" has null_response; both must come out the same, as a dialogue that
  // is known but silent.
  EXPECT_FALSE(dev.dialogues[1].reply.has_value());
  EXPECT_FALSE(dev.dialogues[2].reply.has_value());
  // One property of the device plus one channel property for each of two ids: 1 + 1 * 2 = 3.
  ASSERT_EQ(dev.properties.size(), 3u);
  const PyProperty& volt = dev.properties[0];
  // The file says 2, which would be guessed as an int; the type in specs makes it a float.
  EXPECT_EQ(volt.default_value.kind, PyValue::Kind::kFloat);
  EXPECT_EQ(volt.default_value.number, 2);
  // -1 is neither limit in the file, so a missing one fails the comparison instead of being read
  // from an empty optional.
  EXPECT_EQ(volt.min.value_or(-1), 0);
  EXPECT_EQ(volt.max.value_or(-1), 5);
  EXPECT_EQ(volt.valid.size(), 3u);
  EXPECT_EQ(volt.setter_error.value_or("-"), "VERR");
  // Channel properties follow the device's own, in the order of the ids, and the id replaces
  // {ch_id} in the query as well as being added to the name.
  EXPECT_EQ(dev.properties[1].name, "on[1]");
  EXPECT_EQ(dev.properties[2].getter_query.value_or("-"), "OUT2?");
}

// Covers board numbers present and absent, extra parts in the middle, and names refused for three
// reasons: an interface that is not just a known word and digits, a class its interface does not
// have, and a lone part without "::".
TEST(PyvisaFile, ResourceClasses) {
  struct Case {
    const char* name;
    const char* kind;  // nullptr: none
  };
  const Case cases[] = {
      {"ASRL1::INSTR", "ASRL INSTR"},
      {"asrl/dev/ttyUSB0::INSTR", nullptr},
      {"GPIB::8::INSTR", "GPIB INSTR"},
      {"GPIB0::22::65535::INSTR", "GPIB INSTR"},
      {"TCPIP::localhost::INSTR", "TCPIP INSTR"},
      {"TCPIP0::10.0.0.1::inst0::INSTR", "TCPIP INSTR"},
      {"TCPIP::localhost::10001::SOCKET", "TCPIP SOCKET"},
      {"USB::0x1111::0x2222::0x1234::INSTR", "USB INSTR"},
      {"USB0::0x1111::0x2222::0x4445::RAW", "USB RAW"},
      {"GPIB::8::SOCKET", nullptr},
      {"INSTR", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<std::string> kind = ResourceClass(c.name);
    EXPECT_EQ(kind.value_or("<none>"), c.kind ? c.kind : "<none>") << c.name;
  }
}

// Both keys are required, though their values may be empty. Text that is not YAML gives false and
// must not throw.
TEST(PyvisaFile, FormatIsToldApartFromInstsimsOwn) {
  EXPECT_TRUE(LooksLikePyvisaFile("spec: '1.1'\ndevices: {}\nresources: {}\n"));
  EXPECT_FALSE(LooksLikePyvisaFile("identity: x\nproperties: []\n"));
  EXPECT_FALSE(LooksLikePyvisaFile("devices: {}\n"));
  EXPECT_FALSE(LooksLikePyvisaFile("[unclosed"));
}

TEST(PyvisaFile, TheDefaultFileLoadsWithDevicesFromOtherFiles) {
  // INSTSIM_TESTING_DIR has to be a string literal set by the build, as it is joined to the next
  // literal by the compiler.
  const std::string dir = INSTSIM_TESTING_DIR "/pyvisa";
  const PyvisaFile file = LoadPyvisaFile(dir + "/default.yaml");
  // These counts mirror default.yaml and must be changed along with it.
  EXPECT_EQ(file.resources.size(), 18u);
  EXPECT_EQ(file.devices.size(), 4u);
  // USB RAW has no eom in device 1: pyvisa-sim cannot open it either.
  EXPECT_FALSE(file.resources.back().eom.has_value());

  const PyvisaFile other = LoadPyvisaFile(dir + "/uses_default.yaml");
  ASSERT_EQ(other.resources.size(), 1u);
  EXPECT_EQ(other.resources[0].device->name, "device 2");
  // A model keeps the path of the file that defined it, not of the one that uses it. The path is
  // the folder of uses_default.yaml joined with its `filename`.
  EXPECT_EQ(other.resources[0].device->file, dir + "/default.yaml");
}

}  // namespace
}  // namespace instsim

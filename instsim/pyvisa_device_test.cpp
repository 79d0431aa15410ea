/*
 * Drives devices built from YAML text through ParsePyvisaFile and compares their replies. The main
 * test sends a list of messages to one device, so a step's answer depends on the steps before it;
 * it then checks a second resource and the query error. A shorter test covers a file whose error
 * section is a single text.
 */
#include "instsim/pyvisa_device.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

// In a raw string the backslashes reach the parser untouched, so "\n" is turned into a newline by
// YAML, not by C++. RANDOM(1, 1, 3) has equal bounds, which makes the random reply predictable.
constexpr char kFile[] = R"yaml(spec: "1.1"
devices:
  psu:
    eom:
      TCPIP SOCKET: {q: "\n", r: "\n"}
    error:
      response: {command_error: ERR}
      status_register:
        - {q: "*ESR?", command_error: 32, query_error: 4}
      error_queue:
        - {q: "SYST:ERR?", default: "0,No error", command_error: "-100,Command error"}
    dialogues:
      - {q: "*IDN?", r: "PSU,1"}
      - {q: "*RST"}
      - {q: "NOP", r: null_response}
      - {q: "BYTES(aa 55)", r: "BYTES(01 02)ok"}
      - {q: "READ?", r: "{RANDOM(1, 1, 3):.1f}"}
      - {q: "BRACES?", r: "{kept}"}
    properties:
      volt:
        default: 1.0
        getter: {q: "VOLT?", r: "{:+.3E}"}
        setter: {q: "VOLT {:.3f}", r: "OK", e: "VOLT_ERR"}
        specs: {min: 0, max: 5, type: float}
      mode:
        default: 0
        getter: {q: "MODE?", r: "{:d}"}
        setter: {q: "MODE {:d}"}
        specs: {valid: [0, 2], type: int}
      name:
        default: A
        getter: {q: "NAME?", r: "[{:s}]"}
        setter: {q: "NAME {:s}"}
        specs: {valid: [A, B], type: str}
      free:
        default: 1
        getter: {q: "FREE?", r: "{}"}
        setter: {q: "FREE {}"}
      secret:
        setter: {q: "SECRET {:d}", r: "taken"}
    channels:
      ch:
        ids: [1, 2]
        can_select: False
        properties:
          level:
            default: 0.5
            getter: {q: "CH{ch_id}:LEV?", r: "{:.2f}"}
            setter: {q: "CH{ch_id}:LEV {:.2f}"}
            specs: {min: 0, max: 1, type: float}
resources:
  TCPIP::h::1::SOCKET: {device: psu}
  TCPIP::h::2::SOCKET: {device: psu}
)yaml";

TEST(PyDevice, AnswersAsTheFileSays) {
  struct Step {
    std::string send;
    const char* reply;  // nullptr: no reply
  };
  // Order matters. VOLT 7 and VOLT x each raise bit 32 and queue one entry, so *ESR? gives 32 once
  // and then 0, while SYST:ERR? gives two entries before its default. The later refusals set 32
  // again, which the check after the loop reads.
  const Step steps[] = {
      {"*IDN?", "PSU,1"},
      {"*RST", nullptr},
      {"NOP", nullptr},
      {"\xaa\x55", "\x01\x02ok"},
      {"READ?", "1.0,1.0,1.0"},
      {"BRACES?", "{kept}"},  // only RANDOM fields are formatted in a dialogue
      {"VOLT?", "+1.000E+00"},
      {"VOLT 2.5", "OK"},
      {"VOLT?", "+2.500E+00"},
      {"VOLT 7", "VOLT_ERR"},  // above max: the setter's own error
      {"VOLT?", "+2.500E+00"},
      {"VOLT x", "ERR"},  // not a number: no setter takes it
      {"*ESR?", "32"},
      {"*ESR?", "0"},
      {"SYST:ERR?", "-100,Command error"},
      {"SYST:ERR?", "-100,Command error"},
      {"SYST:ERR?", "0,No error"},
      {"MODE 2", nullptr},
      {"MODE?", "2"},
      {"MODE 1", "ERR"},    // not valid
      {"MODE 2.0", "ERR"},  // {:d} takes an integer
      {"NAME B", nullptr},
      {"NAME?", "[B]"},
      {"NAME C", "ERR"},
      {"FREE hello", nullptr},  // no type: the text as it came
      {"FREE?", "hello"},
      {"SECRET 4", "taken"},
      {"SECRET?", "ERR"},  // no getter
      {"CH1:LEV?", "0.50"},
      {"CH2:LEV 0.75", nullptr},
      {"CH2:LEV?", "0.75"},
      {"CH1:LEV?", "0.50"},  // each channel its own value
      {"CH3:LEV?", "ERR"},
      {"volt?", "ERR"},  // messages are compared exactly
      {"VOLT?\r", "ERR"},
  };
  const PyvisaFile file = ParsePyvisaFile(kFile, "psu.yaml");
  PyDevice device(file.resources[0].device);
  for (const Step& step : steps) {
    Response r = device.Handle(step.send);
    if (step.reply == nullptr) {
      EXPECT_FALSE(r.has_reply) << step.send << " answered " << r.bytes;
    } else {
      EXPECT_EQ(r.has_reply ? r.bytes : "<no reply>", step.reply) << step.send;
    }
  }
  // A second resource of the same device keeps its own state.
  PyDevice other(file.resources[1].device);
  // The first device was set to 2.5 by now, so the default here shows that values belong to the
  // PyDevice and not to the model both came from.
  EXPECT_EQ(other.Handle("VOLT?").bytes, "+1.000E+00");
  // A read with nothing to answer: the query error (no reply here) and its bits.
  EXPECT_EQ(device.Handle("*ESR?").bytes, "32");
  EXPECT_FALSE(device.QueryError().has_reply);
  // The 4 stands alone because the read before QueryError cleared the 32; without that read this
  // would be 36.
  EXPECT_EQ(device.Handle("*ESR?").bytes, "4");
}

// A plain text under error serves as both the command error and the query error reply, with no
// registers or queues in the file.
TEST(PyDevice, OneTextErrorAnswersBothKinds) {
  const PyvisaFile file = ParsePyvisaFile(R"(spec: "1.0"
devices:
  d:
    eom: {TCPIP SOCKET: {q: "\n", r: "\n"}}
    error: ERROR
resources:
  TCPIP::h::1::SOCKET: {device: d}
)",
                                          "e.yaml");
  PyDevice device(file.resources[0].device);
  // The device has no dialogues or properties, so whatever is sent falls through to the command
  // error at the end of Handle.
  EXPECT_EQ(device.Handle("anything").bytes, "ERROR");
  EXPECT_EQ(device.QueryError().bytes, "ERROR");
}

}  // namespace
}  // namespace instsim

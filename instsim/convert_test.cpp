/*
 * Checks conversions by using their output instead of comparing YAML text. Each test reads
 * pyvisa-sim input, passes one device to ConvertPyDevice and feeds the YAML to ParseDeviceFile,
 * which throws if it cannot be read as a device file. Two of the tests then build a Device and
 * send it commands, and every test also looks in the notes for what was left out.
 */
#include "instsim/convert.h"

#include <gtest/gtest.h>

#include "instsim/device.h"
#include "instsim/device_file.h"

namespace instsim {
namespace {

const PyDeviceModel& DeviceNamed(const PyvisaFile& file, const std::string& name) {
  for (const auto& d : file.devices) {
    if (d->name == name) return *d;
  }
  throw std::string("no device " + name);
}

bool HasNote(const Conversion& c, const std::string& part) {
  for (const std::string& note : c.notes) {
    if (note.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(Convert, ScpiDevicesBecomeInstsimFilesThatAnswerTheSame) {
  const PyvisaFile file = LoadPyvisaFile(INSTSIM_TESTING_DIR "/pyvisa/default.yaml");
  const Conversion c = ConvertPyDevice(DeviceNamed(file, "device 2"));
  Device device(ParseDeviceFile(c.yaml, "converted.yaml"));
  struct Step {
    const char* send;
    const char* reply;  // nullptr: no reply
  };
  // The steps share one Device, so their order matters: the 2.5 must show in the next query, and
  // the refused 7 and 2 each queue one error that the following SYST:ERR? takes off.
  const Step steps[] = {
      {"*IDN?", "SCPI,MOCK,VERSION_1.0"},
      {":VOLT:IMM:AMPL?", "+1.00000000E+00"},
      {":VOLT:IMM:AMPL 2.5", nullptr},
      {":VOLT:IMM:AMPL?", "+2.50000000E+00"},
      {":VOLT:IMM:AMPL 7", nullptr},
      {"SYST:ERR?", "-222,\"Data out of range\""},
      {"INST?", "P6V"},
      {"INST P25V", nullptr},
      {"INST?", "P25V"},
      {"OUTP 1", nullptr},
      {"OUTP?", "1"},
      {"OUTP 2", nullptr},
      {"SYST:ERR?", "-222,\"Data out of range\""},
  };
  for (const Step& step : steps) {
    Response r = device.Handle(step.send);
    if (step.reply == nullptr) {
      EXPECT_FALSE(r.has_reply) << step.send << " answered " << r.bytes;
    } else {
      // A missing reply is turned into visible text, so it cannot pass for an empty one.
      EXPECT_EQ(r.has_reply ? r.bytes : "<no reply>", step.reply) << step.send << "\n" << c.yaml;
    }
  }
  EXPECT_TRUE(HasNote(c, "status register '*ESR?' is not carried")) << c.yaml;
}

TEST(Convert, WhatCannotBeCarriedIsNamedWithItsLine) {
  const PyvisaFile file = LoadPyvisaFile(INSTSIM_TESTING_DIR "/pyvisa/default.yaml");
  const Conversion c = ConvertPyDevice(DeviceNamed(file, "device 1"));
  ParseDeviceFile(c.yaml, "converted.yaml");  // still a file instsim serves
  const std::string file_line = std::string(INSTSIM_TESTING_DIR) + "/pyvisa/default.yaml:";
  for (const char* part : {"dialogue '?IDN' is not a SCPI command",
                           "property 'frequency': its getter '?FREQ' is not a SCPI query",
                           "the error replies are not carried"}) {
    EXPECT_TRUE(HasNote(c, part)) << part;
  }
  // With a start of 0, rfind can match only at the beginning, so this tests that the note starts
  // with the path.
  EXPECT_EQ(c.notes[0].rfind(file_line, 0), 0u) << c.notes[0];
}

TEST(Convert, RandomRepliesBecomeNoisyTracesAndBytesBase64) {
  const PyvisaFile file = ParsePyvisaFile(R"yaml(spec: "1.1"
devices:
  dmm:
    eom: {TCPIP SOCKET: {q: "\n", r: "\n"}}
    dialogues:
      - {q: "READ?", r: "{RANDOM(1, 3, 4):.3f}"}
      - {q: "RAW?", r: "BYTES(00 ff)"}
      - {q: "CONF:VOLT"}
    properties:
      range:
        default: 10
        getter: {q: "RANG?", r: "{:d}"}
        setter: {q: "RANG {:d}", r: "OK"}
        specs: {valid: [1, 10, 100], type: int}
resources:
  TCPIP::h::1::SOCKET: {device: dmm}
)yaml",
                                          "dmm.yaml");
  const Conversion c = ConvertPyDevice(*file.devices[0]);
  Device device(ParseDeviceFile(c.yaml, "converted.yaml"));
  const std::string read = device.Handle("READ?").bytes;
  EXPECT_EQ(std::count(read.begin(), read.end(), ','), 3) << read;
  // RANDOM(1, 3, 4) must give four values from 1 to 3, hence three commas; stod stops at a comma,
  // and the loop steps past it.
  for (size_t at = 0; at < read.size();) {
    const double v = std::stod(read.substr(at));
    EXPECT_GE(v, 1);
    EXPECT_LE(v, 3);
    const size_t comma = read.find(',', at);
    at = comma == std::string::npos ? read.size() : comma + 1;
  }
  // The length is given because the first byte is NUL and would end a plain C string.
  EXPECT_EQ(device.Handle("RAW?").bytes, std::string("\x00\xff", 2));
  EXPECT_FALSE(device.Handle("CONF:VOLT").has_reply);
  EXPECT_FALSE(device.Handle("RANG 100").has_reply);
  EXPECT_EQ(device.Handle("RANG?").bytes, "100");
  EXPECT_TRUE(HasNote(c, "the reply to a set ('OK') is not carried"));
}

}  // namespace
}  // namespace instsim

/*
 * Feeds YAML to the loader and checks either the DeviceModel that comes back or the std::string
 * that is thrown. Bad input goes through a helper that turns the throw into an ordinary value, so
 * a table of texts can be compared with the messages they must give. Good input comes from inline
 * YAML and from the example instruments, found through INSTSIM_EXAMPLES_DIR, which the build has
 * to define as a string.
 */
#include "instsim/device_file.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

// Catches only std::string, the type the loader is declared to throw; an exception of another type
// passes through and fails the calling test.
std::string ErrorOf(const std::string& text) {
  try {
    ParseDeviceFile(text, "bad.yaml");
  } catch (const std::string& why) {
    return why;
  }
  // No expected message starts with this text, so a bad file that loads fails its row.
  return "<loaded>";
}

TEST(DeviceFile, BadFilesNameFileLineAndReason) {
  struct Case {
    const char* text;
    const char* error;  // the whole message starts with this
  };
  const Case cases[] = {
      {"", "bad.yaml:1: the file is empty"},
      {"identity: [unclosed\n", "bad.yaml:2: "},  // a YAML syntax error
      {"- a\n- b\n", "bad.yaml:1: the device file must be a mapping"},
      {"identity: x\nidentiy: y\n", "bad.yaml:2: unknown key 'identiy' in the device file"},
      {"termination: {read: \"\"}\n", "bad.yaml:1: termination read must be one or two"},
      {"reply_delay_ms: -1\n", "bad.yaml:1: reply_delay_ms must be a whole number"},
      {"error_queue: {size: 0}\n", "bad.yaml:1: error_queue size must be a whole number"},
      {"properties:\n  - type: double\n", "bad.yaml:2: a property needs 'command'"},
      {"properties:\n  - command: FREQ\n", "bad.yaml:2: property 'FREQ' needs 'type'"},
      {"properties:\n  - command: FREQ\n    type: float\n",
       "bad.yaml:3: unknown type 'float' (double, int, bool, enum, string or block)"},
      {"properties:\n  - command: FrEQ\n    type: double\n",
       "bad.yaml:2: command: mnemonic 'FrEQ': its short form must be its leading capitals"},
      {"properties:\n  - command: FREQ?\n    type: double\n",
       "bad.yaml:2: a property's command is written without '?'"},
      {"properties:\n  - command: FREQ\n    type: double\n    min: 5\n    max: 1\n",
       "bad.yaml:4: min is greater than max"},
      {"properties:\n  - command: FREQ\n    type: double\n    max: 10\n    default: 11\n",
       "bad.yaml:5: default is outside min .. max"},
      {"properties:\n  - command: FREQ\n    type: double\n    min: low\n",
       "bad.yaml:4: min must be a number"},
      {"properties:\n  - command: N\n    type: int\n    default: 1.5\n",
       "bad.yaml:4: an int property's default is whole"},
      {"properties:\n  - command: NPLC\n    type: double\n    values: [1, 10]\n    default: 2\n",
       "bad.yaml:5: default is not one of values"},
      {"properties:\n  - command: TRIG\n    type: enum\n",
       "bad.yaml:2: enum property 'TRIG' needs 'values'"},
      {"properties:\n  - command: TRIG\n    type: enum\n    values: [IMM, BUS]\n    default: EXT\n",
       "bad.yaml:5: default 'EXT' is not one of values"},
      {"properties:\n  - command: ON\n    type: bool\n    min: 0\n",
       "bad.yaml:4: min is only for double and int properties"},
      {"properties:\n  - command: F\n    type: double\n    format: \"%s\"\n",
       "bad.yaml:4: format '%s'"},
      {"properties:\n  - command: F\n    type: double\n    access: none\n",
       "bad.yaml:4: access must be readwrite, read or write"},
      {"properties:\n  - {command: F, type: double}\n  - {command: F, type: int}\n",
       "bad.yaml:3: property 'F' given twice (first at line 2)"},
      {"traces:\n  - kind: ramp\n    points: 3\n", "bad.yaml:2: a trace needs 'query'"},
      {"traces:\n  - query: TRAC\n    kind: ramp\n    points: 3\n",
       "bad.yaml:2: a trace's query ends in '?'"},
      {"traces:\n  - query: TRAC?\n    kind: saw\n", "bad.yaml:3: unknown trace kind 'saw'"},
      {"traces:\n  - query: TRAC?\n    kind: ramp\n", "bad.yaml:2: a ramp trace needs 'points'"},
      {"traces:\n  - query: TRAC?\n    kind: ramp\n    points: SWE:POIN\n",
       "bad.yaml:4: no property 'SWE:POIN'"},
      {"traces:\n  - query: TRAC?\n    kind: ramp\n    points: -1\n",
       "bad.yaml:4: points must be a whole number"},
      {"traces:\n  - query: TRAC?\n    kind: ramp\n    points: 3\n    amplitude: 2\n",
       "bad.yaml:5: amplitude is not for a ramp trace"},
      {"traces:\n  - query: TRAC?\n    kind: ramp\n    points: 3\n    block: {element: double}\n",
       "bad.yaml:5: unknown element 'double'"},
      {"traces:\n  - query: TRAC?\n    kind: ramp\n    points: 3\n    binary_when: {property: F, "
       "value: R}\n",
       "bad.yaml:5: binary_when needs 'block'"},
      {"properties:\n  - {command: FORM, type: enum, values: [ASC, REAL]}\n"
       "traces:\n  - query: TRAC?\n    kind: ramp\n    points: 3\n    block: {}\n"
       "    binary_when: {property: FORM, value: BIN}\n",
       "bad.yaml:8: 'BIN' is not one of the property's values"},
      {"properties:\n  - {command: NAME, type: string}\n"
       "traces:\n  - query: TRAC?\n    kind: ramp\n    points: NAME\n",
       "bad.yaml:6: points: property 'NAME' is not a double or an int"},
      {"dialogues:\n  - reply: x\n", "bad.yaml:2: a dialogue gives either 'query'"},
      {"dialogues:\n  - query: \"VERS?\"\n", "bad.yaml:2: a query dialogue needs reply or replies"},
      {"dialogues:\n  - command: GO\n    reply: x\n",
       "bad.yaml:2: a command dialogue has no reply"},
      {"dialogues:\n  - query: X?\n    reply: {base64: \"@@\"}\n",
       "bad.yaml:3: base64 is not valid base64"},
      {"dialogues:\n  - query: X?\n    reply: {block: {base64: \"Zm9v\", bytes: 4}}\n",
       "bad.yaml:3: bytes says 4 but base64 holds 3"},
      {"dialogues:\n  - command: X\n    errors: [\"oops\"]\n",
       "bad.yaml:3: an error is <number>,\"<text>\""},
      {"dialogues:\n  - command: X\n    close: true\n",
       "bad.yaml:3: close is for a query dialogue"},
      // A quoted key with a line break in it (found by fuzz_device_file).
      {"termination: {\"a\\r\\nb\": x}\n", "bad.yaml:1: unknown key 'a\\x0d\\x0ab' in termination"},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf(c.text);
    // rfind with start 0 can match only at the front, so this is a starts-with test. It lets a row
    // leave the wording open, as the syntax error does with "bad.yaml:2: ".
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "file:\n" << c.text << "\ngave: " << error;
    // The prefix check ignores the rest of the message, so line breaks are looked for separately.
    // The last row puts CR and LF into a key, which must come out as \x0d\x0a.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

// With no text read there is no line to name, so the reason follows the path directly.
TEST(DeviceFile, MissingFileIsOneLine) {
  try {
    LoadDeviceFile("/nonexistent/dmm.yaml");
    FAIL() << "loaded";
  } catch (const std::string& why) {
    EXPECT_EQ(why, "/nonexistent/dmm.yaml: cannot read the device file");
  }
}

TEST(DeviceFile, ExampleInstrumentsLoad) {
  for (const char* name : {"dmm.yaml", "siggen.yaml", "specan.yaml"}) {
    const std::string path = std::string(INSTSIM_EXAMPLES_DIR) + "/" + name;
    // A failed expectation does not end the loop, so one run names each example that does not
    // load.
    EXPECT_NO_THROW(LoadDeviceFile(path)) << path;
  }
  const DeviceModel specan = LoadDeviceFile(std::string(INSTSIM_EXAMPLES_DIR) + "/specan.yaml");
  EXPECT_EQ(specan.identity, "KSINST,SA300,000003,1.0");
  // ASSERT ends the test on a wrong count, before the indexing below could run past the vector.
  ASSERT_EQ(specan.properties.size(), 4u);
  EXPECT_EQ(specan.properties[2].type, ValueType::kInt);
  EXPECT_EQ(specan.properties[2].default_number, 1001);
  ASSERT_EQ(specan.traces.size(), 3u);
  // The model refers to properties by position. Here points is property 2, the int checked above,
  // and binary_word 1 is the second word of enum property 3, so reordering properties or words in
  // specan.yaml changes these numbers.
  EXPECT_EQ(specan.traces[0].points.property, 2);
  EXPECT_EQ(specan.traces[0].binary_property, 3);
  EXPECT_EQ(specan.traces[0].binary_word, 1u);
}

TEST(DeviceFile, SettingsAndDefaults) {
  // The doubled backslashes keep \r and \n as escapes in the YAML text, where the double quotes
  // make the YAML parser turn them into control characters.
  const DeviceModel model = ParseDeviceFile(
      "identity: \"A,B,C,D\"\n"
      "termination: {read: \"\\r\\n\", write: \"\\r\"}\n"
      "reply_delay_ms: 25\n"
      "error_queue: {size: 3}\n"
      "seed: 7\n"
      "properties:\n"
      "  - {command: LEVel, type: double, min: 2, max: 5}\n"
      "  - {command: MODE, type: enum, values: [FAST, SLOW]}\n"
      "dialogues:\n"
      "  - query: \"CAL:DATA?\"\n"
      "    reply: {block: {element: int16, order: big, values: [1, -1]}}\n",
      "ok.yaml");
  EXPECT_EQ(model.identity, "A,B,C,D");
  EXPECT_EQ(model.read_termination, "\r\n");
  EXPECT_EQ(model.write_termination, "\r");
  EXPECT_EQ(model.reply_delay.count(), 25);
  EXPECT_EQ(model.error_queue_size, 3u);
  // An empty optional is unequal to any number, so this checks both that the seed is set and its
  // value.
  EXPECT_EQ(model.seed, 7u);
  EXPECT_EQ(model.properties[0].default_number, 2);  // no default: the lower limit
  EXPECT_EQ(model.properties[1].default_number, 0);  // the first word
  ASSERT_EQ(model.dialogues.size(), 1u);
  // "#1" announces one length digit and "4" the byte count: two big-endian int16 values, 1 as 00
  // 01 and -1 as FF FF. Without the explicit length 7 the string would stop at the zero byte after
  // "#14".
  EXPECT_EQ(model.dialogues[0].replies[0], std::string("#14\x00\x01\xFF\xFF", 7));
}

}  // namespace
}  // namespace instsim

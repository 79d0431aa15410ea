/*
 * Checks the driver file reader from both sides: well-written text must come back as a DriverFile
 * with the expected fields, and bad text must be thrown back as a std::string whose wording and
 * line number match exactly. The refusal tests walk tables of cases, and most of those cases
 * append one method to a short valid type, so the length of that prefix decides the line numbers
 * expected. Most tables compare just the first problem of a case, while two tests compare the
 * whole message. The last test turns each outcome, model or refusal, into plain text and requires
 * the same text when the input goes through a second YAML reading route. Apart from the example
 * drivers and the drivers used in that last test, the inputs are written out in the tests
 * themselves.
 */
#include "server/driver/driver_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "yamlfile/testing/reader_routes.h"

namespace halvod {
namespace driver {
namespace {

// A valid type whose methods the cases below append to (the methods list
// ends the text, at line 8).
const std::string kHead =
    "types:\n"                                       // 1
    "  - name: Meter\n"                              // 2
    "    methods:\n"                                 // 3
    "      - name: Open\n"                           // 4
    "        open: true\n"                           // 5
    "        arguments:\n"                           // 6
    "          - {name: resource, type: String}\n";  // 7

TEST(DriverFileTest, ReadsTheExamples) {
  const struct {
    const char* file;
    const char* type;
    std::vector<std::string> methods;
  } cases[] = {
      {"dmm.drv",
       "Dmm",
       {"Open", "Open", "Identify", "MeasureDcVolts", "SetRange", "GetRange", "SetTrigger",
        "GetTrigger", "Close"}},
      {"siggen.drv",
       "SignalGenerator",
       {"Open", "SetFrequency", "GetFrequency", "SetAmplitude", "SetOutput", "GetOutput",
        "SetFunction", "GetFunction"}},
      {"specan.drv",
       "SpectrumAnalyzer",
       {"Open", "SetCenter", "SetSpan", "SetPoints", "GetPoints", "ReadTrace", "ReadTraceAscii",
        "ReadRamp", "PeakMarker"}},
      {"supply.drv",
       "Supply",
       {"Open", "SetVoltage", "GetVoltage", "SetCurrentLimit", "SetOutput", "SetMode", "GetMode",
        "Measure", "Temperature", "LoadCounts", "Settle"}},
  };
  // A wrong type name or method list is noted and the loop goes on to the next driver, but a wrong
  // number of types ends the whole test, because an ASSERT returns from the test body.
  for (const auto& c : cases) {
    // The directory is a macro set by the build, so the test doesn't depend on the directory it is
    // started from. ReadDriverFile throws when the file cannot be read or has a problem, and that
    // fails the test as an uncaught exception.
    const DriverFile f = ReadDriverFile(std::string(HALVOD_TEST_DRIVERS_DIR) + "/" + c.file);
    // Must be an ASSERT, since types[0] is read in the following lines and would be out of range
    // for an empty list.
    ASSERT_EQ(f.types.size(), 1u) << c.file;
    EXPECT_EQ(f.types[0].name, c.type);
    std::vector<std::string> names;
    for (const MethodDef& m : f.types[0].methods) names.push_back(m.name);
    EXPECT_EQ(names, c.methods) << c.file;
  }
  const DriverFile dmm = ReadDriverFile(std::string(HALVOD_TEST_DRIVERS_DIR) + "/dmm.drv");
  // Index 1 is the second of the two Open methods, the one with an extra argument. These fixed
  // indexes follow the name lists above, so a method inserted earlier in a driver moves them.
  const MethodDef& open2 = dmm.types[0].methods[1];
  // Stops here unless there are two arguments, because the next line reads the second one. The
  // first argument of an open method is the resource and carries no setting; the one after it must
  // name the session setting it changes.
  ASSERT_EQ(open2.arguments.size(), 2u);
  EXPECT_EQ(open2.arguments[1].setting, "timeout");
  const DriverFile sa = ReadDriverFile(std::string(HALVOD_TEST_DRIVERS_DIR) + "/specan.drv");
  // Counting from Open as 0, index 5 is ReadTrace; index 8, used further down, is PeakMarker,
  // whose single reply fills two results.
  const MethodDef& trace = sa.types[0].methods[5];
  ASSERT_EQ(trace.setup.size(), 1u);
  // The setup command is stored apart from the query and as plain text, so the test can compare it
  // word for word.
  EXPECT_EQ(trace.setup[0].text, "FORM REAL");
  EXPECT_EQ(trace.results[0].form, ArrayForm::kBlock);
  EXPECT_EQ(trace.results[0].element, BlockElement::kFloat64);
  // False means little-endian elements. ReadsEveryPart covers the other order with byte_order:
  // big.
  EXPECT_FALSE(trace.results[0].big_endian);
  EXPECT_EQ(sa.types[0].methods[8].results.size(), 2u);
  // Every method of the supply that names {ch} takes the output first.
  const DriverFile ps = ReadDriverFile(std::string(HALVOD_TEST_DRIVERS_DIR) + "/supply.drv");
  // Goes over all methods rather than a chosen few, so a method added to supply.drv is checked as
  // well. One that doesn't name {ch} has to be added to the exceptions in per_output.
  for (const MethodDef& m : ps.types[0].methods) {
    const bool per_output = m.name != "Open" && m.name != "LoadCounts";
    // The emptiness test comes first, so a method without arguments counts as false instead of
    // reading arguments[0] of an empty list. The comparison then works in both directions: a
    // missing channel argument fails, and so does one where none belongs.
    ASSERT_EQ(!m.arguments.empty() && m.arguments[0].implicit_channel, per_output) << m.name;
  }
}

TEST(DriverFileTest, ReadsEveryPart) {
  const DriverFile f = ParseDriverFile("t.drv", R"(description: test meter
types:
  - name: Meter
    session:
      timeout: 0.25
      write_termination: "\r\n"
      read_termination: "\r"
      check_errors: yes
      error_query: "SYST:ERR:NEXT?"
    methods:
      - name: Open
        open: true
        arguments:
          - {name: resource, type: String}
          - {name: check, type: Bool, setting: check_errors}
      - name: Conf
        setup: ["*CLS", "MODE {mode}"]
        write: "CONF {level:%.3f}"
        check_errors: false
        arguments:
          - {name: mode, type: String, values: [FAST, SLOW]}
          - {name: level, type: Double}
      - name: Ints
        query: "INTS?"
        results:
          - {name: v, type: "Int32[]", format: block, element: int16, byte_order: big}
)");
  // The lines below index types[0] and keep a reference to it, so the test must stop here if the
  // count is wrong.
  ASSERT_EQ(f.types.size(), 1u);
  const TypeDef& t = f.types[0];
  EXPECT_EQ(f.description, "test meter");
  // The file gives seconds and the model holds milliseconds: 0.25 becomes 250. The fraction shows
  // that the value isn't cut to whole seconds on the way.
  EXPECT_EQ(t.session.timeout->count(), 250);
  EXPECT_EQ(t.session.write_termination, "\r\n");
  // A single character, unlike the write termination, which is a string and may hold "\r\n". This
  // is why a read termination of two characters is refused in the table of bad files.
  EXPECT_EQ(t.session.read_termination, '\r');
  // The file says yes, not true, so this also checks that the YAML word is taken as a truth value.
  EXPECT_TRUE(t.session.check_errors);
  EXPECT_EQ(t.session.error_query, "SYST:ERR:NEXT?");
  const MethodDef& conf = t.methods[1];
  // No key names the kind. It follows from which command key the method has: write here gives
  // kWrite, and the setup list beside it doesn't change that.
  EXPECT_EQ(conf.kind, MethodKind::kWrite);
  EXPECT_EQ(conf.line, 16);
  EXPECT_EQ(conf.setup.size(), 2u);
  // The session of this type has check_errors on, so false here shows that the method's own key is
  // read and that the session's value doesn't replace it.
  EXPECT_EQ(conf.check_errors, false);
  EXPECT_EQ(conf.arguments[0].values, (std::vector<std::string>{"FAST", "SLOW"}));
  const ResultDef& ints = t.methods[2].results[0];
  // The result type and the block element are separate: the block holds 16-bit integers, and the
  // caller gets an array of Int32. The type is quoted in the text because brackets have a meaning
  // of their own inside a YAML flow map.
  EXPECT_EQ(ints.type, ValueType::kInt32Array);
  EXPECT_EQ(ints.element, BlockElement::kInt16);
  EXPECT_TRUE(ints.big_endian);
}

TEST(DriverFileTest, RefusesBadFilesWithLineAndReason) {
  // The texts are C++ strings holding YAML, so escapes are undone twice: \\n in the source reaches
  // the reader as a backslash and n, and the YAML double quotes then make it a line break. Cases
  // about the session or the type as a whole can't use kHead and spell out a complete type, with
  // their own line numbers.
  const struct {
    const char* what;
    std::string text;
    std::string problem;  // the first (or only) problem reported
  } cases[] = {
      {"syntax error", "types:\n  - name: [Meter\n",
       "t.drv:3: YAML syntax error: end of sequence flow not found"},
      {"empty file", "", "t.drv:1: the file is empty (a driver needs \"types\")"},
      {"not a map", "- a\n- b\n", "t.drv:1: the driver file must be a map of keys and values"},
      {"no types", "description: x\n",
       "t.drv:1: the driver needs \"types\", a list of instrument types"},
      {"unknown top key", "typs: []\n",
       "t.drv:1: unknown key \"typs\" in the driver file (expected description, types)"},
      {"type without methods", "types:\n  - name: Meter\n",
       "t.drv:2: type Meter needs \"methods\", a list of its methods"},
      {"type without open",
       "types:\n  - name: M\n    methods:\n      - {name: Rst, write: \"*RST\"}\n",
       "t.drv:2: type M has no method that opens a session (open: true)"},
      {"two types of one name",
       kHead + "  - name: Meter\n    methods:\n      - {name: Open, open: true, arguments: [{name: "
               "r, type: String}]}\n",
       "t.drv:8: two types named Meter"},
      {"unknown type name",
       kHead + "      - name: Get\n        query: \"V?\"\n        results:\n          - {name: v, "
               "type: Float}\n",
       "t.drv:11: unknown type name \"Float\" of result v of method Get (expected Double, Int32, "
       "Bool, Byte, Complex, String, Double[], Int32[], Byte[])"},
      {"missing command",
       kHead + "      - name: Get\n        results:\n          - {name: v, type: Double}\n",
       "t.drv:8: method Get has no command (write, query, open: true or close: true)"},
      {"two commands", kHead + "      - name: Get\n        write: \"A\"\n        query: \"B?\"\n",
       "t.drv:10: method Get has both \"write\" and \"query\" (one command per method)"},
      {"placeholder without argument",
       kHead + "      - name: Set\n        write: \"FREQ {frq}\"\n        arguments:\n          - "
               "{name: freq, type: Double}\n",
       "t.drv:9: method Set: the write command \"FREQ {frq}\": placeholder {frq} names no argument "
       "of the method"},
      {"unused argument",
       kHead + "      - name: Set\n        write: \"FREQ 5\"\n        arguments:\n          - "
               "{name: freq, type: Double}\n",
       "t.drv:11: method Set: argument freq is sent by no command (no {freq} placeholder)"},
      {"query without question mark",
       kHead + "      - name: Get\n        query: \"MEAS\"\n        results: [{name: v, type: "
               "Double}]\n",
       "t.drv:9: method Get: the query command \"MEAS\" is no query: its header does not end in "
       "\"?\""},
      {"write that asks", kHead + "      - name: Get\n        write: \"MEAS?\"\n",
       "t.drv:9: method Get: the write command \"MEAS?\" asks for a reply that nothing would read "
       "(make it a query)"},
      {"query without results", kHead + "      - name: Get\n        query: \"MEAS?\"\n",
       "t.drv:8: method Get is a query without results (declare what the reply holds)"},
      {"write with results",
       kHead + "      - name: Set\n        write: \"RST\"\n        results: [{name: v, type: "
               "Double}]\n",
       "t.drv:10: method Set has results but no query to read them from"},
      {"unknown method key", kHead + "      - name: Get\n        quer: \"V?\"\n",
       "t.drv:9: unknown key \"quer\" in a method of type Meter (expected name, arguments, "
       "results, write, query, read, setup, open, close, check_errors, wait_complete, timeout, "
       "status_byte, wait_srq, trigger, clear, remote, local, lock, unlock)"},
      {"key twice",
       kHead + "      - name: Get\n        query: \"V?\"\n        query: \"W?\"\n        results: "
               "[{name: v, type: Double}]\n",
       "t.drv:10: key \"query\" given twice in a method of type Meter"},
      {"method without name",
       kHead + "      - query: \"V?\"\n        results: [{name: v, type: Double}]\n",
       "t.drv:8: a method of type Meter has no \"name\""},
      {"argument without type",
       kHead + "      - name: Set\n        write: \"F {f}\"\n        arguments:\n          - "
               "{name: f}\n",
       "t.drv:11: argument f of method Set has no \"type\""},
      {"bad argument name",
       kHead + "      - name: Set\n        write: \"F\"\n        arguments:\n          - {name: "
               "\"a b\", type: Double}\n",
       "t.drv:11: argument name \"a b\" of method Set must be a word of letters, digits and _"},
      {"two arguments of one name",
       kHead + "      - name: Set\n        write: \"F {f}\"\n        arguments:\n          - "
               "{name: f, type: Double}\n          - {name: f, type: Double}\n",
       "t.drv:12: method Set has two arguments named f"},
      {"bad format",
       kHead + "      - name: Set\n        write: \"F {f:%d}\"\n        arguments:\n          - "
               "{name: f, type: Double}\n",
       "t.drv:9: method Set: the write command \"F {f:%d}\": placeholder {f} has format \"%d\", "
       "which does not suit a Double (expected a conversion such as %.6g)"},
      {"unbalanced brace",
       kHead + "      - name: Set\n        write: \"F {f\"\n        arguments:\n          - {name: "
               "f, type: Double}\n",
       "t.drv:9: method Set: the write command \"F {f\": a \"{\" without its \"}\" (write \"{{\" "
       "for a brace)"},
      {"values on a truth value",
       kHead + "      - name: Set\n        write: \"F {f}\"\n        arguments:\n          - "
               "{name: f, type: Bool, values: [A]}\n",
       "t.drv:11: argument f of method Set: enumerated \"values\" need the type String"},
      {"words as the values of a number",
       kHead + "      - name: Set\n        write: \"F {f}\"\n        arguments:\n          - "
               "{name: f, type: Double, values: [A]}\n",
       "t.drv:11: argument f of method Set: every entry of \"values\" must be a Double"},
      {"array among results",
       kHead + "      - name: Get\n        query: \"V?\"\n        results:\n          - {name: a, "
               "type: Double}\n          - {name: b, type: \"Double[]\"}\n",
       "t.drv:11: method Get: the array result b must be the method's only result"},
      {"block without element",
       kHead + "      - name: Get\n        query: \"V?\"\n        results:\n          - {name: a, "
               "type: \"Double[]\", format: block}\n",
       "t.drv:11: result a of method Get: a block result needs \"element\" (int8, uint8, int16, "
       "int32, float32 or float64)"},
      {"unknown element",
       kHead + "      - name: Get\n        query: \"V?\"\n        results:\n          - {name: a, "
               "type: \"Double[]\", format: block, element: float16}\n",
       "t.drv:11: result a of method Get: unknown block element \"float16\" (expected int8, uint8, "
       "int16, int32, float32, float64)"},
      {"float block into ints",
       kHead + "      - name: Get\n        query: \"V?\"\n        results:\n          - {name: a, "
               "type: \"Int32[]\", format: block, element: float32}\n",
       "t.drv:11: result a of method Get: float32 elements cannot fill an Int32[]"},
      {"unknown byte order",
       kHead + "      - name: Get\n        query: \"V?\"\n        results:\n          - {name: a, "
               "type: \"Double[]\", format: block, element: int8, byte_order: middle}\n",
       "t.drv:11: result a of method Get: unknown byte order \"middle\" (expected little or big)"},
      {"format on a scalar",
       kHead + "      - name: Get\n        query: \"V?\"\n        results:\n          - {name: a, "
               "type: Double, format: block}\n",
       "t.drv:11: result a of method Get: \"format\" is for array results only"},
      {"open without resource", kHead + "      - name: Open2\n        open: true\n",
       "t.drv:8: method Open2 opens a session: its first argument must be the resource, a String"},
      {"open argument without setting",
       kHead + "      - name: Open2\n        open: true\n        arguments:\n          - {name: r, "
               "type: String}\n          - {name: t, type: Double}\n",
       "t.drv:12: method Open2: argument t needs \"setting\" (timeout, write_termination, "
       "read_termination or check_errors)"},
      {"setting of the wrong type",
       kHead + "      - name: Open2\n        open: true\n        arguments:\n          - {name: r, "
               "type: String}\n          - {name: t, type: String, setting: timeout}\n",
       "t.drv:12: argument t of method Open2 sets \"timeout\" and must be a Double"},
      {"unknown setting",
       kHead + "      - name: Open2\n        open: true\n        arguments:\n          - {name: r, "
               "type: String}\n          - {name: t, type: Double, setting: speed}\n",
       "t.drv:12: unknown session setting \"speed\" of argument t of method Open2 (expected "
       "timeout, write_termination, read_termination, check_errors)"},
      {"open: false", kHead + "      - name: Open2\n        open: false\n",
       "t.drv:9: method Open2: \"open\" may only be true"},
      {"close with arguments",
       kHead + "      - name: Close\n        close: true\n        arguments: [{name: x, type: "
               "Double}]\n",
       "t.drv:10: method Close closes the session and takes no arguments"},
      {"setup that asks",
       kHead + "      - name: Get\n        setup: \"FORM?\"\n        query: \"V?\"\n        "
               "results: [{name: v, type: Double}]\n",
       "t.drv:9: method Get: the setup command \"FORM?\" asks for a reply that nothing would read "
       "(make it a query)"},
      {"bad timeout",
       "types:\n  - name: M\n    session:\n      timeout: -1\n    methods:\n      - {name: Open, "
       "open: true, arguments: [{name: r, type: String}]}\n",
       "t.drv:4: the timeout must be above 0 and at most 3600 seconds"},
      {"timeout not a number",
       "types:\n  - name: M\n    session:\n      timeout: soon\n    methods:\n      - {name: Open, "
       "open: true, arguments: [{name: r, type: String}]}\n",
       "t.drv:4: session setting \"timeout\" must be a number"},
      {"long read termination",
       "types:\n  - name: M\n    session:\n      read_termination: \"\\r\\n\"\n    methods:\n      "
       "- {name: Open, open: true, arguments: [{name: r, type: String}]}\n",
       "t.drv:4: the read termination must be one character"},
      {"command with a line break", kHead + "      - name: Set\n        write: \"A\\nB\"\n",
       "t.drv:9: method Set: the write command holds a line break or control character (one "
       "command per text)"},
  };
  // A case that is wrongly accepted adds a failure without leaving the loop, so one run shows all
  // failing cases. The name of the case goes into each failure, since the loop gives no other hint
  // of which row it was.
  for (const auto& c : cases) {
    try {
      ParseDriverFile("t.drv", c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::string& why) {
      // One mistake can lead to further problems, and a case states just the first. Cutting at the
      // separator turns "a****b" into "a"; without a separator find gives npos, and substr then
      // returns the whole text. The full message is still printed on failure, which helps when the
      // order of the checks has changed.
      EXPECT_EQ(why.substr(0, why.find("****")), c.problem) << c.what << "\nall: " << why;
    }
  }
}

// Every new key refused where it does not belong, with the line and why.
// Each case adds one method at line 8 whose argument or result is at line 9
// or 10 (flow style keeps a case on few lines).
TEST(DriverFileTest, RefusesMisusedMeaningKeys) {
  auto set = [](const std::string& arg) {
    return kHead + "      - name: Set\n        write: \"S {x}\"\n        arguments: [" + arg +
           "]\n";
  };
  auto get = [](const std::string& result) {
    return kHead + "      - name: Get\n        query: \"G?\"\n        results: [" + result + "]\n";
  };
  const std::string channels =
      "types:\n  - name: M\n    channels: CH1\n    methods:\n      - {name: Open, open: true, "
      "arguments: [{name: r, type: String}]}\n";
  const struct {
    const char* what;
    std::string text;
    std::string problem;
  } cases[] = {
      {"map on an array", set("{name: x, type: \"Double[]\", map: {A: 1}}"),
       "t.drv:10: argument x of method Set: \"map\" is for Double, Int32, Byte, Bool and String"},
      {"map not a map", set("{name: x, type: Int32, map: [A, B]}"),
       "t.drv:10: argument x of method Set: \"map\" must map words to values, such as {ON: 1, "
       "OFF: 0}"},
      {"map to a word for a number", set("{name: x, type: Int32, map: {A: on}}"),
       "t.drv:10: argument x of method Set: the word \"A\" must map to a number"},
      {"map to a fraction for an Int32", set("{name: x, type: Int32, map: {A: 1.5}}"),
       "t.drv:10: argument x of method Set: the word \"A\" maps to 1.5, which is not an Int32"},
      {"map to a number for a Bool", set("{name: x, type: Bool, map: {A: 2}}"),
       "t.drv:10: argument x of method Set: the word \"A\" must map to true or false"},
      {"one word twice", set("{name: x, type: Int32, map: {A: 1, a: 2}}"),
       "t.drv:10: argument x of method Set: the word \"a\" is mapped twice"},
      {"two words for one value", set("{name: x, type: Int32, map: {A: 1, B: 1}}"),
       "t.drv:10: argument x of method Set: two words map to 1 (each value needs one word)"},
      {"map beside a range", set("{name: x, type: Int32, map: {A: 1}, min: 0}"),
       "t.drv:10: argument x of method Set: \"map\" says what is sent; \"min\" cannot be given "
       "beside it"},
      {"min on a text", set("{name: x, type: String, min: 0}"),
       "t.drv:10: argument x of method Set: \"min\" is for numbers (Double, Int32, Byte and "
       "their arrays)"},
      {"min not a number", set("{name: x, type: Double, min: low}"),
       "t.drv:10: argument x of method Set: \"min\" must be a number"},
      {"fraction as an Int32 limit", set("{name: x, type: Int32, max: 2.5}"),
       "t.drv:10: argument x of method Set: \"max\" must be a whole number that fits an Int32"},
      {"max below min", set("{name: x, type: Double, min: 5, max: 1}"),
       "t.drv:10: argument x of method Set: \"max\" is below \"min\""},
      {"values beside a range", set("{name: x, type: Double, values: [1, 2], max: 3}"),
       "t.drv:10: argument x of method Set: give either \"values\" or \"min\"/\"max\", not both"},
      {"clamp without a range", set("{name: x, type: Double, clamp: true}"),
       "t.drv:10: argument x of method Set: \"clamp\" needs \"min\" or \"max\" to clamp to"},
      {"empty unit", set("{name: x, type: Double, unit: \" \"}"),
       "t.drv:10: argument x of method Set: \"unit\" must be a word such as V or Hz"},
      {"block on a scalar", set("{name: x, type: Double, format: block}"),
       "t.drv:10: argument x of method Set: \"format\" is for array arguments only"},
      {"block without element", set("{name: x, type: \"Double[]\", format: block}"),
       "t.drv:10: argument x of method Set: a block argument needs \"element\" (int8, uint8, "
       "int16, int32, float32 or float64)"},
      {"header digits without block", set("{name: x, type: \"Double[]\", header_digits: 9}"),
       "t.drv:10: argument x of method Set: \"header_digits\" needs format: block"},
      {"header digits out of range",
       set("{name: x, type: \"Double[]\", format: block, element: int8, header_digits: 10}"),
       "t.drv:10: argument x of method Set: \"header_digits\" must be 1 to 9"},
      {"block placeholder with a format",
       kHead + "      - name: Set\n        write: \"S {x:%d}\"\n        arguments: [{name: x, "
               "type: \"Int32[]\", format: block, element: int8}]\n",
       "t.drv:10: method Set: placeholder {x:%d} of a block argument takes no format"},
      {"map on a result array", get("{name: v, type: \"Int32[]\", map: {A: 1}}"),
       "t.drv:10: result v of method Get: \"map\" is for Double, Int32, Byte, Bool and String"},
      {"scale on an Int32", get("{name: v, type: Int32, scale: 2}"),
       "t.drv:10: result v of method Get: \"scale\" needs the type Double or Double[]"},
      {"zero scale", get("{name: v, type: Double, scale: 0}"),
       "t.drv:10: result v of method Get: \"scale\" must be a finite number other than 0"},
      {"offset not a number", get("{name: v, type: Double, offset: x}"),
       "t.drv:10: result v of method Get: \"offset\" must be a number"},
      {"round on a Double", get("{name: v, type: Double, round: true}"),
       "t.drv:10: result v of method Get: \"round\" needs the type Int32, Byte, Int32[] or Byte[]"},
      {"round on a block",
       get("{name: v, type: \"Int32[]\", format: block, element: int16, round: true}"),
       "t.drv:10: result v of method Get: \"round\" is for numbers in text; a block holds whole "
       "numbers already"},
      {"read without results", kHead + "      - {name: Fetch, read: true}\n",
       "t.drv:8: method Fetch reads a reply without results (declare what the reply holds)"},
      {"read false", kHead + "      - {name: Fetch, read: false}\n",
       "t.drv:8: method Fetch: \"read\" may only be true"},
      {"read and query", kHead + "      - {name: Fetch, read: true, query: \"A?\"}\n",
       "t.drv:8: method Fetch has both \"query\" and \"read\" (one command per method)"},
      {"wait on a query",
       kHead + "      - {name: G, query: \"G?\", wait_complete: true, results: [{name: v, type: "
               "Double}]}\n",
       "t.drv:8: method G: \"wait_complete\" is for write methods (it asks *OPC? after the "
       "command)"},
      {"method timeout too long", kHead + "      - {name: S, write: \"S\", timeout: 4000}\n",
       "t.drv:8: the timeout must be above 0 and at most 3600 seconds"},
      {"timeout on close", kHead + "      - {name: C, close: true, timeout: 1}\n",
       "t.drv:8: method C: \"timeout\" is for write, query and read methods (an open method's "
       "argument may set the session's)"},
      {"channels not a list", channels,
       "t.drv:3: type M: \"channels\" must list the channel ids, such as [1, 2, 3]"},
      {"channel id with a blank",
       "types:\n  - name: M\n    channels: [\"1 2\"]\n    methods:\n      - {name: Open, open: "
       "true, arguments: [{name: r, type: String}]}\n",
       "t.drv:3: type M: every channel id must be one word (no blank, ; , or quote)"},
      {"channel twice",
       "types:\n  - name: M\n    channels: [A, a]\n    methods:\n      - {name: Open, open: true, "
       "arguments: [{name: r, type: String}]}\n",
       "t.drv:3: type M: channel a is listed twice"},
      {"channel without a channel list", kHead + "      - {name: S, write: \"S{ch} 1\"}\n",
       "t.drv:8: method S: the write command \"S{ch} 1\": placeholder {ch} names no argument of "
       "the method"},
      {"unquoted array type in a flow",
       kHead + "      - {name: G, query: \"G?\", results: [{name: v, type: Double[]}]}\n",
       "t.drv:8: YAML syntax error: end of map flow not found"},
  };
  // Same pattern as in the table of bad files: note the failure and carry on with the next row.
  for (const auto& c : cases) {
    try {
      ParseDriverFile("t.drv", c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::string& why) {
      // Again only the text before the first separator is compared, so a row need not list
      // problems that follow from the first one.
      EXPECT_EQ(why.substr(0, why.find("****")), c.problem) << c.what << "\nall: " << why;
    }
  }
  // The syntax error says what to write instead.
  try {
    // Takes the last row of the table: the size of the array divided by the size of one row, minus
    // one. A row added at the end would be parsed here instead, and the hint would not be found.
    // Nothing needs to fail here if the text is accepted, as the loop above has already reported
    // that.
    ParseDriverFile("t.drv", cases[sizeof cases / sizeof cases[0] - 1].text);
  } catch (const std::string& why) {
    // Inside a flow map a plain word ends at a bracket, so in type: Double[] the reader meets "["
    // where a comma or "}" should be, and the YAML message alone doesn't explain that. The hint is
    // searched for in the whole message, because the part before the first separator is just the
    // syntax error itself, as the table row shows.
    EXPECT_NE(why.find("must be quoted, as in type: \"Double[]\""), std::string::npos) << why;
  }
}

// The accepting side of the meaning keys whose misuse is tested above. Each method carries another
// group of them, and the checks reach the methods by position: Open is 0, SetVolts 1, GetMode 2,
// Select 3, Other 4, Fetch 5 and Run 6.
TEST(DriverFileTest, ReadsMeaningKeys) {
  const DriverFile f = ParseDriverFile(
      "t.drv",
      "types:\n"
      "  - name: Supply\n"
      "    channels: [1, 2]\n"
      "    methods:\n"
      "      - {name: Open, open: true, arguments: [{name: r, type: String}]}\n"
      "      - name: SetVolts\n"
      "        write: \"SOUR{ch}:VOLT {v}\"\n"
      "        arguments: [{name: v, type: Double, min: 0, max: 30, clamp: true, unit: V}]\n"
      "      - name: GetMode\n"
      "        query: \"MODE?\"\n"
      "        results: [{name: m, type: Int32, map: {CV: 0, CC: 1}, unit: mode}]\n"
      "      - name: Select\n"
      "        write: \"INST:SEL {name}\"\n"
      "        arguments: [{name: name, type: String, map: {OUT1: \"1\", OUT2: \"2\"}}]\n"
      "      - {name: Other, write: \"OTH {ch}\", arguments: [{name: ch, type: String}]}\n"
      "      - {name: Fetch, read: true, timeout: 2.5, results: [{name: v, type: Double}]}\n"
      "      - {name: Run, write: \"INIT\", wait_complete: true}\n");
  const TypeDef& t = f.types[0];
  // Channel ids are kept as text even when the file writes them as numbers, so ids such as CH1 and
  // 1 fit the same list.
  EXPECT_EQ(t.channels, (std::vector<std::string>{"1", "2"}));
  const MethodDef& volts = t.methods[1];
  // The file declares one argument, v, and the model has two. Since the type lists channels and
  // the command names {ch}, the reader puts a channel argument in front, and every index after it
  // moves up by one.
  ASSERT_EQ(volts.arguments.size(), 2u);
  EXPECT_EQ(volts.arguments[0].name, "ch");
  EXPECT_TRUE(volts.arguments[0].implicit_channel);
  // With the ids 1 and 2 the added argument is an Int32, and the ids themselves become its only
  // valid values, so a channel 3 is outside the limits without a rule of its own.
  EXPECT_EQ(volts.arguments[0].type, ValueType::kInt32);
  EXPECT_EQ(volts.arguments[0].limits.valid, (std::vector<double>{1, 2}));
  EXPECT_EQ(volts.arguments[1].unit, "V");
  // The limits stay attached to v, the declared argument, now at index 1. clamp is accepted here
  // because a min and a max are given; alone it is refused.
  EXPECT_EQ(*volts.arguments[1].limits.max, 30);
  EXPECT_TRUE(volts.arguments[1].limits.clamp);
  const ResultDef& mode = t.methods[2].results[0];
  // Guards the two lines that read map[1].
  ASSERT_EQ(mode.map.size(), 2u);
  // The map keeps the order of the file: CV: 0 is entry 0 and CC: 1 is entry 1. A container sorted
  // by word would put CC first and break this check.
  EXPECT_EQ(mode.map[1].word, "CC");
  EXPECT_EQ(*mode.map[1].number, 1);
  EXPECT_EQ(mode.unit, "mode");
  // Select belongs to the same type with channels, but its command names no {ch}, so listing
  // channels alone adds no argument.
  EXPECT_EQ(t.methods[3].arguments.size(), 1u) << "no {ch}: no channel argument";
  // Other uses {ch} and declares an argument of that name, a String. The placeholder is then bound
  // to the declared argument, and no channel argument is added beside it.
  EXPECT_FALSE(t.methods[4].arguments[0].implicit_channel) << "a declared ch is the method's own";
  // A read method sends no command and takes a reply that is already due, so it has a kind apart
  // from a query. Its timeout of 2.5 seconds is its own and is stored as 2500 milliseconds.
  EXPECT_EQ(t.methods[5].kind, MethodKind::kRead);
  EXPECT_EQ(t.methods[5].timeout->count(), 2500);
  EXPECT_TRUE(t.methods[6].wait_complete);
}

TEST(DriverFileTest, ReportsEveryProblemOfAFile) {
  try {
    // The two mistakes are in different methods and at different depths, an unknown type in A and
    // a placeholder without an argument in B. Reporting both shows that the reader goes on to the
    // next method after a problem instead of stopping at the first.
    ParseDriverFile("t.drv", kHead +
                                 "      - name: A\n"                           // 8
                                 "        query: \"A?\"\n"                     // 9
                                 "        results: [{name: v, type: Real}]\n"  // 10
                                 "      - name: B\n"                           // 11
                                 "        write: \"B {x}\"\n");                // 12
    ADD_FAILURE();
  } catch (const std::string& why) {
    // Compared whole, unlike the tables above: this fixes the number of problems, their order by
    // line (10, then 12) and the separator with nothing before, after or around it.
    EXPECT_EQ(why,
              "t.drv:10: unknown type name \"Real\" of result v of method A (expected Double, "
              "Int32, Bool, Byte, Complex, String, Double[], Int32[], Byte[])****"
              "t.drv:12: method B: the write command \"B {x}\": placeholder {x} names no "
              "argument of the method");
  }
}

// What the file says is quoted so that each problem stays one line and the
// "****" between problems stays a separator (found by fuzz_driver_file).
TEST(DriverFileTest, QuotedTextCannotSplitAProblem) {
  // In a run of four stars the last one is written as \x2a, so "re****sults" becomes
  // "re***\x2asults" and can't be taken for the separator. A line break becomes \x0a, which keeps
  // the problem on one line. The text stays recognisable, as only the characters that would do
  // harm are replaced.
  const struct {
    const char* what;
    std::string text;
    std::string problem;
  } cases[] = {
      {"separator in a key", kHead + "      - {name: A, re****sults: 1, close: true}\n",
       "t.drv:8: unknown key \"re***\\x2asults\" in a method of type Meter (expected name, "
       "arguments, results, write, query, read, setup, open, close, check_errors, wait_complete, "
       "timeout, status_byte, wait_srq, trigger, clear, remote, local, lock, unlock)"},
      {"line break in a name", kHead + "      - {name: \"A\\nB\", close: true}\n",
       "t.drv:8: method name \"A\\x0aB\" must be one word"},
  };
  for (const auto& c : cases) {
    try {
      ParseDriverFile("t.drv", c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::string& why) {
      // The message is compared in full, not up to the first separator, so a separator let through
      // from the quoted text, or an additional problem, fails the case.
      EXPECT_EQ(why, c.problem) << c.what;
    }
  }
}

TEST(DriverFileTest, UnreadableFile) {
  // Checks that the failure arrives as a std::string, the same type as for bad contents, so a
  // caller needs one handler for both. The wording isn't compared.
  EXPECT_THROW(ReadDriverFile("/nonexistent/x.drv"), std::string);
}

}  // namespace
}  // namespace driver
}  // namespace halvod

namespace halvod {
namespace driver {
namespace {

// Status, service request, instrument operation and hold methods, and the
// hold and serial session settings: read when well written, refused with
// line and reason otherwise.
TEST(DriverFileTest, InstrumentOperationsAndHoldSettings) {
  // One method of each kind, in flow style to keep the text short. The session mixes settings with
  // fields of their own (exclusive, lock_timeout) and serial settings, which end up together in
  // one list.
  const DriverFile f = ParseDriverFile(
      "t.drv",
      "types:\n  - name: M\n    session: {exclusive: true, lock_timeout: 1.5, baud: "
      "115200, parity: even, stop_bits: 2}\n    methods:\n"
      "      - {name: Open, open: true, arguments: [{name: r, type: String}, {name: b, "
      "type: Int32, setting: baud}]}\n"
      "      - {name: Stb, status_byte: true, results: [{name: s, type: Int32}]}\n"
      "      - {name: Srq, wait_srq: 2.5}\n"
      "      - {name: Trg, trigger: true}\n"
      "      - {name: Clr, clear: true}\n"
      "      - {name: Rem, remote: true}\n"
      "      - {name: Loc, local: true}\n"
      "      - {name: Lock, lock: true, arguments: [{name: lease, type: Double}]}\n"
      "      - {name: Unlock, unlock: true}\n");
  const TypeDef& t = f.types[0];
  EXPECT_TRUE(t.session.exclusive);
  EXPECT_EQ(t.session.lock_timeout, std::chrono::milliseconds(1500));
  // Serial settings are held as pairs of name and text: the numbers 115200 and 2 come back as
  // strings. The comparison depends on order, and the order here is that of the file.
  const std::vector<std::pair<std::string, std::string>> serial = {
      {"baud", "115200"}, {"parity", "even"}, {"stop_bits", "2"}};
  EXPECT_EQ(t.session.serial, serial);
  // Lies parallel to the methods in the text, entry for entry, so a method added or moved there
  // needs the same change here.
  const MethodKind kinds[] = {
      MethodKind::kOpen,    MethodKind::kStatusByte, MethodKind::kWaitServiceRequest,
      MethodKind::kTrigger, MethodKind::kClear,      MethodKind::kRemote,
      MethodKind::kLocal,   MethodKind::kLock,       MethodKind::kUnlock};
  // Must stop the test on a different count, since the loop after it uses one index for both lists
  // and would run past the end of kinds.
  ASSERT_EQ(t.methods.size(), std::size(kinds));
  for (size_t k = 0; k < t.methods.size(); ++k) EXPECT_EQ(t.methods[k].kind, kinds[k]) << k;
  // The value of wait_srq is both the mark of the kind and the time to wait: 2.5 seconds are
  // stored as 2500 milliseconds. The other operation keys just take true.
  EXPECT_EQ(t.methods[2].wait, std::chrono::milliseconds(2500));

  const std::string head =
      "types:\n  - name: M\n    methods:\n      - {name: Open, open: true, arguments: [{name: r, "
      "type: String}]}\n";  // lines 1-4; a case's method is line 5
  // These rows have no name of their own; the expected problem is what identifies a row in a
  // failure.
  const struct {
    std::string text;
    std::string problem;
  } cases[] = {
      {head + "      - {name: S, status_byte: true}\n",
       "t.drv:5: method S reads the status byte: it has one result, an Int32 or a Byte"},
      {head + "      - {name: S, status_byte: true, results: [{name: s, type: String}]}\n",
       "t.drv:5: method S reads the status byte: it has one result, an Int32 or a Byte"},
      {head + "      - {name: W, wait_srq: 0}\n",
       "t.drv:5: method W: \"wait_srq\" takes seconds above 0 and at most 3600"},
      {head + "      - {name: C, clear: false}\n", "t.drv:5: method C: \"clear\" may only be true"},
      {head + "      - {name: T, trigger: true, setup: \"*CLS\"}\n",
       "t.drv:5: method T: \"setup\" is for write and query methods"},
      {head + "      - {name: L, lock: true, arguments: [{name: x, type: String}]}\n",
       "t.drv:5: method L takes no argument or one Double (the lease in seconds)"},
      {head + "      - {name: U, unlock: true, arguments: [{name: x, type: Double}]}\n",
       "t.drv:5: method U takes no arguments"},
      {"types:\n  - name: M\n    session: {parity: mark}\n    methods:\n      - {name: Open, "
       "open: true, arguments: [{name: r, type: String}]}\n",
       "t.drv:3: serial setting parity \"mark\" is none of none, odd, even"},
  };
  for (const auto& c : cases) {
    try {
      ParseDriverFile("t.drv", c.text);
      ADD_FAILURE() << c.problem << ": accepted";
    } catch (const std::string& why) {
      // First problem only, as in the other tables, with the whole message printed when it
      // differs.
      EXPECT_EQ(why.substr(0, why.find("****")), c.problem) << "all: " << why;
    }
  }
}

// The file, or its refusal, as text: what two reads must agree on.
std::string Outcome(const std::string& text) {
  // Declared outside the try block because the model is written out after it; on a refusal the
  // function returns from the handler and this object isn't used.
  DriverFile f;
  try {
    f = ParseDriverFile("t.drv", text);
  } catch (const std::string& why) {
    // The prefix keeps a refusal from being mistaken for a model, whose text starts with the
    // description.
    return "refused: " + why;
  }
  // Only what is written out from here on takes part in the comparison of the two readers, so a
  // new field of the model has to be added here to be covered. Lists such as channels, setup,
  // values and map are represented by their size.
  std::string out = f.description + "\n";
  for (const TypeDef& t : f.types) {
    // An unset timeout is shown as -1. No timeout from a file can look like that, because the
    // reader refuses values that aren't above 0.
    out += "type " + t.name + " channels " + std::to_string(t.channels.size()) + " timeout " +
           std::to_string(t.session.timeout ? t.session.timeout->count() : -1) + "\n";
    for (const MethodDef& m : t.methods) {
      // The line is part of the text, so the two readers must agree on where a method stands and
      // not merely on what it says. The kind is converted to its number, as an enum has no text
      // form of its own here.
      out += " method " + m.name + "@" + std::to_string(m.line) + " kind " +
             std::to_string(int(m.kind)) + " command [" + m.command.text + "] setup " +
             std::to_string(m.setup.size()) + "\n";
      for (const ArgDef& a : m.arguments) {
        out += "  arg " + a.name + "@" + std::to_string(a.line) + " " + TypeName(a.type) + " [" +
               a.unit + "] values " + std::to_string(a.values.size()) + " map " +
               std::to_string(a.map.size()) + " setting " + a.setting + "\n";
      }
      for (const ResultDef& r : m.results) {
        out += "  result " + r.name + " " + TypeName(r.type) + " [" + r.unit + "] scale " +
               std::to_string(r.scale) + "\n";
      }
    }
  }
  return out;
}

// Whichever YAML reader read it, a driver file reads the same: the example
// drivers, the test drivers (also with "\r\n" line ends) and every text one
// character away from them give the same file, or the same problems byte for
// byte.
TEST(DriverFileTest, ReadsTheSameThroughEitherYamlReader) {
  // The second directory is given relative to the first, so the two source directories must keep
  // their places to each other. If either is missing, directory_iterator throws and the test fails
  // instead of comparing nothing.
  const std::filesystem::path examples(HALVOD_TEST_DRIVERS_DIR);
  size_t compared = 0, files = 0;
  for (const std::filesystem::path& dir :
       {examples, examples / "../../tests/instruments/testing/drivers"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      // Skips whatever else lies in the directory. The iterator doesn't go into subdirectories, so
      // drivers placed deeper are not compared.
      if (e.path().extension() != ".drv") continue;
      ++files;
      for (const std::string& t : yamlfile::testing::QuickTextsAround(e.path())) {
        ++compared;
        // Both sides go through the same checks in ParseDriverFile, so a difference comes from how
        // the YAML was read. Many of the changed texts are bad files, and for those the refusals
        // must match. An ASSERT ends the test at the first difference, because a single
        // disagreement could repeat over a great many similar texts; the path and the text are
        // printed so it can be replayed.
        ASSERT_EQ(Outcome(t), Outcome(yamlfile::testing::ThroughTheCompleteReader(t)))
            << e.path() << ":\n"
            << t;
      }
    }
  }
  // Without these two counts the test would pass when no driver was found or no texts were
  // produced. The second asks for more than 100 texts per file on average, so six files need at
  // least 601 comparisons.
  EXPECT_GE(files, 6u);
  EXPECT_GT(compared, files * 100);
}

}  // namespace
}  // namespace driver
}  // namespace halvod

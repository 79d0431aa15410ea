#include "server/driver/driver_file.h"

#include <gtest/gtest.h>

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
  };
  for (const auto& c : cases) {
    const DriverFile f = ReadDriverFile(std::string(HALVOD_TEST_DRIVERS_DIR) + "/" + c.file);
    ASSERT_EQ(f.types.size(), 1u) << c.file;
    EXPECT_EQ(f.types[0].name, c.type);
    std::vector<std::string> names;
    for (const MethodDef& m : f.types[0].methods) names.push_back(m.name);
    EXPECT_EQ(names, c.methods) << c.file;
  }
  const DriverFile dmm = ReadDriverFile(std::string(HALVOD_TEST_DRIVERS_DIR) + "/dmm.drv");
  const MethodDef& open2 = dmm.types[0].methods[1];
  ASSERT_EQ(open2.arguments.size(), 2u);
  EXPECT_EQ(open2.arguments[1].setting, "timeout");
  const DriverFile sa = ReadDriverFile(std::string(HALVOD_TEST_DRIVERS_DIR) + "/specan.drv");
  const MethodDef& trace = sa.types[0].methods[5];
  ASSERT_EQ(trace.setup.size(), 1u);
  EXPECT_EQ(trace.setup[0].text, "FORM REAL");
  EXPECT_EQ(trace.results[0].form, ArrayForm::kBlock);
  EXPECT_EQ(trace.results[0].element, BlockElement::kFloat64);
  EXPECT_FALSE(trace.results[0].big_endian);
  EXPECT_EQ(sa.types[0].methods[8].results.size(), 2u);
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
  ASSERT_EQ(f.types.size(), 1u);
  const TypeDef& t = f.types[0];
  EXPECT_EQ(f.description, "test meter");
  EXPECT_EQ(t.session.timeout->count(), 250);
  EXPECT_EQ(t.session.write_termination, "\r\n");
  EXPECT_EQ(t.session.read_termination, '\r');
  EXPECT_TRUE(t.session.check_errors);
  EXPECT_EQ(t.session.error_query, "SYST:ERR:NEXT?");
  const MethodDef& conf = t.methods[1];
  EXPECT_EQ(conf.kind, MethodKind::kWrite);
  EXPECT_EQ(conf.line, 16);
  EXPECT_EQ(conf.setup.size(), 2u);
  EXPECT_EQ(conf.check_errors, false);
  EXPECT_EQ(conf.arguments[0].values, (std::vector<std::string>{"FAST", "SLOW"}));
  const ResultDef& ints = t.methods[2].results[0];
  EXPECT_EQ(ints.type, ValueType::kInt32Array);
  EXPECT_EQ(ints.element, BlockElement::kInt16);
  EXPECT_TRUE(ints.big_endian);
}

TEST(DriverFileTest, RefusesBadFilesWithLineAndReason) {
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
       "results, write, query, setup, open, close, check_errors, status_byte, wait_srq, trigger, "
       "clear, remote, local, lock, unlock)"},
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
      {"values on a number",
       kHead + "      - name: Set\n        write: \"F {f}\"\n        arguments:\n          - "
               "{name: f, type: Double, values: [A]}\n",
       "t.drv:11: argument f of method Set: enumerated \"values\" need the type String"},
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
  for (const auto& c : cases) {
    try {
      ParseDriverFile("t.drv", c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::string& why) {
      EXPECT_EQ(why.substr(0, why.find("****")), c.problem) << c.what << "\nall: " << why;
    }
  }
}

TEST(DriverFileTest, ReportsEveryProblemOfAFile) {
  try {
    ParseDriverFile("t.drv", kHead +
                                 "      - name: A\n"                           // 8
                                 "        query: \"A?\"\n"                     // 9
                                 "        results: [{name: v, type: Real}]\n"  // 10
                                 "      - name: B\n"                           // 11
                                 "        write: \"B {x}\"\n");                // 12
    ADD_FAILURE();
  } catch (const std::string& why) {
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
  const struct {
    const char* what;
    std::string text;
    std::string problem;
  } cases[] = {
      {"separator in a key", kHead + "      - {name: A, re****sults: 1, close: true}\n",
       "t.drv:8: unknown key \"re***\\x2asults\" in a method of type Meter (expected name, "
       "arguments, results, write, query, setup, open, close, check_errors, status_byte, wait_srq, "
       "trigger, clear, remote, local, lock, unlock)"},
      {"line break in a name", kHead + "      - {name: \"A\\nB\", close: true}\n",
       "t.drv:8: method name \"A\\x0aB\" must be one word"},
  };
  for (const auto& c : cases) {
    try {
      ParseDriverFile("t.drv", c.text);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const std::string& why) {
      EXPECT_EQ(why, c.problem) << c.what;
    }
  }
}

TEST(DriverFileTest, UnreadableFile) {
  EXPECT_THROW(ReadDriverFile("/nonexistent/x.drv"), std::string);
}

}  // namespace
}  // namespace driver
}  // namespace halvod

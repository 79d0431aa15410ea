// halvoctl, the program, against a real halvod serving the example
// libraries (native, ".xol", drivers; a driver talking to instsim), and
// `check` on good and faulty files. Each case runs the program as a user
// would and checks its output and exit status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "server/testing/halvod_process.h"
#include "tools/halvoctl/exit_codes.h"
#include "tools/halvoctl/testing/run_program.h"

namespace halvoctl {
namespace {

using Words = std::vector<std::string>;
using testing::ProgramRun;
using testing::RunProgram;

// Runs one halvod for the whole suite. Libraries imported by one test stay known to the server for
// the next, so a test here must not expect an empty or exact list of imported types.
class HalvoctlE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    halvod::testing::HalvodOptions options;
    options.program = HALVOD_PATH;
    options.roots = {HALVOCTL_LIBROOT};
    // cmath.xol binds to libm.so.6, which the server accepts only when its soname is allowed.
    // Without this the Math cases would be refused.
    options.extra_args = {"--allow-system-library", "libm.so.6"};
    server_ = new halvod::testing::HalvodProcess(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Port 0 means the server did not start. Asserting here skips the test body and shows the
  // server's own failure text, instead of a row of failed connections.
  void SetUp() override { ASSERT_NE(server_->port(), 0) << server_->failure(); }

  // halvoctl with the server's address in front of `args`.
  static ProgramRun Halvoctl(const Words& args) {
    // The address has to come first: after a method name, call takes all further words as argument
    // values, so options added at the end would be passed to the method.
    Words all = {"--host", "127.0.0.1", "--port", std::to_string(server_->port())};
    all.insert(all.end(), args.begin(), args.end());
    return RunProgram(HALVOCTL_PATH, all);
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite, and shared by the
  // tests between them.
  static halvod::testing::HalvodProcess* server_;
};

halvod::testing::HalvodProcess* HalvoctlE2E::server_ = nullptr;

// A string shorter than the prefix, even an empty one, just compares unequal, because compare
// clamps the length it reads.
bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Builds the failure message. Each argument is quoted so that empty words and words with spaces
// can be told apart.
std::string Describe(const Words& args, const ProgramRun& run) {
  std::string s = "halvoctl";
  for (const std::string& a : args) s += " '" + a + "'";
  return s + "\nexit " + std::to_string(run.exit_code) + "\nstdout:\n" + run.out + "stderr:\n" +
         run.err;
}

TEST_F(HalvoctlE2E, CallWorksAgainstEveryExampleLibrary) {
  struct Case {
    Words args;
    std::string out;  // the whole of stdout
  };
  // Commas separate array elements in both arguments and results. Fir over 1,2,3,4 with weights
  // 0.5,0.5 starts from nothing, so the first value is 0.5 and the second 0.5*2 + 0.5*1 = 1.5. An
  // empty array still prints its line, with nothing after the equals sign. The Accumulator case
  // shows that the calls share one object: with 2 configured, adding 1.5 and 2 measures 7, which
  // is 2 * 3.5. Checksum adds 1, 2 and 250 to 253, which still fits a Byte.
  const Case cases[] = {
      {{"call", "dsp.dll", "Dsp", "Gain", "2.5", "4"}, "Dsp.Gain\n  Double    return = 10\n"},
      {{"call", "dsp.dll", "Dsp", "Fir", "1,2,3,4", "0.5,0.5"},
       "Dsp.Fir\n  Double[]  return = 0.5,1.5,2.5,3.5\n"},
      {{"call", "dsp.dll", "Dsp", "Conjugate", "(1, 2)"},
       "Dsp.Conjugate\n  Complex   return = 1-2i\n"},
      {{"call", "dsp.dll", "Dsp", "Indices", "true,false,1,1"},
       "Dsp.Indices\n  Int32[]   return = 0,2,3\n"},
      {{"call", "dsp.dll", "Dsp", "Split", "a;b;c", ";"},
       "Dsp.Split\n  String[]  return = a,b,c\n"},
      {{"call", "dsp.dll", "Dsp", "Ramp", "0"}, "Dsp.Ramp\n  Double[]  return = \n"},
      // An object instance, several methods on it in order.
      {{"call", "--construct", "accumulator.dll", "Accumulator", "Configure", "2", "--then", "Add",
        "1.5", "--then", "Add", "2", "--then", "Measure"},
       "Accumulator.Configure\n  (no results)\nAccumulator.Add\n  (no results)\n"
       "Accumulator.Add\n  (no results)\nAccumulator.Measure\n  Double    return = 7\n"},
      // ".xol": a system library allowed by soname, and one of our own.
      {{"call", "cmath.xol", "Math", "Hypot", "3", "4"}, "Math.Hypot\n  Double    r = 5\n"},
      {{"call", "cmath.xol", "Math", "Frexp", "8"},
       "Math.Frexp\n  Double    mantissa = 0.5\n  Int32     exponent = 4\n"},
      // Two results of one method, told apart by their names.
      {{"call", "cmath.xol", "Math", "Modf", "-3.75"},
       "Math.Modf\n  Double    fraction = -0.75\n  Double    whole = -3\n"},
      {{"call", "xolstats.xol", "Stats", "Mean", "1,2,3,6"}, "Stats.Mean\n  Double    mean = 3\n"},
      {{"call", "xolstats.xol", "Stats", "Checksum", "1,2,250"},
       "Stats.Checksum\n  Byte      sum = 253\n"},
      {{"call", "--construct", "xolstats.xol", "Record", "Add", "1,2,3", "--then", "Count",
        "--then", "Last", "2"},
       "Record.Add\n  (no results)\nRecord.Count\n  Int32     count = 3\nRecord.Last\n"
       "  Double[]  samples = 2,3\n  Int32     written = 2\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Halvoctl(c.args);
    EXPECT_EQ(run.exit_code, kExitOk) << Describe(c.args, run);
    // Compared whole, so column padding and the order of methods and results are part of what is
    // tested.
    EXPECT_EQ(run.out, c.out) << Describe(c.args, run);
    EXPECT_EQ(run.err, "") << Describe(c.args, run);
  }
}

TEST_F(HalvoctlE2E, CallAsJson) {
  const Words args = {"--json", "call", "cmath.xol", "Math", "Frexp", "8"};
  const ProgramRun run = Halvoctl(args);
  EXPECT_EQ(run.exit_code, kExitOk) << Describe(args, run);
  // The exact text fixes the order of the keys as well as their values. instance is false because
  // --construct was not given, and numbers appear unquoted.
  EXPECT_EQ(run.out,
            "{\"ok\":true,\"command\":\"call\",\"type\":\"Math\",\"instance\":false,\"calls\":"
            "[{\"method\":\"Frexp\",\"results\":[{\"name\":\"mantissa\",\"type\":\"Double\","
            "\"array\":false,\"value\":0.5},{\"name\":\"exponent\",\"type\":\"Int32\","
            "\"array\":false,\"value\":4}]}]}\n");

  const Words arrays = {"--json", "call", "dsp.dll", "Dsp", "Split", "x,y", ","};
  const ProgramRun split = Halvoctl(arrays);
  // A String[] result becomes a JSON list with each element quoted, not the comma-joined text of
  // the plain output.
  EXPECT_NE(split.out.find("\"value\":[\"x\",\"y\"]"), std::string::npos)
      << Describe(arrays, split);
}

TEST_F(HalvoctlE2E, DriverSessionOnTheSimulatedInstrument) {
  // Used twice: to recognise the line that says the simulator is ready, and to find where the port
  // begins in it.
  const std::string ready_prefix = "instsim listening on 127.0.0.1:";
  // Port 0 leaves the choice of a free port to the system, so the real number is known only from
  // the ready line. The object stays in scope until the end of the test because the driver talks
  // to it during the run.
  testing::BackgroundProgram instsim(
      INSTSIM_PATH, {"--port", "0", "--device", HALVOCTL_EXAMPLES_DIR "/instruments/dmm.yaml"},
      ready_prefix);
  // "instsim listening on 127.0.0.1:PORT FILE"
  const std::string& ready = instsim.ready_line();
  // Must stop the test here: with an empty line, the substr below would start past the end and
  // throw.
  ASSERT_FALSE(ready.empty()) << "instsim did not start";
  const size_t end = ready.find(' ', ready_prefix.size());
  const std::string port = ready.substr(ready_prefix.size(), end - ready_prefix.size());
  const std::string resource = "TCPIP::127.0.0.1::" + port + "::SOCKET";
  // One session: opened, used, closed, all on the instance --construct made.
  const Words args = {"call",   "--construct", "dmm.drv",  "Dmm",    "Open",
                      resource, "--then",      "Identify", "--then", "SetRange",
                      "10",     "--then",      "GetRange", "--then", "Close"};
  const ProgramRun run = Halvoctl(args);
  EXPECT_EQ(run.exit_code, kExitOk) << Describe(args, run);
  // The range of 10 read by GetRange is the one SetRange wrote two calls earlier, so the session
  // kept its state between methods.
  EXPECT_EQ(run.out,
            "Dmm.Open\n  (no results)\nDmm.Identify\n  String    id = KSINST,DMM100,000001,1.0\n"
            "Dmm.SetRange\n  (no results)\nDmm.GetRange\n  Double    range = 10\nDmm.Close\n"
            "  (no results)\n")
      << Describe(args, run);
}

TEST_F(HalvoctlE2E, ImportTypesAndMethods) {
  ProgramRun run = Halvoctl({"import", "dsp.dll"});
  EXPECT_EQ(run.exit_code, kExitOk);
  // The library name is the file name without its extension, and it becomes the prefix in dsp.Dsp.
  EXPECT_EQ(run.out, "imported dsp.dll as library dsp; types: Dsp\n");
  run = Halvoctl({"--json", "import", "xolstats.xol"});
  EXPECT_EQ(
      run.out,
      "{\"ok\":true,\"command\":\"import\",\"path\":\"xolstats.xol\",\"library\":\"xolstats\","
      "\"types\":[\"Stats\",\"Record\"]}\n");

  // Earlier tests may have imported more libraries into the shared server, so the list is searched
  // for two entries and not compared whole.
  run = Halvoctl({"types"});
  EXPECT_EQ(run.exit_code, kExitOk);
  EXPECT_NE(run.out.find("dsp.Dsp\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("xolstats.Record\n"), std::string::npos) << run.out;

  // Arrays, kinds and input-only results (an in-out array comes back as a
  // result; an input array is listed among the results as input-only).
  run = Halvoctl({"methods", "dsp.Dsp"});
  EXPECT_EQ(run.exit_code, kExitOk) << run.err;
  EXPECT_NE(run.out.find(" Checksum: 1 argument, 3 results\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  argument 0  data    Byte[]\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("input-only\n"), std::string::npos) << run.out;

  // A type name without its library is enough here. It works because xolstats.xol was imported
  // above, as this form of the command names no file to import.
  run = Halvoctl({"--json", "methods", "Stats"});
  EXPECT_EQ(run.exit_code, kExitOk) << run.err;
  EXPECT_NE(run.out.find("{\"name\":\"Mean\",\"arguments\":[{\"name\":\"x\",\"type\":"
                         "\"Double[]\",\"array\":true,\"kind\":\"native\"}],\"results\":[{"
                         "\"name\":\"mean\",\"type\":\"Double\",\"array\":false,\"kind\":"
                         "\"native\",\"input_only\":false}]}"),
            std::string::npos)
      << run.out;
}

TEST_F(HalvoctlE2E, RootsListWhatAnImportTakesWithItsKind) {
  const ProgramRun run = Halvoctl({"roots"});
  EXPECT_EQ(run.exit_code, kExitOk) << run.err;
  // The kind is padded to a column of eight characters, so xol is followed by five spaces and the
  // longer kinds by two. The newline in each pattern shows that nothing follows the path.
  for (const char* line : {"native  dsp.dll\n", "xol     cmath.xol\n", "driver  dmm.drv\n"}) {
    EXPECT_NE(run.out.find(line), std::string::npos) << line << run.out;
  }
  // The C library behind xolstats.xol is the binding's, not a library of its own.
  EXPECT_EQ(run.out.find("xolstats.dll"), std::string::npos) << run.out;
  // Every listed file imports under the name listed.
  const ProgramRun json = Halvoctl({"--json", "roots"});
  EXPECT_TRUE(StartsWith(json.out, "{\"ok\":true,\"command\":\"roots\",\"files\":[")) << json.out;
  EXPECT_NE(json.out.find("{\"path\":\"dsp.dll\",\"kind\":\"native\"}"), std::string::npos);
  // Takes one more driver from the roots by its bare file name, the same form in which roots
  // prints the others.
  EXPECT_EQ(Halvoctl({"import", "siggen.drv"}).exit_code, kExitOk);
}

TEST_F(HalvoctlE2E, MethodsImportAPathFirst) {
  // A fresh name: nothing has imported specan.drv before this command.
  ProgramRun run = Halvoctl({"methods", "specan.drv"});
  EXPECT_EQ(run.exit_code, kExitOk) << run.err;
  // Each type is printed with its library in front, so this output shows both that the file was
  // imported and under which name.
  EXPECT_TRUE(StartsWith(run.out, "specan.")) << run.out;
  // A path followed by a type limits the listing to that type of the file.
  run = Halvoctl({"methods", "cmath.xol", "Math"});
  EXPECT_EQ(run.exit_code, kExitOk) << run.err;
  EXPECT_NE(run.out.find(" Modf: 1 argument, 2 results\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  result 0    fraction  Double\n"), std::string::npos) << run.out;
  // A driver's units, beside each argument and result that has one.
  run = Halvoctl({"methods", "supply.drv"});
  EXPECT_EQ(run.exit_code, kExitOk) << run.err;
  EXPECT_NE(run.out.find(" SetVoltage: "), std::string::npos) << run.out;
  // volts and amps are both argument 1 because they belong to two different methods of the supply.
  EXPECT_NE(run.out.find("  argument 1  volts  Double  unit V\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  argument 1  amps  Double  unit A\n"), std::string::npos) << run.out;
  const ProgramRun json = Halvoctl({"--json", "methods", "supply.drv"});
  // The pattern stops after the unit, leaving open which keys follow it.
  EXPECT_NE(json.out.find("{\"name\":\"volts\",\"type\":\"Double\",\"array\":false,"
                          "\"kind\":\"native\",\"unit\":\"V\""),
            std::string::npos)
      << json.out;
  // The file itself imports, but the type is not in it. That counts as a refusal by the library,
  // exit 1, and not as a bad command line.
  run = Halvoctl({"methods", "cmath.xol", "Nope"});
  EXPECT_EQ(run.exit_code, kExitFailed);
  EXPECT_NE(run.err.find("not found in the library cmath.xol\n"), std::string::npos) << run.err;
}

TEST_F(HalvoctlE2E, JsonHasOneShapeForEveryCommand) {
  struct Case {
    Words args;
    std::string head;  // how stdout starts
  };
  // Success starts with ok and command; failure adds exit and a list of error lines. The exit
  // number repeats the process status, such as 4 for a checked file with problems. When the
  // command word is not recognised, command is an empty string but the key is still there.
  const Case cases[] = {
      {{"--json", "ping", "--count", "1"}, "{\"ok\":true,\"command\":\"ping\","},
      {{"--json", "import", "dsp.dll"}, "{\"ok\":true,\"command\":\"import\","},
      {{"--json", "types"}, "{\"ok\":true,\"command\":\"types\","},
      {{"--json", "roots"}, "{\"ok\":true,\"command\":\"roots\","},
      {{"--json", "methods", "dsp.Dsp"}, "{\"ok\":true,\"command\":\"methods\","},
      {{"--json", "call", "dsp.dll", "Dsp", "Gain", "1", "2"},
       "{\"ok\":true,\"command\":\"call\","},
      {{"--json", "call", "dsp.dll", "Dsp", "Gain", "1"},
       "{\"ok\":false,\"command\":\"call\",\"exit\":1,\"error\":[\"Method: Gain with 1 arguments "
       "not found\","},
      {{"--json", "check", HALVOCTL_TESTDATA_DIR "/two_problems.drv"},
       "{\"ok\":false,\"command\":\"check\",\"exit\":4,\"error\":[\""},
      {{"--json", "check", HALVOCTL_LIBROOT "/dmm.drv"}, "{\"ok\":true,\"command\":\"check\","},
      {{"--json", "--version"},
       "{\"ok\":true,\"command\":\"version\",\"version\":\"" KSINST_VERSION},
      // A command line that does not parse: the same shape, exit 2.
      {{"--json", "frobnicate"},
       "{\"ok\":false,\"command\":\"\",\"exit\":2,\"error\":[\"unknown command "
       "\\\"frobnicate\\\"\"]}"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Halvoctl(c.args);
    EXPECT_TRUE(StartsWith(run.out, c.head)) << Describe(c.args, run);
    // The first newline must also be the last character. Empty output would satisfy this too,
    // since npos equals 0 - 1 in size_t, but the check above it has already failed then.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "one line: " << Describe(c.args, run);
  }
}

TEST_F(HalvoctlE2E, FailuresInTheLibrarysWordsWithTheirExitCodes) {
  struct Case {
    Words args;
    int exit_code;
    std::string err;  // the start of stderr
  };
  // The exit code depends on who refuses. A type, method or file that the server cannot find gives
  // 1, while text that does not read as the declared type gives 2, such as "2,5" for a Double or
  // 300 for a Byte. The second line is a hint suited to the mistake: Gain with one argument is
  // told how many it takes, and the misspelt Gian is pointed to the list of methods.
  const Case cases[] = {
      {{"call", "dsp.dll", "Nope", "Gain", "1", "2"},
       kExitFailed,
       "halvoctl: CM Error: Type not found. The type name Nope not found in the library dsp.dll\n"},
      {{"call", "dsp.dll", "Dsp", "Gain", "1"},
       kExitFailed,
       "halvoctl: Method: Gain with 1 arguments not found\n"
       "  Dsp.Gain takes 2 arguments: give that many ARGs\n"},
      {{"call", "dsp.dll", "Dsp", "Gian", "1", "2"},
       kExitFailed,
       "halvoctl: Method: Gian with 2 arguments not found\n"
       "  Dsp has no method Gian; `halvoctl methods Dsp` lists its methods\n"},
      {{"call", "dsp.dll", "Dsp", "Fail", "it broke"},
       kExitFailed,
       "halvoctl: CM Error: Method Fail of type Dsp failed\n  it broke\n"},
      {{"call", "missing.dll", "Dsp", "Gain", "1", "2"},
       kExitFailed,
       "halvoctl: CM Error: library not found in the library roots: missing.dll"},
      {{"call", "dsp.dll", "Dsp", "Gain", "2,5", "1"},
       kExitUsage,
       "halvoctl: argument 0 of Dsp.Gain: \"2,5\" is not a number (Double)\n"},
      {{"call", "xolstats.xol", "Stats", "Checksum", "1,300"},
       kExitUsage,
       "halvoctl: argument 0 of Stats.Checksum: \"300\" is outside 0..255 (Byte[])\n"},
      {{"methods", "NoSuchType"},
       kExitFailed,
       "halvoctl: Type not found. The type name NoSuchType not found in any imported library\n"},
      {{"methods", "a", "b"},
       kExitUsage,
       "halvoctl: unexpected operand \"b\" for methods (methods TYPE, or methods PATH [TYPE] "},
      {{"frobnicate"}, kExitUsage, "halvoctl: unknown command \"frobnicate\" (see --help)\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = Halvoctl(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << Describe(c.args, run);
    EXPECT_TRUE(StartsWith(run.err, c.err)) << Describe(c.args, run);
    // A failure without --json leaves stdout empty, so a script that reads results from it never
    // takes an error text for a value.
    EXPECT_EQ(run.out, "") << Describe(c.args, run);
  }
}

TEST_F(HalvoctlE2E, NoServerAnswers) {
  // The commands below call RunProgram directly, because the Halvoctl helper would add the address
  // of the running server. With no --host they go to the default host.
  const std::string port = std::to_string(halvod::testing::UnusedPort());
  // Each entry spells out Words because a loop over a braced list needs one type deduced for all
  // its elements.
  for (const Words& args : {Words{"--port", port, "ping"}, Words{"--port", port, "types"},
                            Words{"--port", port, "roots"}, Words{"--port", port, "resources"},
                            Words{"--port", port, "call", "dsp.dll", "Dsp", "Gain", "1", "2"}}) {
    const ProgramRun run = RunProgram(HALVOCTL_PATH, args);
    EXPECT_EQ(run.exit_code, kExitUnreachable) << Describe(args, run);
    EXPECT_NE(run.err.find("Connection refused"), std::string::npos) << Describe(args, run);
  }
  // With --json the failure is printed to stdout, and exit 3 can be read from the object as well
  // as from the process status.
  const ProgramRun json = RunProgram(HALVOCTL_PATH, {"--json", "--port", port, "types"});
  EXPECT_TRUE(StartsWith(json.out, "{\"ok\":false,\"command\":\"types\",\"exit\":3,\"error\":["))
      << json.out;
}

TEST_F(HalvoctlE2E, PingTimesEachRoundTrip) {
  const ProgramRun run = Halvoctl({"ping", "--count", "2"});
  EXPECT_EQ(run.exit_code, kExitOk) << run.err;
  // Two round trips because of --count 2. The pattern ends before the first measured time, which
  // differs from run to run.
  EXPECT_NE(run.out.find("2 round trips (connect, greeting, catalog): min "), std::string::npos)
      << run.out;
  const ProgramRun json = Halvoctl({"--json", "ping", "--count", "1"});
  EXPECT_TRUE(StartsWith(json.out, "{\"ok\":true,\"command\":\"ping\",\"server\":\"127.0.0.1:"))
      << json.out;
}

// Starts a server of its own, outside the fixture, because the message appears only while nothing
// has been imported and the shared server may already hold libraries.
TEST(HalvoctlFreshServer, TypesPointsAtRootsAndImport) {
  halvod::testing::HalvodOptions options;
  options.program = HALVOD_PATH;
  options.roots = {HALVOCTL_LIBROOT};
  halvod::testing::HalvodProcess fresh(options);
  ASSERT_NE(fresh.port(), 0) << fresh.failure();
  const Words args = {"--host", "127.0.0.1", "--port", std::to_string(fresh.port()), "types"};
  const ProgramRun run = RunProgram(HALVOCTL_PATH, args);
  EXPECT_EQ(run.exit_code, kExitOk) << Describe(args, run);
  // Having no libraries is not a failure: the command exits with 0 and prints what to do next
  // instead of an empty list.
  EXPECT_EQ(run.out,
            "no libraries imported yet: `halvoctl roots` lists what the library roots hold, "
            "`halvoctl import PATH` imports one\n");
}

// Runs without the fixture, since check reads the file itself and needs no halvod.
TEST(HalvoctlCheck, ListsEveryProblemOrWhatTheFileOffers) {
  struct Case {
    Words args;
    int exit_code;
    std::vector<std::string> out;  // lines expected in stdout
  };
  const std::string root = HALVOCTL_LIBROOT;
  const std::string data = HALVOCTL_TESTDATA_DIR;
  // The same cmath.xol passes or fails by the options alone: with libm.so.6 allowed it is fine,
  // without it the exit code is 4. A file with several faults must report them all, so both
  // two_problems files expect a count of 2 and a line for each. A note is not a problem:
  // same_name.xol still exits with 0.
  const Case cases[] = {
      {{"check", root + "/dsp.dll"},
       kExitOk,
       {": ok (native library, 1 type)\n", "  Dsp: 15 methods\n"}},
      {{"check", root + "/dmm.drv"}, kExitOk, {": ok (driver, 1 type)\n", "  Dmm: 9 methods\n"}},
      {{"check", "--allow-system-library", "libm.so.6", root + "/cmath.xol"},
       kExitOk,
       {"  Math: 4 methods\n"}},
      {{"check", root + "/xolstats.xol"}, kExitOk, {"  Stats: ", "  Record: "}},
      // Without the soname allowed, the server would refuse it too.
      {{"check", root + "/cmath.xol"},
       kExitProblems,
       {"cmath.xol: 1 problem (xol library)\n",
        "cmath.xol:4: library libm.so.6 is neither a file beside this one nor on the server's "
        "list of allowed system libraries\n"}},
      {{"check", data + "/two_problems.drv"},
       kExitProblems,
       {"two_problems.drv: 2 problems (driver)\n",
        "two_problems.drv:11: method Nothing has no command",
        "two_problems.drv:15: unknown type name \"Float\" of argument level"}},
      {{"check", "--allow-system-library", "libm.so.6", data + "/bad_type.xol"},
       kExitProblems,
       {"bad_type.xol:9: unknown type 'Real'"}},
      // Every faulty method, counted by problem.
      {{"check", "--allow-system-library", "libm.so.6", data + "/two_problems.xol"},
       kExitProblems,
       {"two_problems.xol: 2 problems (xol library)\n", "two_problems.xol:10: unknown type 'Real'",
        "two_problems.xol:23: C parameter 1: unknown C type 'int': write int32 for C's int"}},
      // Importable, with a note that the second Round is reached only by occurrence.
      {{"check", "--allow-system-library", "libm.so.6", data + "/same_name.xol"},
       kExitOk,
       {"  Math: 2 methods\n",
        "  note: " + data +
            "/same_name.xol:16: type Math has a second method Round with 1 arguments (the first "
            "is at line 7); callers reach this one only by occurrence 1 (GetKsMethod(\"Round\", "
            "1, 1)). Rename it if that is not meant\n"}},
  };
  for (const Case& c : cases) {
    const ProgramRun run = RunProgram(HALVOCTL_PATH, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << Describe(c.args, run);
    for (const std::string& line : c.out) {
      // Each text may appear anywhere in the output. Neither their order nor the lines around them
      // are checked, so more output can be added without breaking a case.
      EXPECT_NE(run.out.find(line), std::string::npos) << line << "\n" << Describe(c.args, run);
    }
  }

  // A file that does not exist gives the usage code 2, not 4, which is kept for a file that was
  // read and found to have problems.
  const Words missing = {"--json", "check", root + "/absent.drv"};
  const ProgramRun run = RunProgram(HALVOCTL_PATH, missing);
  EXPECT_EQ(run.exit_code, kExitUsage) << Describe(missing, run);
  const Words json = {"--json", "check", data + "/two_problems.drv"};
  const ProgramRun problems = RunProgram(HALVOCTL_PATH, json);
  EXPECT_TRUE(StartsWith(problems.out, "{\"ok\":false,\"command\":\"check\",\"exit\":4,"))
      << problems.out;
  // Each problem is a list of its lines: the first names file and line.
  EXPECT_NE(problems.out.find("\"problems\":[[\""), std::string::npos) << problems.out;
  // The message has the same file, line number and wording as in the plain output.
  EXPECT_NE(problems.out.find("two_problems.drv:11: method Nothing has no command"),
            std::string::npos)
      << problems.out;
}

TEST(HalvoctlHelp, ListsCommandsAndExitCodes) {
  const ProgramRun run = RunProgram(HALVOCTL_PATH, {"--help"});
  // Help that was asked for is a success and goes to stdout, unlike the refusals of a bad command
  // line.
  EXPECT_EQ(run.exit_code, kExitOk);
  EXPECT_TRUE(StartsWith(run.out, "usage: halvoctl ")) << run.out;
  EXPECT_NE(run.out.find("exit status:"), std::string::npos);
}

TEST(HalvoctlHelp, EveryProgramTellsItsVersion) {
  // The three programs are expected to carry the same version text, the one this test was built
  // with.
  for (const char* program : {HALVOCTL_PATH, HALVOD_PATH, INSTSIM_PATH}) {
    const ProgramRun run = RunProgram(program, {"--version"});
    EXPECT_EQ(run.exit_code, 0) << program << "\n" << run.err;
    // The space joins the version literal at compile time, so the macro has to be a string
    // literal. It also makes the version a word of its own after other text.
    EXPECT_NE(run.out.find(" " KSINST_VERSION), std::string::npos) << program << ": " << run.out;
    // Exactly one line, ended by its only newline. The search above has already ruled out empty
    // output.
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  }
}

}  // namespace
}  // namespace halvoctl

// The driver host end to end against a fake instrument on 127.0.0.1:
// catalog shape, each method kind, instrument errors, timeouts, broken
// replies, resources and gateways, sessions sharing an instrument.
#include "server/driver/driver_library.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "server/driver/testing/fake_instrument.h"

namespace halvod {
namespace {

using driver::testing::FakeInstrument;
using V = halvo::Value;
using Clock = std::chrono::steady_clock;

// Driver text for the tests of plain messages. The two Open methods differ only in their number of
// arguments, which is how the fixture tells them apart. The 0.3 s timeout keeps the stalling tests
// short. Select turns error checks on for itself, so it is checked in an unchecked session too.
const char kMeter[] = R"(types:
  - name: Meter
    session:
      timeout: 0.3
    methods:
      - name: Open
        open: true
        arguments:
          - {name: resource, type: String}
      - name: Open
        open: true
        arguments:
          - {name: resource, type: String}
          - {name: check, type: Bool, setting: check_errors}
      - name: Close
        close: true
      - name: SetLevel
        write: "LEV {v}"
        arguments: [{name: v, type: Double}]
      - name: GetLevel
        query: "LEV?"
        results: [{name: v, type: Double}]
      - name: GetCount
        query: "COUN?"
        results: [{name: n, type: Int32}]
      - name: GetOn
        query: "OUTP?"
        results: [{name: on, type: Bool}]
      - name: GetMode
        query: "MODE?"
        results: [{name: mode, type: String, values: [FAST, SLOW]}]
      - name: Configure
        write: "CONF {mode},{n}"
        arguments:
          - {name: mode, type: String, values: [FAST, SLOW]}
          - {name: n, type: Int32}
      - name: Identify
        query: "*IDN?"
        results: [{name: id, type: String}]
      - name: Peak
        query: "PEAK?"
        results: [{name: f, type: Double}, {name: level, type: Double}]
      - name: Impedance
        query: "IMP? {f}"
        arguments: [{name: f, type: Double}]
        results: [{name: z, type: Complex}]
      - name: List
        query: "LIST?"
        results: [{name: v, type: "Double[]"}]
      - name: Trace
        setup: "FORM REAL"
        query: "TRAC?"
        results: [{name: v, type: "Double[]", format: block, element: float64}]
      - name: Counts
        query: "CNTS?"
        results: [{name: v, type: "Int32[]", format: block, element: int16, byte_order: big}]
      - name: Select
        setup: "SEL {n}"
        query: "VAL?"
        check_errors: true
        arguments: [{name: n, type: Int32}]
        results: [{name: v, type: Int32}]
)";

// Builds a binary block with a declared length: "#", the number of length digits, the length, the
// payload. 24 bytes give "#224" and the payload, 4 bytes give "#14" and the payload.
std::string BlockOf(const std::string& payload) {
  const std::string len = std::to_string(payload.size());
  return "#" + std::to_string(len.size()) + len + payload;
}

// The lines the instrument received, once there are `n` of them (a write
// returns when sent, before the instrument has read it); at most 5 s.
std::vector<std::string> LinesWhenThere(const FakeInstrument& f, size_t n) {
  // When the deadline passes, the lines received so far are returned, so the caller's comparison
  // fails and shows what is missing. Surplus lines are returned as well.
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(5);
  std::vector<FakeInstrument::Line> log = f.Log();
  while (log.size() < n && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log = f.Log();
  }
  std::vector<std::string> lines;
  for (const auto& l : log) lines.push_back(l.text);
  return lines;
}

// Spells the fake's port as a direct socket resource, which opens without an alias.
std::string Socket(const FakeInstrument& f) {
  return "TCPIP0::127.0.0.1::" + std::to_string(f.port()) + "::SOCKET";
}

// Loads a driver text and calls its methods by name as a client would: the catalogue gives the
// method number, and Invoke gets pointers to the argument values. Load has to come first, since
// the other helpers use the library and the method list it stores.
class DriverLibraryTest : public ::testing::Test {
 protected:
  // The text must define a type called Meter, the one name the helpers use.
  void Load(std::vector<std::string> aliases = {}, const char* text = kMeter) {
    auto settings = std::make_shared<DriverSettings>();
    for (const std::string& a : aliases) settings->aliases.push_back(ParseAlias(a));
    lib_ = LoadDriverText("meter.drv", text, settings);
    methods_ = lib_->Methods("Meter");
  }

  // Matches name and argument count, so Open with one argument and Open with two are found
  // separately. On no match it records a failure and returns 0, and the caller goes on with the
  // first method.
  uint32_t Index(const std::string& name, size_t args) const {
    for (size_t k = 0; k < methods_.size(); ++k) {
      if (methods_[k].name == name && methods_[k].arguments.size() == args) {
        return static_cast<uint32_t>(k);
      }
    }
    ADD_FAILURE() << "no method " << name;
    return 0;
  }

  std::vector<halvo::ResultValue> Call(const std::string& handle, const std::string& name,
                                       std::vector<std::vector<V>> args = {}) {
    // The pointers refer to the by-value parameter, which outlives the Invoke call.
    std::vector<const std::vector<V>*> ptrs;
    for (const auto& a : args) ptrs.push_back(&a);
    std::vector<halvo::ResultValue> results;
    lib_->Invoke("Meter", Index(name, args.size()), handle, ptrs, results);
    return results;
  }

  // The failure text of a call, or "" when it succeeded.
  std::string Failure(const std::string& handle, const std::string& name,
                      std::vector<std::vector<V>> args = {}) {
    // Catches only std::string, the type the host throws; anything else goes on to the test
    // framework as an unexpected exception.
    try {
      Call(handle, name, std::move(args));
    } catch (const std::string& why) {
      return why;
    }
    return "";
  }

  std::string Opened(const std::string& resource, bool check = false) {
    std::string h = lib_->CreateInstance("Meter");
    // The two-argument Open sets check_errors for the whole session, which adds error queries to
    // the instrument's log. The other leaves the session at the file's setting.
    if (check) {
      Call(h, "Open", {{V::Text(resource)}, {V::Bool(true)}});
    } else {
      Call(h, "Open", {{V::Text(resource)}});
    }
    return h;
  }

  // Lives in the fixture and so outlasts a fake instrument declared in a test body; sessions still
  // open at the end lose their peer before they are closed.
  std::unique_ptr<HostedLibrary> lib_;
  std::vector<halvo::MethodSpec> methods_;
};

TEST_F(DriverLibraryTest, CatalogShape) {
  Load();
  EXPECT_EQ(lib_->TypeNames(), std::vector<std::string>{"Meter"});
  const halvo::MethodSpec& conf = methods_[Index("Configure", 2)];
  ASSERT_EQ(conf.arguments.size(), 2u);
  EXPECT_EQ(conf.arguments[0].type_name, "String");
  EXPECT_EQ(conf.arguments[1].type_name, "Int32");
  EXPECT_EQ(conf.arguments[0].kind, 2);
  ASSERT_EQ(conf.results.size(), 2u) << "a write lists its arguments as input-only results";
  EXPECT_TRUE(conf.results[0].input_only);
  EXPECT_TRUE(conf.results[1].input_only);
  // The argument f takes result slot 0 as input-only, which moves the reply's value to slot 1. The
  // call tests below count on this shift.
  const halvo::MethodSpec& imp = methods_[Index("Impedance", 1)];
  ASSERT_EQ(imp.results.size(), 2u);
  EXPECT_TRUE(imp.results[0].input_only);
  EXPECT_FALSE(imp.results[1].input_only);
  EXPECT_EQ(imp.results[1].type_name, "Complex");
  const halvo::MethodSpec& trace = methods_[Index("Trace", 0)];
  EXPECT_EQ(trace.results[0].type_name, "Double[]");
  EXPECT_TRUE(trace.results[0].is_array);
  EXPECT_EQ(trace.results[0].kind, 2);
  // The two lookups differ for an unknown type: the catalogue answers with an empty list, creating
  // an instance throws.
  EXPECT_TRUE(lib_->Methods("Other").empty());
  EXPECT_THROW(lib_->CreateInstance("Other"), std::string);
}

// Runs the methods through one session and compares the instrument's whole log at the end, so a
// message too many or out of order fails the test even when the values are right.
TEST_F(DriverLibraryTest, EachMethodKind) {
  FakeInstrument inst;
  inst.Reply("LEV?", "1.23451");
  inst.Reply("COUN?", "+1001");
  inst.Reply("OUTP?", "1");
  // The reply is in lower case; the result below is "SLOW", the spelling listed in the driver
  // file.
  inst.Reply("MODE?", "slow");
  inst.Reply("*IDN?", "KSINST,DMM100,000001,1.0");
  inst.Reply("PEAK?", "1000000,-20.5");
  inst.Reply("IMP? 1000", "50,-3.5");
  inst.Reply("LIST?", "1,2.5,-3");
  // Three doubles of 8 bytes, copied in the byte order of the machine running the test; the driver
  // text names no byte_order for Trace.
  std::string trace(3 * 8, '\0');
  const double values[3] = {-60.5, 0.125, 1e6};
  std::memcpy(&trace[0], values, sizeof values);
  inst.Reply("TRAC?", BlockOf(trace));
  // The length 4 is given because the first byte is zero and would end a plain C string. Read as
  // big-endian int16, 00 05 is 5 and ff ff is -1; the result is widened to Int32.
  inst.Reply("CNTS?", BlockOf(std::string("\x00\x05\xff\xff", 4)));
  Load();
  const std::string h = Opened(Socket(inst));

  EXPECT_EQ(Call(h, "GetLevel")[0].scalar.re, 1.23451);
  EXPECT_EQ(Call(h, "GetCount")[0].scalar.i, 1001);
  EXPECT_EQ(Call(h, "GetOn")[0].scalar.i, 1);
  EXPECT_EQ(Call(h, "GetMode")[0].scalar.text, "SLOW");
  EXPECT_EQ(Call(h, "Identify")[0].scalar.text, "KSINST,DMM100,000001,1.0");
  auto peak = Call(h, "Peak");
  EXPECT_EQ(peak[0].scalar.re, 1e6);
  EXPECT_EQ(peak[1].scalar.re, -20.5);
  auto imp = Call(h, "Impedance", {{V::Double(1000)}});
  ASSERT_EQ(imp.size(), 2u);
  // Slot 0 stands for the argument f and carries no value back; the complex number 50 - 3.5i is in
  // slot 1.
  EXPECT_FALSE(imp[0].present);
  EXPECT_EQ(imp[1].scalar.tag, halvo::ValueTag::kComplex);
  EXPECT_EQ(imp[1].scalar.im, -3.5);
  auto list = Call(h, "List")[0];
  ASSERT_EQ(list.native_count, 3u);
  EXPECT_EQ(static_cast<const double*>(list.native_begin)[2], -3.0);
  auto t = Call(h, "Trace")[0];
  ASSERT_EQ(t.native_count, 3u);
  EXPECT_EQ(std::vector<double>(static_cast<const double*>(t.native_begin),
                                static_cast<const double*>(t.native_begin) + 3),
            std::vector<double>(values, values + 3));
  auto counts = Call(h, "Counts")[0];
  ASSERT_EQ(counts.native_type, halvo::NativeType::kInt32);
  EXPECT_EQ(static_cast<const int32_t*>(counts.native_begin)[0], 5);
  EXPECT_EQ(static_cast<const int32_t*>(counts.native_begin)[1], -1);
  // A write returns just the slots of its arguments, without values.
  auto written = Call(h, "SetLevel", {{V::Double(0.125)}});
  ASSERT_EQ(written.size(), 1u);
  EXPECT_FALSE(written[0].present);
  // The mode is given in lower case and sent as listed: the log shows "CONF FAST,3".
  Call(h, "Configure", {{V::Text("fast")}, {V::Int(3)}});
  Call(h, "GetOn");  // a write has no answer to wait for; a query's answer follows it

  std::vector<std::string> lines;
  for (const auto& l : inst.Log()) lines.push_back(l.text);
  // The session does not check errors, so no error query appears between the commands. FORM REAL,
  // the setup of Trace, comes directly before its query.
  const std::vector<std::string> expected = {
      "LEV?",  "COUN?",     "OUTP?", "MODE?", "*IDN?",     "PEAK?",       "IMP? 1000",
      "LIST?", "FORM REAL", "TRAC?", "CNTS?", "LEV 0.125", "CONF FAST,3", "OUTP?"};
  EXPECT_EQ(lines, expected);

  // Close ends the session but keeps the instance, release removes the instance; the two failure
  // texts tell these states apart.
  Call(h, "Close");
  EXPECT_NE(Failure(h, "GetLevel").find("the instrument session is not open"), std::string::npos);
  lib_->ReleaseInstance("Meter", h);
  EXPECT_NE(Failure(h, "GetLevel").find("no instance"), std::string::npos);
}

// Refusals come from formatting, which is finished before anything is queued.
TEST_F(DriverLibraryTest, BadArgumentsSendNothing) {
  FakeInstrument inst;
  Load();
  const std::string h = Opened(Socket(inst));
  EXPECT_EQ(Failure(h, "Configure", {{V::Text("MEDIUM")}, {V::Int(1)}}),
            "Method Configure of type Meter: argument mode: \"MEDIUM\" is not one of FAST, SLOW");
  // Compares the 44 characters that name the method and the argument, then looks for the refused
  // value; the words in between are left open.
  const std::string whole = Failure(h, "Configure", {{V::Text("FAST")}, {V::Double(1.5)}});
  EXPECT_EQ(whole.substr(0, 44), "Method Configure of type Meter: argument n: ");
  EXPECT_NE(whole.find("1.5"), std::string::npos) << whole;
  // One argument that holds no values, which is not the same as passing no argument.
  EXPECT_EQ(Failure(h, "SetLevel", {{}}),
            "Method SetLevel of type Meter: argument v: has no value");
  // Opening an unchecked session sends no message either, so the log has to be completely empty.
  EXPECT_TRUE(inst.Log().empty());
  // An empty handle is refused before the instance table is asked.
  EXPECT_EQ(Failure("", "GetLevel").substr(0, 45), "Method GetLevel of type Meter needs an instan");
}

TEST_F(DriverLibraryTest, InstrumentErrorsArriveOneLineEach) {
  FakeInstrument inst;
  // One command puts two entries in the error queue; both must be reported by the call that caused
  // them.
  inst.ErrorOn("LEV 5000", {"-222,\"Data out of range\"", "-113,\"Undefined header\""});
  inst.Reply("LEV?", "1");
  Load();
  const std::string h = Opened(Socket(inst), true);
  const std::string source = "Instrument " + Socket(inst) + ", method SetLevel: ";
  // Entries are joined with "****", and the instrument and method are repeated for each, so an
  // entry can be read without the others.
  EXPECT_EQ(Failure(h, "SetLevel", {{V::Double(5000)}}),
            source + "-222,\"Data out of range\"****" + source + "-113,\"Undefined header\"");
  EXPECT_EQ(Failure(h, "GetLevel"), "") << "the queue was emptied";
  std::vector<std::string> lines;
  // After LEV 5000 the queue is asked three times: two answers carry the errors, the third says it
  // is empty. LEV? then needs a single query. The second call does not empty the queue beforehand,
  // as the first left nothing in it.
  for (const auto& l : inst.Log()) lines.push_back(l.text);
  // The first SYST:ERR? empties what an earlier session may have left.
  EXPECT_EQ(lines, (std::vector<std::string>{"SYST:ERR?", "LEV 5000", "SYST:ERR?", "SYST:ERR?",
                                             "SYST:ERR?", "LEV?", "SYST:ERR?"}));
}

// Two instances of one library talk to different instruments from two threads. A lock held across
// the whole library during a call would leave the busy one without answers while the other waits.
TEST_F(DriverLibraryTest, StalledInstrumentTimesOutWhileAnotherGoesOn) {
  FakeInstrument stalled, busy;
  stalled.Stall("LEV?");
  busy.Reply("LEV?", "2");
  Load();
  const std::string a = Opened(Socket(stalled));
  const std::string b = Opened(Socket(busy));
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::thread other([&] {
    // Runs until the main thread sets done; the cap ends the loop in any case.
    for (int k = 0; k < 10000 && !done; ++k) {
      if (Failure(b, "GetLevel").empty()) ++answered;
    }
  });
  const Clock::time_point start = Clock::now();
  const std::string why = Failure(a, "GetLevel");
  const auto took = Clock::now() - start;
  // Taken as soon as the stalled call returns and before done is set, so answers that come
  // afterwards are not counted.
  const int during = answered;
  done = true;
  other.join();
  EXPECT_EQ(why, "Instrument " + Socket(stalled) + " (127.0.0.1:" + std::to_string(stalled.port()) +
                     "): timed out after 0.3 s waiting for the reply to \"LEV?\"");
  // The lower limit is 10 ms short of the 0.3 s timeout; the upper one is ten times the timeout,
  // which leaves room on a loaded machine.
  EXPECT_GE(took, std::chrono::milliseconds(290));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  EXPECT_GT(during, 0) << "the other session went on during the stall";
}

// The answer comes after 600 ms, but the session gives up after 300. The 400 ms sleep brings the
// total to about 700, so the late "1" is out before the second query. Reading 2 shows it was not
// taken as the new answer.
TEST_F(DriverLibraryTest, LateReplyIsNeverTakenForTheNextAnswer) {
  FakeInstrument inst;
  inst.ReplyLate("LEV?", "1", std::chrono::milliseconds(600));
  Load();
  const std::string h = Opened(Socket(inst));
  EXPECT_NE(Failure(h, "GetLevel").find("timed out"), std::string::npos);
  inst.Reply("LEV?", "2");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the late "1" has been sent
  EXPECT_EQ(Call(h, "GetLevel")[0].scalar.re, 2.0);
  // Two connections are the proof of how it works: the timed-out connection is given up, and the
  // late line with it.
  EXPECT_EQ(inst.Connections(), 2) << "the session connected again";
}

TEST_F(DriverLibraryTest, BrokenReplies) {
  FakeInstrument inst;
  // The header declares two length digits and 16 bytes, but the connection closes after 5 bytes of
  // payload.
  inst.CloseAfter("TRAC?", "#216" + std::string(5, 'x'));
  inst.Reply("LEV?", "abc");
  inst.Reply("LIST?", "1,,2");
  inst.Reply("CNTS?", "#X3abc");
  Load();
  const std::string h = Opened(Socket(inst));
  // Failures found by the session also show the address it connected to. Failures found while
  // decoding, as for GetLevel and List, show only the resource.
  const std::string name =
      "Instrument " + Socket(inst) + " (127.0.0.1:" + std::to_string(inst.port()) + "): ";
  // The four failing calls share one handle, so the later ones also show that a session can be
  // used again after a broken connection or an unreadable reply.
  EXPECT_EQ(Failure(h, "Trace"),
            name +
                "closed the connection before the reply to \"TRAC?\" was complete (the binary "
                "block declares 16 bytes; 5 arrived)");
  EXPECT_EQ(Failure(h, "GetLevel"),
            "Instrument " + Socket(inst) +
                ": cannot read the reply to \"LEV?\": \"abc\" is not a number");
  // List elements are counted from 0, so element 1 of "1,,2" is the empty text between the commas.
  EXPECT_EQ(
      Failure(h, "List"),
      "Instrument " + Socket(inst) +
          ": cannot read the reply to \"LIST?\": element 1 of the list: \"\" is not a number");
  // X stands where the number of length digits belongs. The refused bytes are quoted with the line
  // end written as an escape.
  EXPECT_EQ(Failure(h, "Counts"),
            name + "the reply to \"CNTS?\": bad binary block header: \"#X3abc\\x0a\"");
}

TEST_F(DriverLibraryTest, Resources) {
  FakeInstrument inst;
  inst.Reply("LEV?", "4");
  // The alias leads a GPIB name to the fake's port; address 9 has no alias and is refused without
  // a connection attempt.
  Load({"GPIB0::20::INSTR=127.0.0.1:" + std::to_string(inst.port())});
  const std::string h = lib_->CreateInstance("Meter");
  EXPECT_EQ(Failure(h, "Open", {{V::Text("GPIB0::9::INSTR")}}),
            "Instrument resource \"GPIB0::9::INSTR\" is not known: it is no "
            "TCPIP::host::port::SOCKET resource and no alias names it");
  // The same instance opens after the refusal, so a failed open does not use up the handle.
  Call(h, "Open", {{V::Text("GPIB0::20::INSTR")}});
  EXPECT_EQ(Call(h, "GetLevel")[0].scalar.re, 4.0);

  // A fake that is created and destroyed at once yields a port on which nothing listens any more.
  uint16_t closed_port;
  {
    FakeInstrument gone;
    closed_port = gone.port();
  }
  // Opens over a session that is still open. The error comes from the open call itself, so
  // connecting is not put off until the first command.
  const std::string why = Failure(
      h, "Open", {{V::Text("TCPIP0::127.0.0.1::" + std::to_string(closed_port) + "::SOCKET")}});
  EXPECT_NE(why.find("cannot connect: Connection refused"), std::string::npos) << why;
}

TEST_F(DriverLibraryTest, GatewayAddressing) {
  FakeInstrument gateway;
  // Only address 7 answers; a query to another address runs into the timeout.
  gateway.AnswerAddresses({7});
  gateway.Reply("LEV?", "7.5");
  const std::string at = "127.0.0.1:" + std::to_string(gateway.port());
  // The first alias names one instrument, the second a whole board. With the board alias the
  // address is taken from the resource, so GPIB1::3::INSTR reaches address 3.
  Load({"GPIB0::7::INSTR=gateway:" + at, "GPIB1=gateway:" + at});
  const std::string a = Opened("GPIB0::7::INSTR");
  EXPECT_EQ(Call(a, "GetLevel")[0].scalar.re, 7.5);
  Call(a, "SetLevel", {{V::Double(1)}});
  const std::string b = Opened("GPIB1::3::INSTR");
  EXPECT_EQ(Failure(b, "GetLevel"),
            "Instrument GPIB1::3::INSTR (" + at +
                ", gateway address 3): timed out after 0.3 s waiting for the reply to \"LEV?\"");
  const auto log = gateway.Log();
  // Two messages to address 7 and one to address 3. The unanswered query is in the log too: it was
  // delivered, and only the reply is missing.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].address, 7);
  EXPECT_EQ(log[1].address, 7);
  EXPECT_EQ(log[1].text, "LEV 1");
  EXPECT_EQ(log[2].address, 3);
}

// Two threads with a session each send checked calls that take four messages. If another session
// could slip in between setup, error query and command, the groups of four in the log would break
// up.
TEST_F(DriverLibraryTest, SessionsOfOneInstrumentNeverInterleave) {
  FakeInstrument inst;
  inst.Reply("VAL?", "1");
  Load();
  const std::string a = Opened(Socket(inst));
  const std::string b = Opened(Socket(inst));
  constexpr int kCalls = 40;
  auto run = [&](const std::string& h, int n) {
    for (int k = 0; k < kCalls; ++k) {
      // Select has its own check_errors, so these calls are checked although the sessions were
      // opened without it.
      EXPECT_EQ(Failure(h, "Select", {{V::Int(n)}}), "");
    }
  };
  std::thread ta(run, a, 1), tb(run, b, 2);
  ta.join();
  tb.join();
  // Each call is SEL n, SYST:ERR?, VAL?, SYST:ERR? from one connection,
  // after one SYST:ERR? per connection that empties the queue first.
  std::vector<FakeInstrument::Line> log;
  // Lines count from a connection's first SEL on. This leaves out the single error query each
  // connection sends beforehand, which would shift the groups of four.
  std::set<int> started;
  for (const auto& l : inst.Log()) {
    if (l.text.rfind("SEL ", 0) == 0) started.insert(l.connection);
    if (started.count(l.connection) != 0) log.push_back(l);
  }
  // Four lines for each of 2 × 40 calls make 320.
  ASSERT_EQ(log.size(), size_t{4 * 2 * kCalls});
  // Steps from group to group: the first line must be a SEL, the next three must come from the
  // same connection, and the third must be the query.
  for (size_t k = 0; k < log.size(); k += 4) {
    EXPECT_EQ(log[k].text.substr(0, 4), "SEL ");
    for (size_t j = 1; j < 4; ++j) {
      EXPECT_EQ(log[k + j].connection, log[k].connection) << "interleaved at line " << k + j;
    }
    EXPECT_EQ(log[k + 2].text, "VAL?");
  }
}

// A driver whose file says what the values mean: maps, ranges, units,
// channels, scaled raw counts, rounding, a read without a query, a block
// argument and a wait for operation complete.
const char kMeaning[] = R"(types:
  - name: Meter
    channels: [1, 2, 3]
    session:
      timeout: 0.3
    methods:
      - name: Open
        open: true
        arguments:
          - {name: resource, type: String}
      - name: Open
        open: true
        arguments:
          - {name: resource, type: String}
          - {name: check, type: Bool, setting: check_errors}
      - name: SetVolts
        write: "SOUR{ch}:VOLT {v}"
        arguments: [{name: v, type: Double, min: 0, max: 30, unit: V}]
      - name: SetLimit
        write: "SOUR{ch}:CURR {a}"
        arguments: [{name: a, type: Double, min: 0, max: 3, clamp: true, unit: A}]
      - name: GetVolts
        query: "SOUR{ch}:VOLT?"
        results: [{name: v, type: Double, unit: V}]
      - name: SetCoupling
        write: "INP:COUP {c}"
        arguments: [{name: c, type: Int32, map: {AC: 0, DC: 1}}]
      - name: GetCoupling
        query: "INP:COUP?"
        results: [{name: c, type: Int32, map: {AC: 0, DC: 1}}]
      - name: SetSpeed
        write: "SPEED {s}"
        arguments: [{name: s, type: String, map: {FAST: 1, SLOW: 2}}]
      - name: GetSpeed
        query: "SPEED?"
        results: [{name: s, type: String, map: {FAST: 1, SLOW: 2}}]
      - name: GetState
        query: "STAT?"
        results:
          - {name: v, type: Double}
          - {name: on, type: Bool, map: {ENAB: true, DIS: false}}
          - {name: n, type: Int32}
      - name: GetRaw
        query: "RAW?"
        results: [{name: v, type: Double, scale: 0.5, offset: -1}]
      - name: GetCount
        query: "COUN?"
        results: [{name: n, type: Int32, round: true}]
      - name: GetCounts
        query: "CNTS?"
        results: [{name: n, type: "Int32[]", round: true}]
      - name: GetExact
        query: "COUN?"
        results: [{name: n, type: Int32}]
      - name: Fetch
        read: true
        results: [{name: v, type: Double}]
      - name: Start
        write: "INIT"
      - name: Load
        write: "DATA {d}"
        arguments: [{name: d, type: "Int32[]", format: block, element: int16, byte_order: big}]
      - name: Sweep
        write: "SWE"
        wait_complete: true
        timeout: 1
      - name: Value
        query: "VAL? {n}"
        arguments: [{name: n, type: Int32}]
        results: [{name: v, type: Int32}]
      - name: Lookup
        query: "LOOK?"
        check_errors: true
        results: [{name: v, type: Double}]
      - name: Show
        write: "DISP:TEXT {t}"
        arguments: [{name: t, type: String}]
      - name: Ask
        query: "FIND? {t}"
        arguments: [{name: t, type: String}]
        results: [{name: v, type: Double}]
)";

// The channels entry of the type gives the methods that use {ch} a first argument of that name,
// checked against the listed numbers. Ranges are refused or clamped as each argument says.
TEST_F(DriverLibraryTest, ChannelsUnitsAndRanges) {
  FakeInstrument inst;
  inst.Reply("SOUR2:VOLT?", "12.5");
  Load({}, kMeaning);
  // Looked up with two arguments although the file lists only v; the channel is the other one.
  const halvo::MethodSpec& set = methods_[Index("SetVolts", 2)];
  ASSERT_EQ(set.arguments.size(), 2u) << "the channel comes first";
  EXPECT_EQ(set.arguments[0].name, "ch");
  EXPECT_EQ(set.arguments[0].type_name, "Int32");
  const std::string h = Opened(Socket(inst));
  Call(h, "SetVolts", {{V::Int(2)}, {V::Double(12.5)}});
  // 7 is above the maximum of 3, and the argument is marked clamp, so 3 is sent and the call
  // succeeds.
  Call(h, "SetLimit", {{V::Int(3)}, {V::Double(7)}});
  // Slot 0 is the channel argument, so the reading is in slot 1.
  EXPECT_EQ(Call(h, "GetVolts", {{V::Int(2)}})[1].scalar.re, 12.5);
  // Whole messages are compared: a range error quotes the value and the limits with their unit,
  // and a map error lists the names with their values.
  const struct {
    const char* method;
    std::vector<std::vector<V>> args;
    std::string why;
  } refused[] = {
      {"SetVolts",
       {{V::Int(4)}, {V::Double(1)}},
       "Method SetVolts of type Meter: argument ch: 4 is not one of 1, 2, 3"},
      {"SetVolts",
       {{V::Int(1)}, {V::Double(31)}},
       "Method SetVolts of type Meter: argument v: 31 V is outside the range 0 .. 30 V"},
      {"SetVolts",
       {{V::Int(1)}, {V::Double(-0.5)}},
       "Method SetVolts of type Meter: argument v: -0.5 V is outside the range 0 .. 30 V"},
      {"GetVolts",
       {{V::Int(0)}},
       "Method GetVolts of type Meter: argument ch: 0 is not one of 1, 2, 3"},
      {"SetCoupling",
       {{V::Int(5)}},
       "Method SetCoupling of type Meter: argument c: 5 is not one of the mapped values AC (0), DC "
       "(1)"},
  };
  for (const auto& r : refused) EXPECT_EQ(Failure(h, r.method, r.args), r.why);
  // No waiting is needed: the answer to SOUR2:VOLT? came after both writes had been read, and the
  // refused calls sent nothing.
  std::vector<std::string> lines;
  for (const auto& l : inst.Log()) lines.push_back(l.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"SOUR2:VOLT 12.5", "SOUR3:CURR 3", "SOUR2:VOLT?"}))
      << "refused values never reach the instrument; a clamped one is sent at its limit";
}

TEST_F(DriverLibraryTest, MapsScaleAndRounding) {
  FakeInstrument inst;
  Load({}, kMeaning);
  const std::string h = Opened(Socket(inst));
  // A map runs from the instrument's word to the caller's value for Int32, so 1 is sent as DC. For
  // a String it runs from the caller's word to the number sent, so "slow" matches SLOW and goes
  // out as 2.
  Call(h, "SetCoupling", {{V::Int(1)}});
  Call(h, "SetSpeed", {{V::Text("slow")}});
  EXPECT_EQ(LinesWhenThere(inst, 2), (std::vector<std::string>{"INP:COUP DC", "SPEED 2"}));
  // A row sets a reply, calls the method and checks one result, or looks for why in the refusal;
  // expected is not used then. The result index matters for GetState, where one reply fills three
  // results and a bad second field refuses the whole call.
  const struct {
    const char* method;
    const char* command;
    const char* reply;
    size_t result;
    V expected;
    const char* why;  // non-empty: refused, with this in the message
  } cases[] = {
      {"GetCoupling", "INP:COUP?", "dc", 0, V::Int(1), ""},
      {"GetCoupling", "INP:COUP?", "GND", 0, {}, "\"GND\" is not one of AC, DC"},
      {"GetSpeed", "SPEED?", "+1.0E+00", 0, V::Text("FAST"), ""},
      {"GetSpeed", "SPEED?", "3", 0, {}, "\"3\" is not one of the mapped values 1, 2"},
      {"GetState", "STAT?", "1.25,DIS,3", 0, V::Double(1.25), ""},
      {"GetState", "STAT?", "1.25,ENAB,3", 1, V::Bool(true), ""},
      {"GetState", "STAT?", "1.25,DIS,3", 2, V::Int(3), ""},
      {"GetState", "STAT?", "1.25,OFF,3", 0, {}, "result on: \"OFF\" is not one of ENAB, DIS"},
      {"GetRaw", "RAW?", "100", 0, V::Double(49), ""},
      {"GetCount", "COUN?", "2.5E+00", 0, V::Int(3), ""},
      {"GetCount", "COUN?", "-7.4", 0, V::Int(-7), ""},
      {"GetCount", "COUN?", "3e10", 0, {}, "\"3e10\" is outside the Int32 range"},
      {"GetExact", "COUN?", "2.5", 0, {}, "\"2.5\" is not a whole number"},
  };
  // Worked values: raw 100 with scale 0.5 and offset -1 is 100 * 0.5 - 1 = 49. With rounding, 2.5
  // gives 3 and -7.4 gives -7. "+1.0E+00" is compared as a number and matches the mapped 1.
  // GetExact asks the same COUN? without rounding and refuses 2.5.
  for (const auto& c : cases) {
    inst.Reply(c.command, c.reply);
    // The refused rows share the session with the others, so a row after a refusal also checks
    // that the session still works.
    if (*c.why != '\0') {
      const std::string why = Failure(h, c.method);
      EXPECT_NE(why.find(c.why), std::string::npos) << c.method << " " << c.reply << ": " << why;
      continue;
    }
    const auto r = Call(h, c.method);
    // All value fields are compared; those the tag does not use must hold their defaults on both
    // sides.
    const V& got = r[c.result].scalar;
    EXPECT_EQ(got.tag, c.expected.tag) << c.method << " " << c.reply;
    EXPECT_EQ(got.re, c.expected.re) << c.method << " " << c.reply;
    EXPECT_EQ(got.i, c.expected.i) << c.method << " " << c.reply;
    EXPECT_EQ(got.text, c.expected.text) << c.method << " " << c.reply;
  }
  // Rounding applies element by element, and exponent notation is accepted in a list of integers:
  // 2.6 becomes 3.
  inst.Reply("CNTS?", "1.0E+01,2.6,-3");
  const auto counts = Call(h, "GetCounts")[0];
  ASSERT_EQ(counts.native_count, 3u);
  const int32_t* n = static_cast<const int32_t*>(counts.native_begin);
  EXPECT_EQ(std::vector<int32_t>(n, n + 3), (std::vector<int32_t>{10, 3, -3}));
}

TEST_F(DriverLibraryTest, ReadsBlocksAndOperationComplete) {
  FakeInstrument inst;
  inst.Reply("INIT", "4.5");  // the instrument talks after INIT; Fetch reads it
  inst.Reply("*OPC?", "1");
  Load({}, kMeaning);
  const std::string h = Opened(Socket(inst));
  Call(h, "Start");
  // Fetch sends nothing and takes the line that INIT set off, so the bytes waiting before the call
  // have to be kept.
  EXPECT_EQ(Call(h, "Fetch")[0].scalar.re, 4.5);
  // The one line has been used up, so a second read waits out the session's 0.3 s. Having no
  // command to quote, the message names the method in its place.
  EXPECT_NE(Failure(h, "Fetch")
                .find("timed out after 0.3 s waiting for the reply to \"(read by Fetch)\""),
            std::string::npos);
  // Three values in one argument make one block. As big-endian int16 they are 00 01, ff fe and 01
  // 2c; these 6 bytes follow the header "#16", and with "DATA " the line is 5 + 3 + 6 = 14 bytes
  // long.
  Call(h, "Load", {{V::Int(1), V::Int(-2), V::Int(300)}});
  Call(h, "Sweep");
  EXPECT_EQ(LinesWhenThere(inst, 4),
            (std::vector<std::string>{"INIT", std::string("DATA #16\x00\x01\xff\xfe\x01\x2c", 14),
                                      "SWE", "*OPC?"}));
  // 500 ms lies between the session's 0.3 s and the method's 1 s, so success shows which of the
  // two limits counted.
  inst.ReplyLate("*OPC?", "1", std::chrono::milliseconds(500));
  EXPECT_EQ(Failure(h, "Sweep"), "") << "the method's own deadline (1 s), not the session's 0.3 s";
  inst.Stall("*OPC?");
  EXPECT_EQ(Failure(h, "Sweep"), "Instrument " + Socket(inst) +
                                     " (127.0.0.1:" + std::to_string(inst.port()) +
                                     "): timed out after 1 s waiting for the reply to \"*OPC?\"");
}

// Text put into a command without quotes is refused when it holds a command separator, a control
// character or a quotation mark. The log at the end shows that none of the three refused calls was
// sent in part.
TEST_F(DriverLibraryTest, FreeTextCannotInjectCommands) {
  FakeInstrument inst;
  inst.Reply("FIND? abc", "1");
  Load({}, kMeaning);
  const std::string h = Opened(Socket(inst));
  EXPECT_EQ(Failure(h, "Show", {{V::Text("hello;*RST")}}),
            "Method Show of type Meter: argument t: holds \";\", which could end the command and "
            "start another (the driver may quote the text with :q or list its values)");
  EXPECT_NE(
      Failure(h, "Ask", {{V::Text("abc\n*RST")}}).find("argument t: holds a control character"),
      std::string::npos);
  EXPECT_NE(
      Failure(h, "Ask", {{V::Text("a\"b")}}).find("Method Ask of type Meter: argument t: holds"),
      std::string::npos);
  // The text argument fills slot 0, so the reading is in slot 1.
  EXPECT_EQ(Call(h, "Ask", {{V::Text("abc")}})[1].scalar.re, 1);
  EXPECT_EQ(LinesWhenThere(inst, 1), std::vector<std::string>{"FIND? abc"})
      << "nothing refused reached the instrument";
}

// A stray line that cannot be the answer arrives first, the true answer
// later: the session must not take that late answer for the next call's.
TEST_F(DriverLibraryTest, BackInStepAfterAStrayLine) {
  FakeInstrument inst;
  constexpr int kCalls = 1000;
  for (int k = 0; k < kCalls; ++k) {
    const std::string command = "VAL? " + std::to_string(k);
    // Calls 3, 13, 23 and so on up to 993 first get "OVLD" and 2 ms later their true number. Every
    // answer equals its call number, so an answer taken by the wrong call shows at once.
    if (k % 10 == 3) {
      inst.StrayThenReply(command, "OVLD", std::to_string(k), std::chrono::milliseconds(2));
    } else {
      inst.Reply(command, std::to_string(k));
    }
  }
  Load({}, kMeaning);
  const std::string h = Opened(Socket(inst));
  int refused = 0;
  for (int k = 0; k < kCalls; ++k) {
    std::vector<halvo::ResultValue> r;
    try {
      r = Call(h, "Value", {{V::Int(k)}});
    } catch (const std::string& why) {
      // Only calls with a stray line may fail; a failure elsewhere would mean that a late answer
      // or a lost connection had spilled over into the next call.
      ++refused;
      EXPECT_EQ(k % 10, 3) << why;
      continue;
    }
    ASSERT_EQ(r[1].scalar.i, k) << "a wrong answer reported as success at call " << k;
  }
  // 1000 / 10 = 100 refusals: a stray line must not be skipped without notice either.
  EXPECT_EQ(refused, kCalls / 10);
}

// A query that times out leaves "-113" in the queue; the next good call,
// in the same session or a new one, is not blamed for it.
TEST_F(DriverLibraryTest, NoStaleErrorAfterATimeout) {
  FakeInstrument inst;
  // The query gets no answer but leaves an entry in the error queue, which the timed-out call had
  // no chance to read.
  inst.Stall("LOOK?", {"-113,\"Undefined header\""});
  Load({}, kMeaning);
  // The first round makes the next call in the same session, the second in a new one. Both must
  // empty the queue before their own command, or the old entry would be reported against it.
  for (bool new_session : {false, true}) {
    const std::string h = Opened(Socket(inst), true);
    EXPECT_NE(Failure(h, "Lookup").find("timed out"), std::string::npos);
    inst.Reply("LOOK?", "2.5");
    const std::string next = new_session ? Opened(Socket(inst), true) : h;
    EXPECT_EQ(Failure(next, "Lookup"), "") << (new_session ? "new session" : "same session");
    // Makes the query stall again, so the second round starts from the same state as the first.
    inst.Stall("LOOK?", {"-113,\"Undefined header\""});
  }
}

TEST_F(DriverLibraryTest, RefusesABadFileWholly) {
  try {
    // The null settings are replaced by defaults, so the failure comes from the text alone.
    LoadDriverText("bad.drv", "types:\n  - name: M\n    methods: []\n", nullptr);
    ADD_FAILURE();
  } catch (const std::string& why) {
    // The line number is that of the empty methods list, the third line of the text.
    EXPECT_EQ(why, "bad.drv:3: type M needs \"methods\", a list of its methods");
  }
  try {
    // An unreadable path is reported by path alone, without a line number, and is thrown as
    // std::string like the parse errors.
    LoadDriverLibrary("/nonexistent/x.drv", std::make_shared<DriverSettings>());
    ADD_FAILURE();
  } catch (const std::string& why) {
    EXPECT_EQ(why, "/nonexistent/x.drv: cannot read the file");
  }
}

}  // namespace
}  // namespace halvod

/*
 * Checks that a recorded conversation can be played back. The first test sends one fixed session
 * through a relay to a simulated instrument, waits for the relay's file, loads that file as a
 * device and expects the same session to get the same replies. The other two skip the network:
 * they fill a Recorder directly or through a SessionLog, parse its YAML in memory and question the
 * resulting Device.
 */
#include "instsim/recorder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "instsim/server.h"
#include "instsim/testing/line_client.h"

namespace instsim {
namespace {

using std::chrono::milliseconds;
using testing::LineClient;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// One session as a driver would run it; the replies in order ("<no reply>"
// for a query the instrument leaves unanswered).
std::vector<std::string> RunSession(uint16_t port) {
  LineClient client(port);
  std::vector<std::string> replies;
  auto query = [&](const char* line) { replies.push_back(client.Query(line)); };
  query("*IDN?");
  query("FREQ:CENT?");
  client.Send("FREQ:CENT 2.5e6");
  query("FREQ:CENT?");
  client.Send("SWE:POIN 1000");
  client.Send("FORM REAL");
  query("TRAC:RAMP?");
  query("FORM?");
  // The second TRAC:RAMP? is answered as text where the first gave a block, so the recording has
  // to keep both kinds of reply, in order, under one query.
  client.Send("FORM ASC");
  client.Send("SWE:POIN 4");
  query("TRAC:RAMP?");
  client.Send("NOPE?");  // unknown: no reply, an error instead
  // Waiting 300 ms outlasts the relay's reply_wait of 200 ms, so NOPE? is overdue when SYST:ERR?
  // follows and the error reply is not paired with it.
  replies.push_back(client.Read(milliseconds(300)).value_or("<no reply>"));
  query("SYST:ERR?");
  query("SYST:ERR?");
  return replies;
}

TEST(Record, RecordedSessionReplaysWithTheSameReplies) {
  const std::string path = ::testing::TempDir() + "instsim_record_test.yaml";
  // A file left by an earlier run would satisfy the polling loop below before this run had written
  // anything.
  std::remove(path.c_str());

  Server instrument;
  const uint16_t real = instrument.AddDevice(
      0,
      std::make_shared<Device>(LoadDeviceFile(std::string(INSTSIM_EXAMPLES_DIR) + "/specan.yaml")));
  instrument.Start();

  auto recorder = std::make_shared<Recorder>(path, "127.0.0.1:" + std::to_string(real));
  Server relay;
  RelaySettings settings;
  settings.host = "127.0.0.1";
  settings.port = real;
  settings.reply_wait = milliseconds(200);
  const uint16_t relayed = relay.AddRelay(0, settings, recorder);
  relay.Start();

  const std::vector<std::string> recorded = RunSession(relayed);
  ASSERT_EQ(recorded.size(), 9u);
  EXPECT_EQ(recorded[0], "KSINST,SA300,000003,1.0");
  EXPECT_EQ(recorded[1], "1000000");
  EXPECT_EQ(recorded[2], "2500000");
  // The header reads as four length digits followed by 8000, which is 1000 points of eight bytes;
  // with its six bytes the reply is 8006 long.
  EXPECT_EQ(recorded[3].substr(0, 6), "#48000");
  EXPECT_EQ(recorded[3].size(), 6u + 8000u);
  EXPECT_EQ(recorded[4], "REAL");
  EXPECT_EQ(recorded[5], "0,1,2,3");
  EXPECT_EQ(recorded[6], "<no reply>");
  EXPECT_EQ(recorded[7], "-113,\"Undefined header\"");
  EXPECT_EQ(recorded[8], "0,\"No error\"");

  // The client has gone: the relay writes the file without being stopped.
  std::string text;
  // Polls for up to 5 seconds (250 times 20 ms). SYST:ERR? is the last new command of the session,
  // so finding it shows that the file reaches the session's end.
  for (int i = 0; i < 250 && text.find("SYST:ERR?") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(20));
    text = ReadFile(path);
  }
  ASSERT_NE(text.find("SYST:ERR?"), std::string::npos) << text;
  relay.Stop();
  instrument.Stop();

  Server replay;
  const uint16_t replayed = replay.AddDevice(0, std::make_shared<Device>(LoadDeviceFile(path)));
  replay.Start();
  // Queries asked twice, such as FREQ:CENT?, must give their recorded replies in turn: 1000000
  // first, then 2500000.
  EXPECT_EQ(RunSession(replayed), recorded);
}

TEST(Record, WrittenFileHoldsBlocksAndCommands) {
  Recorder recorder("unused.yaml", "somewhere:1");
  SplitReply text;
  text.bytes = "KSINST,X";
  recorder.AddDialogue("*IDN?", text);
  SplitReply block;
  block.binary = true;
  // The explicit length of 7 is needed because the payload contains a NUL, where a plain C string
  // would end. Three header bytes announce four payload bytes: newline, NUL, 0xFF and '#'.
  block.bytes = std::string("#14\n\0\xFF#", 7);
  recorder.AddDialogue("TRAC?", block);
  SplitReply padded;
  padded.binary = true;
  padded.bytes = "#3002ab";  // more digits than needed: kept whole
  recorder.AddDialogue("PAD?", padded);
  SplitReply odd;
  // Bytes above 0x7E are not printable here, so this text reply takes the base64 route although it
  // is not a block.
  odd.bytes = "caf\xC3\xA9";
  recorder.AddDialogue("ODD?", odd);
  recorder.AddCommand("FORM   REAL");
  recorder.AddCommand("*IDN?");  // once answered, stays a query

  Device device(ParseDeviceFile(recorder.ToYaml(), "recorded.yaml"));
  EXPECT_EQ(device.Handle("*IDN?").bytes, "KSINST,X");
  EXPECT_EQ(device.Handle("TRAC?").bytes, block.bytes);
  EXPECT_EQ(device.Handle("PAD?").bytes, padded.bytes);
  EXPECT_EQ(device.Handle("ODD?").bytes, odd.bytes);
  EXPECT_FALSE(device.Handle("FORM REAL").has_reply);
  EXPECT_EQ(device.Handle("SYST:ERR?").bytes, "0,\"No error\"");  // FORM REAL was known
  EXPECT_NE(recorder.ToYaml().find("block: {bytes: 4, base64:"), std::string::npos)
      << recorder.ToYaml();
}

TEST(SessionLog, PairsRepliesInOrderAndDropsUnansweredQueries) {
  Recorder recorder("unused.yaml", "x:1");
  SessionLog log(recorder, milliseconds(100));
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = [](const char* text) {
    SplitReply r;
    r.bytes = text;
    return r;
  };
  log.OnReply(reply("unasked"));  // nothing pending: ignored
  log.OnCommand("A?", t0);
  log.OnCommand("B?", t0 + milliseconds(10));  // pipelined
  log.OnReply(reply("a"));
  log.OnReply(reply("b"));
  log.OnCommand("LOST?", t0 + milliseconds(20));
  // LOST? was sent at 20 ms and is now 480 ms old, past the 100 ms limit, so it leaves the queue
  // and the next reply goes to C?.
  log.OnCommand("C?", t0 + milliseconds(500));  // LOST? waited too long
  log.OnReply(reply("c"));
  log.OnCommand("TAIL?", t0 + milliseconds(600));
  log.OnClose();

  Device device(ParseDeviceFile(recorder.ToYaml(), "recorded.yaml"));
  EXPECT_EQ(device.Handle("A?").bytes, "a");
  EXPECT_EQ(device.Handle("B?").bytes, "b");
  EXPECT_EQ(device.Handle("C?").bytes, "c");
  EXPECT_FALSE(device.Handle("LOST?").has_reply);
  EXPECT_FALSE(device.Handle("TAIL?").has_reply);
  // An empty error queue shows that LOST? and TAIL? were recorded as known commands without reply,
  // not left out.
  EXPECT_EQ(device.Handle("SYST:ERR?").bytes, "0,\"No error\"");
}

}  // namespace
}  // namespace instsim

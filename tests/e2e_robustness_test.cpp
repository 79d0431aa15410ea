// A server that no request can kill, no call can stall and no restart
// strands: hostile frames against a real halvod, calls that take long
// beside calls that do not, the bounds on time and resources, stopping
// during a call, the client's call deadline, and a client made before a
// restart working after it.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/transport.h"
#include "halvo/wire/catalog_codec.h"
#include "halvo/wire/messages.h"
#include "halvo/wire/result_codec.h"
#include "halvo/wire/testing/misaligned.h"
#include "halvo/wire/testing/received.h"
#include "halvo/wire/text_codec.h"
#include "tests/testing/e2e_support.h"
#include "tests/testing/raw_client.h"

namespace halvod_test {
namespace {

namespace fb = halvo::fb;
namespace wire = halvo::wire;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// The example libraries and the slow test library.
ServerOptions WithSlow(std::vector<std::string> args = {}) {
  ServerOptions o;
  o.roots = {ExampleLibraryRoot(), HALVOD_E2E_LIBROOT};
  o.extra_args = std::move(args);
  return o;
}

halvo::MethodRef Ref(const char* library, const char* type, uint32_t index, const char* name) {
  halvo::MethodRef ref;
  ref.library = library;
  ref.type = type;
  ref.index = index;
  ref.name = name;
  return ref;
}

// dsp.Dsp.Gain(x, g) -> x * g and dsp.Dsp.Describe(text), by their places.
const halvo::MethodRef kGain = Ref("dsp", "Dsp", 0, "Gain");
const halvo::MethodRef kDescribe = Ref("dsp", "Dsp", 8, "Describe");

// An InvokeRequest whose arguments `build` makes with raw FlatBuffers.
template <typename Build>
std::unique_ptr<wire::OutFrame> RawInvoke(const halvo::MethodRef& method, Build build) {
  auto frame = std::make_unique<wire::OutFrame>();
  flatbuffers::FlatBufferBuilder& b = frame->builder();
  std::vector<flatbuffers::Offset<fb::Argument>> args = build(b);
  auto vec = b.CreateVector(args);
  auto ref = wire::BuildMethodRef(b, method);
  auto handle = b.CreateString("");
  frame->Finish(fb::Message::InvokeRequest, fb::CreateInvokeRequest(b, ref, handle, vec).Union());
  return frame;
}

// The reply's error text, or its first result as text ("value:2").
std::string Answer(const RawClient::Reply& reply) {
  if (reply.frame == nullptr) return "no reply";
  if (reply.frame->message_type() == fb::Message::Error) {
    return "error:" + wire::ReadError(*reply.frame).text;
  }
  if (reply.frame->message_type() != fb::Message::InvokeReply) return "other reply";
  const auto* results = reply.frame->message_as_InvokeReply()->results();
  if (results == nullptr || results->size() == 0) return "no results";
  halvo::ResultValue last;
  wire::ReadResult(results->Get(results->size() - 1), wire::Limits(), "result", reply.body, &last);
  return "value:" + std::to_string(last.scalar.tag == halvo::ValueTag::kInt
                                       ? static_cast<double>(last.scalar.i)
                                       : last.scalar.re);
}

// A greeted raw connection.
std::unique_ptr<RawClient> Greeted(uint16_t port) {
  auto raw = std::make_unique<RawClient>(port);
  raw->Greet();
  EXPECT_NE(raw->ReadFrame().frame, nullptr);
  return raw;
}

// Every argument kind named by its union with no table behind it: an
// argument without values, refused by the method, never a crash; the same
// connection and every other client go on.
TEST(HostileRequests, UnionTagsWithoutTablesAreArgumentsWithoutValues) {
  ServerProcess server;
  { KsInstClient importer("dsp.dll", "Dsp", kLoopback, server.port()); }
  auto raw = Greeted(server.port());
  for (fb::ArgumentData tag : wire::testing::kEveryArgumentKind) {
    SCOPED_TRACE(static_cast<int>(tag));
    raw->SendFrame(*RawInvoke(kGain, [&](flatbuffers::FlatBufferBuilder& b) {
      std::vector<double> one{1.0};
      auto g = fb::CreateDoubles(b, b.CreateVector(one));
      return std::vector<flatbuffers::Offset<fb::Argument>>{
          fb::CreateArgument(b, tag, 0),
          fb::CreateArgument(b, fb::ArgumentData::Doubles, g.Union())};
    }));
    EXPECT_EQ(Answer(raw->ReadFrame()), "error:Method Gain of type Dsp: argument x has no value");
  }
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  KsMethodInterface gain;
  dsp.GetKsMethod(gain, "Gain", 2, 0);
  double y = 0;
  gain << 3.0 << 0.5;
  gain.Call();
  gain >> y;
  EXPECT_EQ(y, 1.5);
}

// Doubles at a 4-mod-8 offset pass the Verifier; the server reads them
// through a copy (the sanitizer build of halvod aborts on a misaligned load).
TEST(HostileRequests, MisalignedDoublesAreReadCorrectly) {
  ServerProcess server;
  { KsInstClient importer("dsp.dll", "Dsp", kLoopback, server.port()); }
  auto raw = Greeted(server.port());
  raw->SendFrame(*RawInvoke(kGain, [](flatbuffers::FlatBufferBuilder& b) {
    auto x = fb::CreateDoubles(b, wire::testing::MisalignedVector(b, std::vector<double>{4.0}));
    auto g = fb::CreateDoubles(b, wire::testing::MisalignedVector(b, std::vector<double>{0.25}));
    return std::vector<flatbuffers::Offset<fb::Argument>>{
        fb::CreateArgument(b, fb::ArgumentData::Doubles, x.Union()),
        fb::CreateArgument(b, fb::ArgumentData::Doubles, g.Union())};
  }));
  EXPECT_EQ(Answer(raw->ReadFrame()), "value:1.000000");
}

// A library gets C strings: a text with a zero byte inside is refused, so
// that text_len always equals strlen.
TEST(HostileRequests, TextWithAZeroByteIsRefusedWithAClearError) {
  ServerProcess server;
  { KsInstClient importer("dsp.dll", "Dsp", kLoopback, server.port()); }
  auto raw = Greeted(server.port());
  for (const std::string& text : {std::string("ab\0cd", 5), std::string("abcd")}) {
    raw->SendFrame(*RawInvoke(kDescribe, [&](flatbuffers::FlatBufferBuilder& b) {
      auto texts = fb::CreateTexts(
          b, b.CreateVector(
                 std::vector<flatbuffers::Offset<flatbuffers::String>>{b.CreateString(text)}));
      return std::vector<flatbuffers::Offset<fb::Argument>>{
          fb::CreateArgument(b, fb::ArgumentData::Texts, texts.Union())};
    }));
    RawClient::Reply reply = raw->ReadFrame();
    if (text.size() == 5) {
      EXPECT_EQ(Answer(reply),
                "error:Method Describe of type Dsp: argument text holds a zero byte at position "
                "2; library methods take texts as C strings, which end at the first zero byte");
    } else {
      ASSERT_NE(reply.frame, nullptr);
      EXPECT_EQ(reply.frame->message_type(), fb::Message::InvokeReply);
    }
  }
}

// The slow method's call object, bound on its own client.
struct SlowClient {
  explicit SlowClient(uint16_t port) : slow("slow.dll", "Slow", kLoopback, port) {
    slow.GetKsMethod(sleep, "Sleep", 1, 0);
    slow.GetKsMethod(echo, "Echo", 1, 0);
  }
  int Sleep(int ms) {
    sleep << ms;
    sleep.Call();
    int out = -1;
    sleep >> out;
    return out;
  }
  double Echo(double x) {
    echo << x;
    echo.Call();
    double out = 0;
    echo >> out;
    return out;
  }
  KsInstClient slow;
  KsMethodInterface sleep, echo;
};

// With a single event loop, a call that takes long holds up no other
// client: the fast ones all finish while it still runs.
TEST(CallPool, ASlowCallHoldsUpNoOtherClient) {
  ServerProcess server(WithSlow({"--threads", "1", "--call-threads", "4"}));
  SlowClient slow_one(server.port()), fast_one(server.port());
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    EXPECT_EQ(slow_one.Sleep(3000), 3000);
    slow_done = true;
  });
  std::this_thread::sleep_for(milliseconds(200));  // the slow call is under way
  for (int k = 0; k < 50; ++k) {
    ASSERT_EQ(fast_one.Echo(k), k);
    // New clients are greeted meanwhile too.
    if (k % 10 == 0) SlowClient(server.port()).Echo(1);
  }
  EXPECT_FALSE(slow_done.load()) << "the fast calls waited for the slow one";
  slow.join();
}

// Call threads that linger to serve their clients' next calls in place give
// way to a call that no idle thread takes: with both threads held by clients
// calling in a tight loop, a third client is served while they go on.
TEST(CallPool, ThreadsServingTheirClientsInPlaceGiveWayToAWaitingCall) {
  ServerProcess server(WithSlow({"--call-threads", "2"}));
  std::atomic<bool> stop{false};
  std::atomic<int> busy_calls{0};
  std::vector<std::thread> busy;
  for (int k = 0; k < 2; ++k) {
    busy.emplace_back([&] {
      SlowClient c(server.port());
      const auto until = Clock::now() + std::chrono::seconds(20);  // bounded either way
      while (!stop.load() && Clock::now() < until) {
        EXPECT_EQ(c.Echo(1), 1);
        ++busy_calls;
      }
    });
  }
  while (busy_calls.load() < 200) std::this_thread::sleep_for(milliseconds(1));
  SlowClient third(server.port());
  const auto t0 = Clock::now();
  for (int k = 0; k < 20; ++k) ASSERT_EQ(third.Echo(k), k);
  const auto took = Clock::now() - t0;
  const bool still_busy = busy_calls.load() > 200;
  stop = true;
  for (std::thread& t : busy) t.join();
  EXPECT_LT(took, std::chrono::seconds(10)) << "the waiting calls starved";
  EXPECT_TRUE(still_busy);
}

// A large reply goes out on the call thread while the client takes it; a
// client that stops reading gets the rest from its event loop, so the only
// call thread is free for everyone else, and the reply still arrives whole.
TEST(CallPool, AClientNotReadingALargeReplyHoldsNoCallThread) {
  ServerProcess server(WithSlow({"--call-threads", "1"}));
  { SlowClient importer(server.port()); }
  { KsInstClient importer("dsp.dll", "Dsp", kLoopback, server.port()); }
  auto raw = Greeted(server.port());
  const int64_t n = 4 << 20;  // 32 MiB back, far more than the socket buffers
  auto ramp = RawInvoke(Ref("dsp", "Dsp", 13, "Ramp"), [&](flatbuffers::FlatBufferBuilder& b) {
    std::vector<int64_t> count{n};
    auto v = fb::CreateInts(b, b.CreateVector(count));
    return std::vector<flatbuffers::Offset<fb::Argument>>{
        fb::CreateArgument(b, fb::ArgumentData::Ints, v.Union())};
  });
  raw->SendFrame(*ramp);
  std::this_thread::sleep_for(milliseconds(300));  // the reply fills the socket, unread
  SlowClient other(server.port());
  const auto t0 = Clock::now();
  for (int k = 0; k < 20; ++k) ASSERT_EQ(other.Echo(k), k);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5)) << "the calls waited for the reader";
  RawClient::Reply reply = raw->ReadFrame(milliseconds(20000));
  ASSERT_NE(reply.frame, nullptr);
  ASSERT_EQ(reply.frame->message_type(), fb::Message::InvokeReply) << Answer(reply);
  std::vector<halvo::ResultValue> results(2);  // n (input-only), the ramp
  wire::ReadInvokeReply(*reply.frame, reply.body, wire::Limits(), Ref("dsp", "Dsp", 13, "Ramp"),
                        &results);
  const halvo::ResultValue& r = results[1];
  ASSERT_EQ(r.native_count, static_cast<size_t>(n));
  const double* d = static_cast<const double*>(r.native_begin);
  EXPECT_EQ(d[0], 0.0);
  EXPECT_EQ(d[n - 1], static_cast<double>(n - 1));
}

// Requests sent back to back on one connection are answered in order, the
// slow one first; a frame timeout shorter than the call does not cut it.
TEST(CallPool, ACallsOfOneConnectionStayInOrderAndFrameTimersCountArrivalOnly) {
  ServerProcess server(WithSlow({"--threads", "1", "--frame-timeout", "1"}));
  { SlowClient importer(server.port()); }
  auto raw = Greeted(server.port());
  auto sleep = RawInvoke(Ref("slow", "Slow", 0, "Sleep"), [](flatbuffers::FlatBufferBuilder& b) {
    std::vector<int64_t> ms{2500};
    auto v = fb::CreateInts(b, b.CreateVector(ms));
    return std::vector<flatbuffers::Offset<fb::Argument>>{
        fb::CreateArgument(b, fb::ArgumentData::Ints, v.Union())};
  });
  auto echo = RawInvoke(Ref("slow", "Slow", 1, "Echo"), [](flatbuffers::FlatBufferBuilder& b) {
    std::vector<double> x{7};
    auto v = fb::CreateDoubles(b, b.CreateVector(x));
    return std::vector<flatbuffers::Offset<fb::Argument>>{
        fb::CreateArgument(b, fb::ArgumentData::Doubles, v.Union())};
  });
  raw->SendFrame(*sleep);
  raw->SendFrame(*echo);
  // Meanwhile another client on the same loop is served, and not cut off.
  SlowClient other(server.port());
  std::this_thread::sleep_for(milliseconds(1500));
  EXPECT_EQ(other.Echo(2), 2);
  EXPECT_EQ(Answer(raw->ReadFrame(milliseconds(10000))), "value:2500.000000");
  EXPECT_EQ(Answer(raw->ReadFrame(milliseconds(10000))), "value:7.000000");
  EXPECT_EQ(server.Log().find("still incomplete"), std::string::npos) << server.Log();
}

TEST(Bounds, AConnectionThatNeverGreetsIsClosedAndFreesItsSlot) {
  ServerProcess server(WithSlow({"--max-connections", "2", "--greeting-timeout", "1"}));
  RawClient silent_a(server.port()), silent_b(server.port());
  ASSERT_TRUE(silent_a.connected() && silent_b.connected());
  EXPECT_TRUE(silent_a.WaitClosed(milliseconds(10000)));
  EXPECT_TRUE(silent_b.WaitClosed(milliseconds(10000)));
  EXPECT_TRUE(LogShows(server, "no greeting within 1000 ms")) << server.Log();
  // Both slots are free again.
  SlowClient client(server.port());
  EXPECT_EQ(client.Echo(3), 3);
}

TEST(Bounds, IdleTimeoutPerAddressCapAndInstanceCap) {
  ServerProcess server(WithSlow(
      {"--idle-timeout", "1", "--max-connections-per-address", "2", "--max-instances", "2"}));
  auto first = Greeted(server.port());
  auto second = Greeted(server.port());
  RawClient third(server.port());
  third.Greet();
  RawClient::Reply refusal = third.ReadFrame();
  ASSERT_NE(refusal.frame, nullptr);
  EXPECT_EQ(wire::ReadError(*refusal.frame).text,
            "too many connections from 127.0.0.1 (this server's limit is 2 per address)");
  // Idle connections go, and free their places.
  EXPECT_TRUE(first->WaitClosed(milliseconds(10000)));
  EXPECT_TRUE(second->WaitClosed(milliseconds(10000)));
  EXPECT_TRUE(LogShows(server, "idle for 1000 ms")) << server.Log();

  KsInstClient acc("accumulator.dll", "Accumulator", kLoopback, server.port());
  KsMethodInterface a, b, c;
  for (KsMethodInterface* call : {&a, &b, &c}) acc.GetKsMethod(*call, "Add", 1, 0);
  a.ConstructType();
  b.ConstructType();
  std::string thrown = Thrown([&] { c.ConstructType(); });
  EXPECT_NE(thrown.find("this connection holds 2 instances, the most this server allows one "
                        "connection"),
            std::string::npos)
      << thrown;
  a << 1.0;
  a.Call();  // the connection stays
}

TEST(Stopping, ARunningCallFinishesBeforeTheServerExits) {
  ServerProcess server(WithSlow());
  SlowClient client(server.port());
  auto call = std::async(std::launch::async, [&] { return client.Sleep(1000); });
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = Clock::now();
  int status = server.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(call.get(), 1000);
}

TEST(Stopping, ACallPastTheDrainTimeoutIsAbandonedAndTheServerExits) {
  ServerProcess server(WithSlow({"--drain-timeout", "1"}));
  SlowClient client(server.port());
  auto call = std::async(std::launch::async, [&] { return Thrown([&] { client.Sleep(8000); }); });
  std::this_thread::sleep_for(milliseconds(200));
  const auto start = Clock::now();
  int status = server.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(6)) << "the server waited for the call";
  EXPECT_NE(server.Log().find("1 call(s) still running after the drain timeout of 1000 ms"),
            std::string::npos)
      << server.Log();
  EXPECT_NE(call.get().find("Connection refused"), std::string::npos);
}

class CallDeadline : public ::testing::Test {
 protected:
  void TearDown() override {
    halvo::SetCallDeadline(milliseconds(-1));
    unsetenv("HALVO_CALL_TIMEOUT_MS");
  }
};

TEST_F(CallDeadline, EndsTheWaitNamesTheCallAndTheNextCallReconnects) {
  ServerProcess server(WithSlow());
  SlowClient client(server.port());
  HalvoClient::SetCallTimeout(300);
  const std::string thrown = Thrown([&] { client.Sleep(3000); });
  EXPECT_EQ(thrown,
            "text:timed out: the method server did not answer InvokeRequest for slow.Slow.Sleep "
            "within the call deadline of 300 ms; the connection was dropped and the next "
            "operation connects again");
  EXPECT_EQ(client.Echo(5), 5);
  HalvoClient::SetCallTimeout(0);
  client.slow.GetKsMethod(client.sleep, "Sleep", 1, 0);  // clears the failed call's inputs
  EXPECT_EQ(client.Sleep(50), 50);
}

TEST_F(CallDeadline, ComesFromTheEnvironmentUntilSet) {
  ServerProcess server(WithSlow());
  setenv("HALVO_CALL_TIMEOUT_MS", "200", 1);
  SlowClient client(server.port());
  EXPECT_NE(Thrown([&] { client.Sleep(3000); }).find("within the call deadline of 200 ms"),
            std::string::npos);
  setenv("HALVO_CALL_TIMEOUT_MS", "soon", 1);
  EXPECT_EQ(Thrown([&] { client.Echo(1); }),
            "string:CM Error: HALVO_CALL_TIMEOUT_MS=soon: expected a whole number of "
            "milliseconds (0: no deadline)");
  unsetenv("HALVO_CALL_TIMEOUT_MS");
  client.slow.GetKsMethod(client.echo, "Echo", 1, 0);  // clears the failed call's inputs
  EXPECT_EQ(client.Echo(1), 1);
}

// A KsInstClient and its call objects made before a restart work after it;
// an instance of the old server run is reported lost, never used silently.
TEST(Restart, ClientsMadeBeforeARestartWorkAfterIt) {
  auto first = std::make_unique<ServerProcess>();
  const uint16_t port = first->port();
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port);
  KsInstClient acc("accumulator.dll", "Accumulator", kLoopback, port);
  KsMethodInterface gain, add, fresh_add;
  dsp.GetKsMethod(gain, "Gain", 2, 0);
  acc.GetKsMethod(add, "Add", 1, 0);
  add.ConstructType();
  add << 1.0;
  add.Call();
  double y = 0;
  gain << 2.0 << 3.0;
  gain.Call();
  gain >> y;
  ASSERT_EQ(y, 6.0);

  first->Stop();
  ServerOptions same;
  same.port = port;
  ServerProcess second(same);
  ASSERT_EQ(second.port(), port);
  // As any restart takes: a connection idle this long is probed before use.
  std::this_thread::sleep_for(milliseconds(100));

  gain << 4.0 << 0.5;
  gain.Call();
  gain >> y;
  EXPECT_EQ(y, 2.0);
  add << 1.0;
  const std::string lost = Thrown([&] { add.Call(); });
  EXPECT_EQ(lost.rfind("string:CM Error: instance \"", 0), 0u) << lost;
  EXPECT_NE(lost.find("\" of accumulator.Accumulator was lost when the method server "
                      "restarted\ncreate a new instance to go on"),
            std::string::npos)
      << lost;
  // A new instance through the old client works; so does a new lookup.
  acc.GetKsMethod(fresh_add, "Add", 1, 0);
  fresh_add.ConstructType();
  fresh_add << 2.0;
  fresh_add.Call();
  std::unique_ptr<KsMethodInterface> mac(dsp.GetKsMethod("Mac", 3, 0));
  ASSERT_NE(mac, nullptr);
  *mac << 1.0 << 2.0 << 3.0;
  mac->Call();
  *mac >> y;
  EXPECT_EQ(y, 5.0);
}

}  // namespace
}  // namespace halvod_test

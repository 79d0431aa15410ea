// A server that is not there, goes away, comes back: what a component sees,
// and that instances never outlive the connection that created them.
#include <cstring>
#include <memory>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "tests/testing/e2e_support.h"

namespace halvod_test {
namespace {

bool IsRefusedText(const std::string& thrown) {
  return thrown.rfind("text:", 0) == 0 && thrown.find("Connection refused") != std::string::npos;
}

TEST(ServerOutage, DownBeforeConstructionPassesTheTextUnchanged) {
  const uint16_t port = UnusedPort();
  std::string thrown = Thrown([&] { KsInstClient c("dsp.dll", "Dsp", kLoopback, port); });
  EXPECT_TRUE(IsRefusedText(thrown)) << thrown;
  // A host name that resolves to loopback tries every address it has.
  thrown = Thrown([&] { KsInstClient c("dsp.dll", "Dsp", "localhost", port); });
  EXPECT_TRUE(IsRefusedText(thrown)) << thrown;
}

// How the server went away: stopped, or killed without a chance to close.
class DownAfterConstruction : public ::testing::TestWithParam<bool> {
 protected:
  void GoAway(ServerProcess& server) {
    if (GetParam()) {
      server.Kill();
    } else {
      server.Stop();
    }
  }
};

TEST_P(DownAfterConstruction, MethodLookupSaysServerIsDown) {
  ServerProcess server;
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  GoAway(server);
  // The type's methods are fetched on this first walk, over the dead link.
  KsMethodInterface call;
  EXPECT_EQ(Thrown([&] { dsp.GetKsMethod(call, "Gain", 2, 0); }),
            std::string("string:") + kServerDown);
  // The pointer form passes the character text through.
  EXPECT_TRUE(IsRefusedText(Thrown([&] { delete dsp.GetKsMethod("Gain", 2, 0); })));
}

TEST_P(DownAfterConstruction, CallSeesTheCharacterText) {
  ServerProcess server;
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, server.port());
  KsMethodInterface call;
  dsp.GetKsMethod(call, "Gain", 2, 0);
  call << 1.0 << 2.0;
  call.Call();
  GoAway(server);
  call << 1.0 << 2.0;
  EXPECT_TRUE(IsRefusedText(Thrown([&] { call.Call(); })));
}

INSTANTIATE_TEST_SUITE_P(StoppedOrKilled, DownAfterConstruction, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Killed" : "Stopped";
                         });

TEST(ServerOutage, RestartOnTheSamePortServesNewClients) {
  uint16_t port;
  {
    ServerProcess first;
    port = first.port();
    KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port);
    std::unique_ptr<KsMethodInterface> gain(dsp.GetKsMethod("Gain", 2, 0));
    ASSERT_NE(gain, nullptr);
    first.Stop();
  }
  ServerOptions same;
  same.port = port;
  ServerProcess second(same);
  ASSERT_EQ(second.port(), port);
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port);
  KsMethodInterface call;
  dsp.GetKsMethod(call, "Gain", 2, 0);
  double y = 0;
  call << 4.0 << 0.25;
  call.Call();
  call >> y;
  EXPECT_EQ(y, 1.0);
}

TEST(ServerOutage, ConnectionReopensAfterTheServerDroppedIt) {
  // The proxy's connection dies with the first server; its first operation
  // after that fails as refused, the next one re-opens a connection.
  ServerProcess server;
  HalvoClient client;
  client.AddConfigEntry(kLoopback, server.port());
  client.AddLibrary(kLoopback, "dsp.dll", server.port());
  HalvoProxy proxy = client.GetProxy();
  MethodInterface* gain = FindMethod(proxy, "dsp", "Dsp", "Gain");
  ASSERT_NE(gain, nullptr);
  server.Stop();
  gain->ArgumentAt(0)->SetValue(1.0);
  gain->ArgumentAt(1)->SetValue(2.0);
  EXPECT_TRUE(IsRefusedText(Thrown([&] { gain->Invoke(""); })));

  ServerOptions same;
  same.port = server.port();
  ServerProcess back(same);
  ASSERT_EQ(back.port(), server.port());
  // Someone imports the library on the new server; the old proxy's next
  // operation opens a new connection and works.
  HalvoClient other;
  other.AddConfigEntry(kLoopback, back.port());
  other.AddLibrary(kLoopback, "dsp.dll", back.port());
  gain->Invoke("");
  EXPECT_EQ(OutputOf(gain)->ValueText(), "2");
}

TEST(ServerOutage, InstancesEndWithTheirConnection) {
  ServerProcess server;
  std::string handle;
  {
    HalvoClient client;
    client.AddConfigEntry(kLoopback, server.port());
    client.AddLibrary(kLoopback, "accumulator.dll", server.port());
    HalvoProxy proxy = client.GetProxy();
    MethodInterface* add = FindMethod(proxy, "accumulator", "Accumulator", "Add");
    ASSERT_NE(add, nullptr);
    handle = add->CreateInstance();
    add->ArgumentAt(0)->SetValue(1.0);
    add->Invoke(handle);
    // Neither released nor closed cleanly: the proxy just goes, as with a
    // simulator that crashed.
  }
  EXPECT_TRUE(LogShows(server, "released 1 instance(s) left by 127.0.0.1:"));

  // Another connection cannot reach it (nor could it before).
  HalvoClient client;
  client.AddConfigEntry(kLoopback, server.port());
  HalvoProxy proxy = client.GetProxy();
  MethodInterface* measure = FindMethod(proxy, "accumulator", "Accumulator", "Measure");
  ASSERT_NE(measure, nullptr);
  std::string thrown = Thrown([&] { measure->Invoke(handle); });
  EXPECT_NE(thrown.find("string:unknown instance handle \"" + handle + "\""), std::string::npos)
      << thrown;
  // Releasing what is already gone succeeds quietly.
  EXPECT_EQ(Thrown([&] { measure->ReleaseInstance(handle); }), "nothing");
}

TEST(ServerOutage, StopsCleanlyOnSignals) {
  ServerProcess server;
  KsInstClient acc("accumulator.dll", "Accumulator", kLoopback, server.port());
  KsMethodInterface call;
  acc.GetKsMethod(call, "Add", 1, 0);
  call.ConstructType();
  int status = server.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string log = server.Log();
  EXPECT_NE(log.find("released 1 instance(s)"), std::string::npos) << log;
  EXPECT_NE(log.find("stopped by signal 15"), std::string::npos) << log;
  // The call object's own release now fails quietly in its destructor.
}

}  // namespace
}  // namespace halvod_test

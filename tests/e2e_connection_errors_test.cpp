// The character texts of an unreachable or vanished server name the host
// and port, and keep "Connection refused", which the library looks for.
#include <thread>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "tests/testing/e2e_support.h"

namespace halvod_test {
namespace {

TEST(ConnectionErrors, NameTheHostAndPort) {
  const uint16_t port = UnusedPort();
  const std::string thrown = Thrown([&] {
    HalvoClient client;
    client.AddConfigEntry(kLoopback, port);
    client.AddLibrary(kLoopback, "dsp.dll", port);
  });
  EXPECT_EQ(thrown, "text:connect: Connection refused (no method server answers at 127.0.0.1:" +
                        std::to_string(port) + ")");
  // The library passes the text on as it is.
  EXPECT_EQ(Thrown([&] { KsInstClient c("dsp.dll", "Dsp", kLoopback, port); }), thrown);
}

TEST(ConnectionErrors, AServerGoneDuringACallIsNamed) {
  ServerOptions o;
  o.roots = {ExampleLibraryRoot(), HALVOD_E2E_LIBROOT};
  ServerProcess server(o);
  const uint16_t port = server.port();
  HalvoClient client;
  client.AddConfigEntry(kLoopback, port);
  client.AddLibrary(kLoopback, "slow.dll", port);
  HalvoProxy proxy = client.GetProxy();
  MethodInterface* sleep = FindMethod(proxy, "slow", "Slow", "Sleep");
  ASSERT_NE(sleep, nullptr);
  sleep->ArgumentAt(0)->SetValue(5000);
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    server.Kill();
  });
  const std::string thrown = Thrown([&] { sleep->Invoke(""); });
  killer.join();
  EXPECT_EQ(thrown, "text:Connection refused: the method server at 127.0.0.1:" +
                        std::to_string(port) + " closed the connection during the request");
}

}  // namespace
}  // namespace halvod_test

// VXI-11 through the portmapper on port 111, end to end: instsim answers the
// portmapper itself inside a private network namespace (unshare -n, loopback
// brought up), never on the machine's own port 111. The test runs itself
// again inside the namespace; it is skipped, with the reason, where no
// namespace can be made (not root).
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/descriptions.h"
#include "halvo/testing/thrown.h"
#include "server/testing/halvod_process.h"
#include "tests/instruments/testing/instsim_process.h"

namespace {

constexpr const char* kInside = "PORTMAPPER_E2E_INSIDE";

bool LoopbackUp() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  ifreq r{};
  std::strncpy(r.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ioctl(s, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags = static_cast<short>(r.ifr_flags | IFF_UP);
  ok = ok && ioctl(s, SIOCSIFFLAGS, &r) == 0;
  close(s);
  return ok;
}

// Runs `shell` and answers its exit status (-1 when it did not run).
int Shell(const std::string& shell) {
  const int status = std::system(shell.c_str());
  return status == -1 || !WIFEXITED(status) ? -1 : WEXITSTATUS(status);
}

TEST(PortmapperEndToEnd, TcpipInstrResourcesAskThePortmapper) {
  if (std::getenv(kInside) == nullptr) {
    if (Shell("unshare -n true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cannot make a private network namespace (unshare -n needs root)";
    }
    char self[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    // Bounded: the inner run's own waits end within seconds; timeout(1)
    // ends it regardless.
    const int status =
        Shell(std::string(kInside) + "=1 timeout 120 unshare -n " + self +
              " --gtest_filter=PortmapperEndToEnd.TcpipInstrResourcesAskThePortmapper");
    EXPECT_EQ(status, 0) << "the run inside the namespace failed (its output is above)";
    return;
  }
  ASSERT_TRUE(LoopbackUp()) << "cannot bring lo up in the namespace";
  instsim_test::InstsimProcess instsim(
      INSTSIM_PATH,
      {"--port", "0", "--device", std::string(INSTRUMENTS_DIR) + "/dmm.yaml", "--vxi11",
       "--portmapper", "own"},
      2);
  ASSERT_NE(instsim.port(), 0) << instsim.failure();
  halvod::testing::HalvodOptions options;
  options.program = HALVOD_PATH;
  options.roots = {HALVOD_LIBROOT};
  halvod::testing::HalvodProcess server(options);
  ASSERT_NE(server.port(), 0) << server.failure();

  for (const char* resource :
       {"TCPIP::127.0.0.1::INSTR", "TCPIP0::127.0.0.1::inst0::INSTR", "tcpip::[::1]::instr"}) {
    SCOPED_TRACE(resource);
    KsInstClient client("dmm.drv", "Dmm", "127.0.0.1", server.port());
    KsMethodInterface dmm;
    client.GetKsMethod(dmm, "Open", 1, 0);
    dmm.ConstructType();
    dmm << resource;
    const std::string opened = halvo::testing::Thrown([&] { dmm.Call(); });
    if (std::string(resource).find("[::1]") != std::string::npos &&
        opened.find("portmapper") != std::string::npos) {
      continue;  // instsim's portmapper may listen on IPv4 only
    }
    ASSERT_EQ(opened, "nothing");
    client.GetKsMethod(dmm, "MeasureDcVolts", 0, 0);
    dmm.Call();
    double volts = 0;
    dmm >> volts;
    EXPECT_NEAR(volts, 1.2345, 1.0001e-4);
  }
  // halvoctl resources' question: the host's portmapper names the core port.
  const std::vector<halvo::ResourceEntry> listed =
      halvo::ListResources("127.0.0.1", server.port(), {"127.0.0.1"});
  bool found = false;
  for (const halvo::ResourceEntry& e : listed) {
    found = found || (e.resource == "TCPIP0::127.0.0.1::INSTR" && e.source == "vxi11");
  }
  EXPECT_TRUE(found);
  // A device the server does not have is named with the VXI-11 error.
  KsInstClient client("dmm.drv", "Dmm", "127.0.0.1", server.port());
  KsMethodInterface dmm;
  client.GetKsMethod(dmm, "Open", 1, 0);
  dmm.ConstructType();
  dmm << "TCPIP::127.0.0.1::inst7::INSTR";
  const std::string why = halvo::testing::Thrown([&] { dmm.Call(); });
  EXPECT_NE(why.find("Instrument TCPIP::127.0.0.1::inst7::INSTR (VXI-11 127.0.0.1 inst7): "
                     "create_link answered VXI-11 error "),
            std::string::npos)
      << why;
}

}  // namespace

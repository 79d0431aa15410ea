// The resources listing: aliases, serial devices, VXI-11 hosts that answer
// and those that do not.
#include "server/driver/resource_listing.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <asio.hpp>

#include <filesystem>
#include <fstream>

#include "server/driver/testing/fake_vxi11.h"

namespace halvod {
namespace driver {
namespace {

using std::chrono::milliseconds;

TEST(ResourceListingTest, AliasesSerialPortsAndVxi11Hosts) {
  // The process id in the name keeps two test runs on one machine out of each other's directory.
  const std::filesystem::path dev =
      std::filesystem::temp_directory_path() / ("listing-dev-" + std::to_string(getpid()));
  std::filesystem::create_directories(dev);
  // Written out of order on purpose of the check below: ttyACM1, ttyS0 and ttyUSB0 must come back
  // sorted, while null and tty match none of the listed prefixes and must be absent.
  for (const char* name : {"ttyUSB0", "ttyS0", "ttyACM1", "null", "tty"}) {
    std::ofstream(dev / name) << "";
  }
  testing::FakeVxi11 device;
  const std::vector<Alias> aliases = {ParseAlias("GPIB0::20::INSTR=vxi11:10.0.0.9/gpib0,20"),
                                      ParseAlias("ASRL3=serial:/dev/ttyUSB0,baud=115200")};
  const std::string answering = "127.0.0.1:" + std::to_string(device.portmap_port());
  // A port nobody listens on any more: the second fake takes one, and the end of the block
  // destroys that fake before the listing asks there.
  uint16_t closed = 0;
  {
    testing::FakeVxi11 gone;
    closed = gone.portmap_port();
  }
  const std::string silent = "127.0.0.1:" + std::to_string(closed);
  // The system's own words for a refused connection (Windows has others).
  const std::string refused = asio::error_code(asio::error::connection_refused).message();
  const std::vector<halvo::ResourceEntry> got =
      ListResources(aliases, {answering, silent, "127.0.0.1:0"}, milliseconds(1000), dev.string());
  // Removed before the first assertion, since a failing ASSERT_EQ returns from the test at once.
  std::filesystem::remove_all(dev);

  const std::vector<std::vector<std::string>> expected = {
      {"GPIB0::20::INSTR", "VXI-11 10.0.0.9 gpib0,20", "alias"},
      {"ASRL3::INSTR", "/dev/ttyUSB0 115200 8N1", "alias"},
      {"ASRL" + (dev / "ttyACM1").string() + "::INSTR", (dev / "ttyACM1").string(), "serial"},
      {"ASRL" + (dev / "ttyS0").string() + "::INSTR", (dev / "ttyS0").string(), "serial"},
      {"ASRL" + (dev / "ttyUSB0").string() + "::INSTR", (dev / "ttyUSB0").string(), "serial"},
      {"TCPIP0::127.0.0.1::INSTR",
       "VXI-11 core channel on port " + std::to_string(device.core_port()), "vxi11"},
      {"TCPIP0::127.0.0.1::INSTR", "cannot reach the portmapper at " + silent + ": " + refused,
       "unreachable"},
      {"127.0.0.1:0", "port \"0\" is not a number from 1 to 65535", "unreachable"},
  };
  // Stops here on a mismatch, because the loop indexes `expected` by the positions of `got`.
  ASSERT_EQ(got.size(), expected.size());
  for (size_t k = 0; k < got.size(); ++k) {
    EXPECT_EQ(got[k].resource, expected[k][0]) << k;
    EXPECT_EQ(got[k].target, expected[k][1]) << k;
    EXPECT_EQ(got[k].source, expected[k][2]) << k;
  }
  // One host over the limit, 17 in all, refuses the whole listing instead of cutting it short.
  EXPECT_THROW(ListResources({}, std::vector<std::string>(kMaxListedHosts + 1, "h"),
                             milliseconds(10), dev.string()),
               std::string);
}

}  // namespace
}  // namespace driver
}  // namespace halvod

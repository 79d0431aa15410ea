#include "server/driver/resource.h"

#include <gtest/gtest.h>

namespace halvod {
namespace driver {
namespace {

TEST(ResourceTest, ParsesAliases) {
  Alias a = ParseAlias("GPIB0::20::INSTR=127.0.0.1:5025");
  EXPECT_EQ(a.resource, "GPIB0::20::INSTR");
  EXPECT_EQ(a.host, "127.0.0.1");
  EXPECT_EQ(a.port, 5025);
  EXPECT_FALSE(a.gateway);
  a = ParseAlias("gpib0:20:instr=gateway:[::1]:1234");
  EXPECT_EQ(a.resource, "GPIB0::20::INSTR");
  EXPECT_EQ(a.host, "::1");
  EXPECT_EQ(a.port, 1234);
  EXPECT_TRUE(a.gateway);
  for (const char* bad :
       {"GPIB0::20::INSTR", "=h:1", "R=h", "R=h:0", "R=h:70000", "R=:5", "R=h:5x", "R=gateway:h"}) {
    EXPECT_THROW(ParseAlias(bad), std::string) << bad;
  }
  try {
    ParseAlias("R=h:0");
  } catch (const std::string& why) {
    EXPECT_EQ(why,
              "alias \"R=h:0\": port \"0\" is not a number from 1 to 65535 (expected "
              "RESOURCE=HOST:PORT or RESOURCE=gateway:HOST:PORT)");
  }
}

TEST(ResourceTest, Resolves) {
  const std::vector<Alias> aliases = {
      ParseAlias("GPIB0::20::INSTR=10.0.0.1:5025"),
      ParseAlias("GPIB1=gateway:10.0.0.2:1234"),
      ParseAlias("USB0::0x1234::0x5678::SN1::INSTR=10.0.0.3:5025"),
      ParseAlias("TCPIP0::scope.lab::INSTR=10.0.0.4:5025"),
  };
  const struct {
    std::string resource;
    std::string host;
    uint16_t port;
    int bus;
  } cases[] = {
      {"GPIB0::20::INSTR", "10.0.0.1", 5025, -1},
      {"gpib0:20:INSTR", "10.0.0.1", 5025, -1},
      {"GPIB1::7::INSTR", "10.0.0.2", 1234, 7},
      {"usb0::0x1234::0x5678::SN1::INSTR", "10.0.0.3", 5025, -1},
      {"TCPIP0::scope.lab::INSTR", "10.0.0.4", 5025, -1},
      {"TCPIP0::127.0.0.1::5025::SOCKET", "127.0.0.1", 5025, -1},
      {"TCPIP::localhost::6000::socket", "localhost", 6000, -1},
      {"TCPIP1::[::1]::6000::SOCKET", "::1", 6000, -1},
  };
  for (const auto& c : cases) {
    const Endpoint e = ResolveResource(c.resource, aliases);
    EXPECT_EQ(e.host, c.host) << c.resource;
    EXPECT_EQ(e.port, c.port) << c.resource;
    EXPECT_EQ(e.bus_address, c.bus) << c.resource;
  }
  try {
    ResolveResource("GPIB0::9::INSTR", aliases);
    ADD_FAILURE();
  } catch (const std::string& why) {
    EXPECT_EQ(why,
              "Instrument resource \"GPIB0::9::INSTR\" is not known: it is no "
              "TCPIP::host::port::SOCKET resource and no alias names it");
  }
  EXPECT_THROW(ResolveResource("GPIB1::INSTR", aliases), std::string);
  EXPECT_THROW(ResolveResource("GPIB1::31::INSTR", aliases), std::string);
  EXPECT_THROW(ResolveResource("TCPIP0::h::0::SOCKET", aliases), std::string);
  EXPECT_THROW(ResolveResource("", aliases), std::string);
}

}  // namespace
}  // namespace driver
}  // namespace halvod

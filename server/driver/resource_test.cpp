/*
 * Checks how instrument names turn into endpoints. Alias texts are parsed into a normalized
 * resource name and a target, and a requested resource is then resolved against those aliases or,
 * for socket, VXI-11 and serial forms, from its own text. The tests also pin the key derived from
 * an endpoint, which must be equal for all spellings of one instrument listed here. Refusals are
 * thrown as std::string, and some are compared word for word, so a changed message shows up here.
 * Nothing is opened: the assertions look at parsed fields and keys.
 */
#include "server/driver/resource.h"
#include "server/driver/serial_port_name.h"

#include <gtest/gtest.h>

namespace halvod {
namespace driver {
namespace {

// Covers the plain HOST:PORT and gateway: targets, then the malformed texts, each of which must
// throw instead of giving a half-filled alias.
TEST(ResourceTest, ParsesAliases) {
  Alias a = ParseAlias("GPIB0::20::INSTR=127.0.0.1:5025");
  EXPECT_EQ(a.resource, "GPIB0::20::INSTR");
  EXPECT_EQ(a.target.host, "127.0.0.1");
  EXPECT_EQ(a.target.port, 5025);
  EXPECT_EQ(a.target.kind, TransportKind::kSocket);
  // The name on the left is normalized while parsing, single colons and lower case included. On
  // the right the brackets set the IPv6 address apart from the port and are not part of the host.
  a = ParseAlias("gpib0:20:instr=gateway:[::1]:1234");
  EXPECT_EQ(a.resource, "GPIB0::20::INSTR");
  EXPECT_EQ(a.target.host, "::1");
  EXPECT_EQ(a.target.port, 1234);
  EXPECT_EQ(a.target.kind, TransportKind::kGateway);
  // Among these are a missing "=", an empty name or host, ports outside 1 to 65535 or with
  // trailing letters, an unclosed bracket, an empty VXI-11 device, and serial settings with no
  // value, a wrong value or an unknown key.
  for (const char* bad : {"GPIB0::20::INSTR", "=h:1", "R=h", "R=h:0", "R=h:70000", "R=:5", "R=h:5x",
                          "R=gateway:h", "R=vxi11:", "R=vxi11:h:0", "R=vxi11:h/", "R=vxi11:[::1",
                          "R=serial:", "R=serial:/dev/x,baud", "R=serial:/dev/x,baud=fast",
                          "R=serial:/dev/x,parity=mark", "R=serial:/dev/x,speed=1"}) {
    EXPECT_THROW(ParseAlias(bad), std::string) << bad;
  }
  try {
    ParseAlias("R=h:0");
  } catch (const std::string& why) {
    // The message quotes the whole alias, gives the reason and ends with the forms that fit this
    // kind of target; a serial alias ends with its own form instead.
    EXPECT_EQ(why,
              "alias \"R=h:0\": port \"0\" is not a number from 1 to 65535 (expected "
              "RESOURCE=HOST:PORT or RESOURCE=gateway:HOST:PORT)");
  }
}

// Looks up resources that match an alias, resources that lie behind a board alias, and socket
// resources that need no alias.
TEST(ResourceTest, Resolves) {
  const std::vector<Alias> aliases = {
      ParseAlias("GPIB0::20::INSTR=10.0.0.1:5025"),
      ParseAlias("GPIB1=gateway:10.0.0.2:1234"),
      ParseAlias("USB0::0x1234::0x5678::SN1::INSTR=10.0.0.3:5025"),
      ParseAlias("TCPIP0::scope.lab::INSTR=10.0.0.4:5025"),
  };
  // A `bus` of -1 means the endpoint carries no bus address. GPIB1 is an alias for a whole board,
  // so GPIB1::7::INSTR takes host and port from that alias and the 7 from the requested name;
  // GPIB0::20::INSTR is matched whole and gets -1.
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
  // Only address 20 on GPIB0 has an alias and GPIB0 has none as a board, so address 9 must be
  // refused.
  try {
    ResolveResource("GPIB0::9::INSTR", aliases);
    ADD_FAILURE();
  } catch (const std::string& why) {
    EXPECT_EQ(why,
              "Instrument resource \"GPIB0::9::INSTR\" is not known: it is no "
              "TCPIP::host::port::SOCKET resource and no alias names it");
  }
  // A board alias still needs an address in the name, and GPIB primary addresses end at 30, so 31
  // is refused. Port 0 and the empty name fail too.
  EXPECT_THROW(ResolveResource("GPIB1::INSTR", aliases), std::string);
  EXPECT_THROW(ResolveResource("GPIB1::31::INSTR", aliases), std::string);
  EXPECT_THROW(ResolveResource("TCPIP0::h::0::SOCKET", aliases), std::string);
  EXPECT_THROW(ResolveResource("", aliases), std::string);
}

// These two kinds carry more than host and port: VXI-11 a device name, serial a path and line
// settings.
TEST(ResourceTest, ParsesVxi11AndSerialAliases) {
  Alias a = ParseAlias("GPIB0::20::INSTR=vxi11:10.0.0.9/gpib0,20");
  EXPECT_EQ(a.target.kind, TransportKind::kVxi11);
  EXPECT_EQ(a.target.host, "10.0.0.9");
  EXPECT_EQ(a.target.port, 0) << "no port: the portmapper is asked";
  EXPECT_EQ(a.target.device, "gpib0,20");
  // The prefix is read in either case, and without "/DEVICE" the device becomes inst0.
  a = ParseAlias("GPIB1=VXI11:[::1]:4000");
  EXPECT_EQ(a.resource, "GPIB1");
  EXPECT_EQ(a.target.host, "::1");
  EXPECT_EQ(a.target.port, 4000);
  EXPECT_EQ(a.target.device, "inst0");
  // The settings may come in any order here; the description shows them as baud, then data bits,
  // parity letter and stop bits, so 7, even and 2 read "7E2".
  a = ParseAlias(
      "ASRL3::INSTR=serial:/dev/ttyUSB0,baud=115200,parity=even,stop_bits=2,"
      "data_bits=7,flow_control=rts_cts");
  EXPECT_EQ(a.resource, "ASRL3::INSTR");
  EXPECT_EQ(a.target.kind, TransportKind::kSerial);
  EXPECT_EQ(a.target.path, "/dev/ttyUSB0");
  EXPECT_EQ(DescribeSerial(a.target.serial), "115200 7E2 rts_cts");
  try {
    ParseAlias("R=serial:/dev/x,parity=mark");
    ADD_FAILURE();
  } catch (const std::string& why) {
    EXPECT_EQ(why,
              "alias \"R=serial:/dev/x,parity=mark\": serial setting parity \"mark\" is none of "
              "none, odd, even (expected RESOURCE=serial:PATH[,KEY=VALUE...])");
  }
}

// Every spelling a VISA user writes for one instrument comes to one name.
TEST(ResourceTest, NormalizesSpellings) {
  // The pairs show the rules: a missing interface number becomes 0, a missing ::INSTR is added, a
  // TCPIP instrument without a device gets INST0, and letters go to upper case. Serial device
  // paths keep their case, as file names may differ by it. A bare board such as "GPIB" gets its
  // number but no ::INSTR, and "asrl01" loses its leading zero.
  const struct {
    const char* written;
    const char* normal;
  } cases[] = {
      {"GPIB0::20::INSTR", "GPIB0::20::INSTR"},
      {"gpib::20", "GPIB0::20::INSTR"},
      {"GPIB:20:instr", "GPIB0::20::INSTR"},
      {"gpib2::5::3", "GPIB2::5::3::INSTR"},
      {"GPIB", "GPIB0"},
      {"gpib1", "GPIB1"},
      {"TCPIP::h.lab::INSTR", "TCPIP0::H.LAB::INST0::INSTR"},
      {"tcpip0::h.lab", "TCPIP0::H.LAB::INST0::INSTR"},
      {"TCPIP0::h.lab::inst0::INSTR", "TCPIP0::H.LAB::INST0::INSTR"},
      {"TCPIP::10.0.0.9::gpib0,20::INSTR", "TCPIP0::10.0.0.9::GPIB0,20::INSTR"},
      {"tcpip1::[fe80::1]::instr", "TCPIP1::[FE80::1]::INST0::INSTR"},
      {"TCPIP::[::1]::5025::SOCKET", "TCPIP0::[::1]::5025::SOCKET"},
      {"tcpip::h::5025::socket", "TCPIP0::H::5025::SOCKET"},
      {"ASRL1", "ASRL1::INSTR"},
      {"asrl01::instr", "ASRL1::INSTR"},
      {"asrl/dev/ttyUSB0::INSTR", "ASRL/dev/ttyUSB0::INSTR"},
      {"ASRL/dev/pts/3", "ASRL/dev/pts/3::INSTR"},
      {"usb::0x1234::0x5678::SN1::INSTR", "USB0::0X1234::0X5678::SN1::INSTR"},
      {"GPIB-VXI::3::INSTR", "GPIB-VXI0::3::INSTR"},
      {"FOO7::x", "FOO7::X"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string n = NormalizeResource(c.written);
    EXPECT_EQ(n, c.normal) << c.written;
    // Normalizing twice must change nothing, or a stored name would stop matching the same name
    // normalized again.
    EXPECT_EQ(NormalizeResource(n), n) << "normal names stay as they are: " << c.written;
  }
}

// Aliases, the instrument key (locks, exchange mutex) and the resource's own
// form agree however the resource is spelled.
TEST(ResourceTest, ResolvesEverySpellingAlike) {
  const std::vector<Alias> aliases = {
      ParseAlias("GPIB0::20::INSTR=vxi11:10.0.0.9/gpib0,20"),
      ParseAlias("GPIB1=vxi11:10.0.0.8:4000/gpib1"),
      ParseAlias("ASRL2::INSTR=serial:/dev/ttyUSB0,baud=19200"),
  };
  const struct {
    std::vector<std::string> spellings;
    TransportKind kind;
    std::string key;
  } cases[] = {
      {{"GPIB0::20::INSTR", "gpib::20", "GPIB:20:INSTR"},
       TransportKind::kVxi11,
       "vxi11:10.0.0.9/gpib0,20"},
      {{"GPIB1::7::INSTR", "gpib1::7"}, TransportKind::kVxi11, "vxi11:10.0.0.8/gpib1,7"},
      {{"TCPIP0::10.0.0.9::gpib0,20::INSTR", "tcpip::10.0.0.9::GPIB0,20"},
       TransportKind::kVxi11,
       "vxi11:10.0.0.9/gpib0,20"},
      {{"TCPIP::scope.lab::INSTR", "TCPIP0::scope.lab::inst0::INSTR", "tcpip::SCOPE.LAB"},
       TransportKind::kVxi11,
       "vxi11:scope.lab/inst0"},
      {{"TCPIP::[::1]::INSTR", "tcpip0::[::1]::inst0::instr"},
       TransportKind::kVxi11,
       "vxi11:::1/inst0"},
      {{"TCPIP0::h::5025::SOCKET", "tcpip::H::5025::socket"},
       TransportKind::kSocket,
       "tcp:h:5025#-1"},
      {{"ASRL2::INSTR", "asrl2"}, TransportKind::kSerial, "serial:/dev/ttyUSB0"},
      {{"ASRL1::INSTR", "ASRL" + NumberedSerialPort(1) + "::INSTR"},
       TransportKind::kSerial,
       "serial:" + NumberedSerialPort(1)},
      {{"ASRL/dev/pts/4::INSTR", "asrl/dev/pts/4"}, TransportKind::kSerial, "serial:/dev/pts/4"},
  };
  for (const auto& c : cases) {
    for (const std::string& s : c.spellings) {
      const Endpoint e = ResolveResource(s, aliases);
      EXPECT_EQ(e.kind, c.kind) << s;
      EXPECT_EQ(EndpointKey(e), c.key) << s;
    }
  }
  // The key leaves the line settings out, so the baud rate from the alias is checked on the
  // endpoint itself.
  EXPECT_EQ(ResolveResource("ASRL2::INSTR", aliases).serial.baud, 19200u);
  EXPECT_EQ(ResolveResource("TCPIP::h::INSTR", aliases).device, "inst0");
  EXPECT_EQ(ResolveResource("TCPIP::h::gpib0,5::INSTR", aliases).device, "gpib0,5")
      << "the device name goes out as written";
  // Refused in turn: a board without an address, an address above 30, serial port 0 although
  // counting starts at 1, and a serial name with an extra part.
  for (const char* bad : {"GPIB1::INSTR", "GPIB1::31", "ASRL0::INSTR", "ASRL1::X::INSTR"}) {
    EXPECT_THROW(ResolveResource(bad, aliases), std::string) << bad;
  }
}

// Numbered serial resources name the platform's own ports, counted from 1.
TEST(ResourceTest, NumberedSerialPortsAreThePlatformsPorts) {
  // On Linux the device numbers start at 0, so port 12 is /dev/ttyS11. On Windows the number
  // stays, and the device prefix is what lets ports above COM9 be opened.
  const struct {
    unsigned long n;
    const char* path;
  } cases[] = {
#if defined(_WIN32)
    {1, "\\\\.\\COM1"},
    {12, "\\\\.\\COM12"},
#else
    {1, "/dev/ttyS0"},
    {12, "/dev/ttyS11"},
#endif
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberedSerialPort(c.n), c.path);
    // Resolved with no aliases, so the path can only come from the number.
    const Endpoint e = ResolveResource("ASRL" + std::to_string(c.n) + "::INSTR", {});
    EXPECT_EQ(e.kind, TransportKind::kSerial);
    EXPECT_EQ(e.path, c.path);
  }
}

}  // namespace
}  // namespace driver
}  // namespace halvod

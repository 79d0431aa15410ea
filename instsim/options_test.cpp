/*
 * Feeds argument lists to the parser and checks the resulting Options fields or the start of the
 * thrown message. The first four tests cover accepted lines: ports per device, gateway and record,
 * conversion, and the extra transports. The last runs a table of lines that must fail. No device
 * file is opened, so the file names are mere text.
 */
#include "instsim/options.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

// Takes the vector by value so that a test can pass a plain brace list.
Options Parse(std::vector<std::string> args) { return ParseOptions(args); }

TEST(Options, DevicesBindTheLastPort) {
  // Mixes the two spellings of a value, "--port 5025" and "--port=5026", and shows that the second
  // --port leaves the first device's port alone.
  Options o = Parse({"--port", "5025", "--device", "a.yaml", "--port=5026", "--device", "b.yaml"});
  ASSERT_EQ(o.devices.size(), 2u);
  EXPECT_EQ(o.mode, Options::Mode::kDevices);
  EXPECT_EQ(o.devices[0].port, 5025);
  EXPECT_EQ(o.devices[0].file, "a.yaml");
  EXPECT_EQ(o.devices[1].port, 5026);
  EXPECT_EQ(o.listen, "127.0.0.1");

  o = Parse({"--device", "a.yaml"});
  EXPECT_EQ(o.devices[0].port, kDefaultPort);
  // The same port twice is an error except for 0, which this line relies on.
  o = Parse({"--port", "0", "--device", "a.yaml", "--device", "b.yaml", "--listen", "::1"});
  EXPECT_EQ(o.devices.size(), 2u);  // two free ports
  EXPECT_EQ(o.listen, "::1");
}

TEST(Options, GatewayAndRecord) {
  // Addresses are given out of order, 20 before 10, to show that the devices keep the order of the
  // command line and are not sorted by address.
  Options g = Parse(
      {"--gateway", "--port", "7000", "--device", "20=dmm.yaml", "--device", "10=siggen.yaml"});
  EXPECT_EQ(g.mode, Options::Mode::kGateway);
  EXPECT_EQ(g.port, 7000);
  ASSERT_EQ(g.devices.size(), 2u);
  EXPECT_EQ(g.devices[0].address, 20);
  EXPECT_EQ(g.devices[1].file, "siggen.yaml");

  // Port 0 is fine for the listening side here, while the table of bad lines refuses it for
  // --forward.
  Options r = Parse({"--record", "out.yaml", "--forward", "127.0.0.1:5025", "--port", "0"});
  EXPECT_EQ(r.mode, Options::Mode::kRecord);
  EXPECT_EQ(r.forward_host, "127.0.0.1");
  EXPECT_EQ(r.forward_port, 5025);
  EXPECT_EQ(r.port, 0);
  EXPECT_EQ(Parse({"--record", "o", "--forward", "[::1]:9"}).forward_host, "::1");
  EXPECT_TRUE(Parse({"--help"}).help);
}

TEST(Options, ConvertTakesAFileAndADeviceName) {
  Options o = Parse({"--convert", "lab.yaml"});
  EXPECT_EQ(o.mode, Options::Mode::kConvert);
  EXPECT_EQ(o.convert_file, "lab.yaml");
  EXPECT_EQ(o.convert_device, "");
  EXPECT_EQ(Parse({"--convert", "lab.yaml", "--name", "device 2"}).convert_device, "device 2");
}

TEST(Options, TransportsBesideTheSockets) {
  Options o = Parse({"--vxi11", "--serial", "--endpoints", "e.json", "--device", "a.yaml"});
  EXPECT_TRUE(o.vxi11);
  EXPECT_TRUE(o.serial);
  EXPECT_EQ(o.vxi11_port, 0);
  EXPECT_EQ(o.portmapper, Options::Portmapper::kAuto);
  EXPECT_EQ(o.endpoints_file, "e.json");
  // Leaves out --vxi11 on purpose: giving the core channel's port has to switch the transport on
  // by itself.
  o = Parse({"--gateway", "--vxi11-port", "4000", "--portmapper", "none", "--device", "20=a"});
  EXPECT_TRUE(o.vxi11);
  EXPECT_EQ(o.vxi11_port, 4000);
  EXPECT_EQ(o.portmapper, Options::Portmapper::kNone);
  const struct {
    const char* mode;
    Options::Portmapper expected;
  } modes[] = {{"own", Options::Portmapper::kOwn},
               {"register", Options::Portmapper::kRegister},
               {"auto", Options::Portmapper::kAuto}};
  for (const auto& m : modes) {
    EXPECT_EQ(Parse({"--portmapper", m.mode, "--device", "a"}).portmapper, m.expected) << m.mode;
  }
}

TEST(Options, BadCommandLinesNameTheProblem) {
  // The error is the start of the expected message, so a case can leave out a long tail such as
  // the quoted argument.
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // Several lines hold more than one problem, so they also pin which is reported first. "--port x"
  // has no device either, but the bad port is thrown inside the loop, before devices are counted.
  const Case cases[] = {
      {{}, "no --device given"},
      {{"--port"}, "--port needs a value"},
      {{"--port", "70000", "--device", "a"}, "--port takes a port number 0 .. 65535, not '70000'"},
      {{"--port", "x"}, "--port takes a port number 0 .. 65535, not 'x'"},
      {{"--port", "1", "--device", "a", "--device", "b"}, "port 1 given to two devices"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--gateway", "--device", "dmm.yaml"}, "--gateway takes --device N=FILE with N 0 .. 30"},
      {{"--gateway", "--device", "31=a"}, "--gateway takes --device N=FILE with N 0 .. 30"},
      {{"--gateway", "--device", "3=a", "--device", "3=b"}, "address 3 given to two devices"},
      {{"--record", "o.yaml"}, "--record needs --forward HOST:PORT"},
      {{"--forward", "h:1"}, "--forward needs --record OUT.yaml"},
      {{"--record", "o", "--forward", "nohost"}, "--forward takes HOST:PORT, not 'nohost'"},
      {{"--record", "o", "--forward", "h:0"}, "--forward needs a port other than 0"},
      {{"--record", "o", "--forward", "h:1", "--device", "a"}, "--record takes no --device"},
      {{"--record", "o", "--forward", "h:1", "--gateway"},
       "--record and --gateway do not go together"},
      {{"--record", "o", "--forward", "h:1", "--reply-wait", "0"},
       "--reply-wait takes milliseconds"},
      {{"--portmapper", "maybe", "--device", "a"},
       "--portmapper takes auto, own, register or none, not 'maybe'"},
      {{"--vxi11=1", "--device", "a"}, "--vxi11 takes no value"},
      {{"--vxi11-port", "99999", "--device", "a"}, "--vxi11-port takes a port number"},
      {{"--endpoints", "", "--device", "a"}, "--endpoints needs a file name"},
      {{"--record", "o", "--forward", "h:1", "--serial"}, "--record serves only its socket"},
      {{"--convert", "lab.yaml", "--device", "a"}, "--convert takes only a file"},
      {{"--convert", ""}, "--convert needs a file name"},
      {{"--name", "dev", "--device", "a"}, "--name goes with --convert"},
  };
  for (const Case& c : cases) {
    try {
      // Must throw. If it returns, the next line records a failure and the loop carries on with
      // the other cases.
      ParseOptions(c.args);
      ADD_FAILURE() << "accepted: " << c.error;
    } catch (const std::string& why) {
      // rfind with position 0 can match at the very start alone, so 0 means the message begins
      // with the expected text and npos means it does not.
      EXPECT_EQ(why.rfind(c.error, 0), 0u) << why;
    }
  }
}

}  // namespace
}  // namespace instsim

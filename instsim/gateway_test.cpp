/*
 * Drives routers line by line against small in-memory devices that differ only in identity, so the
 * answer to "*IDN?" shows which one a line reached. One test follows a single connection's
 * selection through good and bad addresses; the other sets two connections on one device map.
 */
#include "instsim/gateway.h"

#include <gtest/gtest.h>

namespace instsim {
namespace {

std::shared_ptr<Device> Named(const std::string& identity) {
  return std::make_shared<Device>(ParseDeviceFile("identity: \"" + identity + "\"\n", identity));
}

TEST(GatewayRouter, AddressSelection) {
  auto devices = std::make_shared<DeviceMap>();
  (*devices)[20] = Named("DMM");
  (*devices)[10] = Named("SG");
  GatewayRouter router(devices);

  struct Step {
    const char* line;
    const char* reply;  // nullptr: no reply
  };
  // The steps run in order on one router, so each depends on the address left by those before it:
  // after "++addr 31" and "++addr x" the answer is still 5.
  const Step
      steps[] =
          {
              {"*IDN?", nullptr},      // nothing selected yet
              {"++addr", ""},          // and the gateway says so
              {"++addr 20", nullptr},  // selecting answers nothing
              {"*IDN?", "DMM"},         {"++addr", "20"},
              {"++ADDR   10", nullptr}, {"*IDN?", "SG"},
              {"++addr 5", nullptr},  // nobody there: silence, as on a bus
              {"*IDN?", nullptr},       {"++addr", "5"},
              {"++addr 31", nullptr},  // not a bus address: ignored
              {"++addr x", nullptr},    {"++addr", "5"},
              {"++auto 1", nullptr},  // other gateway settings are taken silently
              {"++eoi 1", nullptr},     {"++addr 20", nullptr},
              {"*IDN?", "DMM"},
          };
  for (const Step& step : steps) {
    Response r = router.Handle(step.line);
    // A null reply demands silence, while "" demands a reply that is empty.
    if (step.reply) {
      EXPECT_TRUE(r.has_reply) << step.line;
      EXPECT_EQ(r.bytes, step.reply) << step.line;
    } else {
      EXPECT_FALSE(r.has_reply) << step.line << " answered " << r.bytes;
    }
  }
  EXPECT_EQ(router.address(), 20);
}

TEST(GatewayRouter, ConnectionsChooseIndependentlyButShareDevices) {
  auto devices = std::make_shared<DeviceMap>();
  (*devices)[1] = Named("A");
  (*devices)[2] = Named("B");
  GatewayRouter first(devices), second(devices);
  first.Handle("++addr 1");
  second.Handle("++addr 2");
  EXPECT_EQ(first.Handle("*IDN?").bytes, "A");
  EXPECT_EQ(second.Handle("*IDN?").bytes, "B");
  // The error stays in device A, not in the router, so the second connection can read it after
  // moving from B to A.
  first.Handle("BOGUS");
  second.Handle("++addr 1");
  EXPECT_EQ(second.Handle("SYST:ERR?").bytes, "-113,\"Undefined header\"");  // the same device A
}

}  // namespace
}  // namespace instsim

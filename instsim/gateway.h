// GatewayRouter: one gateway connection's choice of instrument. Lines
// "++addr N" select the device at bus address N (no reply); "++addr" alone
// answers the selected address; other "++" lines are gateway settings that
// the simulation takes and ignores. Every other line goes to the selected
// device; with no device at that address (or none selected yet) it gets no
// reply, as on a real bus.
//
// Not thread-safe: one router per connection. The devices are shared and
// thread-safe themselves.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "instsim/device.h"

namespace instsim {

using DeviceMap = std::map<int, std::shared_ptr<Device>>;  // bus address -> device

constexpr int kMaxBusAddress = 30;

class GatewayRouter {
 public:
  explicit GatewayRouter(std::shared_ptr<const DeviceMap> devices);

  Response Handle(std::string_view line);
  // The selected address, if any.
  std::optional<int> address() const { return address_; }

 private:
  std::shared_ptr<const DeviceMap> devices_;
  std::optional<int> address_;
};

}  // namespace instsim

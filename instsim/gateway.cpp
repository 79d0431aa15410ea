/*
 * Splits one connection's lines between the gateway's own "++" commands and the device at the
 * selected address, which persists from call to call.
 */
#include "instsim/gateway.h"

#include <cmath>

#include "instsim/scpi.h"

namespace instsim {

GatewayRouter::GatewayRouter(std::shared_ptr<const DeviceMap> devices)
    : devices_(std::move(devices)) {}

Response GatewayRouter::Handle(std::string_view line) {
  const std::string_view text = Trim(line);
  if (text.substr(0, 2) == "++") {
    const CommandLine command = SplitCommand(text);
    Response response;
    if (ToUpper(command.header) != "++ADDR") return response;
    if (command.argument.empty()) {
      response.has_reply = true;
      // Before any selection this is still a reply, only with no bytes.
      response.bytes = address_ ? std::to_string(*address_) : std::string();
      return response;
    }
    std::optional<double> number = ParseNumber(command.argument);
    // A fraction, a value outside 0 to 30 or no number at all leaves the earlier selection
    // standing.
    if (number && *number == std::floor(*number) && *number >= 0 && *number <= kMaxBusAddress) {
      address_ = static_cast<int>(*number);
    }
    return response;
  }
  if (!address_) return Response{};
  auto it = devices_->find(*address_);
  if (it == devices_->end()) return Response{};
  return it->second->Handle(text);
}

}  // namespace instsim

// Resources and aliases as halvod reads them: the input's first line is an
// alias as given on the command line (--alias RESOURCE=HOST:PORT), the rest
// a resource a component names.
// What must hold: a refused alias or resource is refused with a
// std::string; normalising is idempotent; an accepted alias resolves the
// resource it names to its own host and port (a gateway also to a bus
// address from 0 to 30, or refuses); a resolved resource has a host and a
// port; a refusal names the resource.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "server/driver/resource.h"

namespace driver = halvod::driver;

namespace {

void CheckEndpoint(const driver::Endpoint& e) {
  if (e.kind == driver::TransportKind::kSerial) {
    FUZZ_CHECK(!e.path.empty());
  } else {
    FUZZ_CHECK(!e.host.empty());
    FUZZ_CHECK(e.port != 0 || e.kind == driver::TransportKind::kVxi11);
    FUZZ_CHECK(e.kind != driver::TransportKind::kVxi11 || !e.device.empty());
  }
  FUZZ_CHECK(e.bus_address >= -1 && e.bus_address <= 30);
  FUZZ_CHECK(!driver::EndpointKey(e).empty());
}

void CheckAlias(const std::string& text) {
  driver::Alias a;
  try {
    a = driver::ParseAlias(text);
  } catch (const std::string& why) {
    FUZZ_CHECK(!why.empty());
    return;
  }
  FUZZ_CHECK(!a.resource.empty());
  FUZZ_CHECK(driver::NormalizeResource(a.resource) == a.resource);
  // The alias's own resource leads to it.
  const std::string resource = text.substr(0, text.find('='));
  try {
    const driver::Endpoint e = driver::ResolveResource(resource, {a});
    CheckEndpoint(e);
    FUZZ_CHECK(e.kind == a.target.kind && e.host == a.target.host && e.port == a.target.port);
    FUZZ_CHECK((e.bus_address >= 0) == (a.target.kind == driver::TransportKind::kGateway));
  } catch (const std::string& why) {
    // Only board aliases need an address from the resource.
    FUZZ_CHECK((a.target.kind == driver::TransportKind::kGateway ||
                a.target.kind == driver::TransportKind::kVxi11) &&
               !why.empty());
  }
}

void CheckResource(const std::string& resource, const std::vector<driver::Alias>& aliases) {
  const std::string norm = driver::NormalizeResource(resource);
  FUZZ_CHECK(driver::NormalizeResource(norm) == norm);
  try {
    const driver::Endpoint e = driver::ResolveResource(resource, aliases);
    CheckEndpoint(e);
    if (e.bus_address >= 0) FUZZ_CHECK(!aliases.empty());
  } catch (const std::string& why) {
    FUZZ_CHECK(why.find(resource) != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string alias_text = input.substr(0, newline);
  const std::string resource = newline == std::string::npos ? "" : input.substr(newline + 1);
  CheckAlias(alias_text);
  // The server's usual table beside whatever the alias line gives.
  std::vector<driver::Alias> aliases = {
      driver::ParseAlias("GPIB0=gateway:127.0.0.1:1234"),
      driver::ParseAlias("USB0::0x0957::0x1796::MY1::INSTR=[::1]:5025"),
  };
  try {
    aliases.insert(aliases.begin(), driver::ParseAlias(alias_text));
  } catch (const std::string&) {
  }
  CheckResource(resource, aliases);
  CheckResource(resource, {});
  return 0;
}

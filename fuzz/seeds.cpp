/*
 * Ties each fuzz target's name to the function that builds its seeds, so that a lookup by name
 * builds the seeds of the matching target alone.
 */
#include "fuzz/seeds.h"

namespace fuzz {

const std::vector<SeededTarget>& SeededTargets() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<SeededTarget> kTargets = {
      {"fuzz_instparser", InstParserSeeds},
      {"fuzz_state_value", StateValueSeeds},
      {"fuzz_frame", FrameSeeds},
      {"fuzz_driver_file", DriverFileSeeds},
      {"fuzz_xol_file", XolFileSeeds},
      {"fuzz_reply_parse", ReplyParseSeeds},
      {"fuzz_resource", ResourceSeeds},
      {"fuzz_device_file", DeviceFileSeeds},
      {"fuzz_scpi", ScpiSeeds},
      {"fuzz_vxi11", Vxi11Seeds},
      {"fuzz_dispatcher", DispatcherSeeds},
      {"fuzz_client_reply", ClientReplySeeds},
      {"fuzz_quick_yaml", QuickYamlSeeds},
  };
  return kTargets;
}

std::vector<Seed> SeedsFor(const std::string& target) {
  for (const SeededTarget& t : SeededTargets()) {
    if (target == t.name) return t.seeds();
  }
  return {};
}

}  // namespace fuzz

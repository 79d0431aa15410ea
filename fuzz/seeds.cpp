#include "fuzz/seeds.h"

namespace fuzz {

const std::vector<SeededTarget>& SeededTargets() {
  static const std::vector<SeededTarget> kTargets = {
      {"fuzz_instparser", InstParserSeeds},
      {"fuzz_state_value", StateValueSeeds},
      {"fuzz_frame", FrameSeeds},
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

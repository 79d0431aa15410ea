// YAML texts: the driver and ".xol" seeds, which hold the plain YAML the quick
// reader takes and the edges where it leaves a text to yaml-cpp, each also
// with its lines ending in "\r\n".
#include "fuzz/seeds.h"

namespace fuzz {

std::vector<Seed> QuickYamlSeeds() {
  std::vector<Seed> seeds = DriverFileSeeds();
  for (Seed& s : XolFileSeeds()) seeds.push_back(std::move(s));
  const size_t plain = seeds.size();
  for (size_t k = 0; k < plain; ++k) {
    Seed crlf{seeds[k].name + "_crlf", ""};
    for (char c : seeds[k].bytes) {
      if (c == '\n') crlf.bytes += '\r';
      crlf.bytes += c;
    }
    seeds.push_back(std::move(crlf));
  }
  return seeds;
}

}  // namespace fuzz

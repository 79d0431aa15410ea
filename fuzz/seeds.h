// Seeds: the starting inputs of each fuzz target, made from the project's own
// builders so that they follow the formats as the code writes them today.
// make_corpus writes them into corpus folders; the replay tests run them
// through the targets in the normal build. Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

namespace fuzz {

struct Seed {
  std::string name;   // a file name: letters, digits, '_', '-'
  std::string bytes;  // the input as the target receives it
};

std::vector<Seed> InstParserSeeds();   // fuzz_instparser
std::vector<Seed> StateValueSeeds();   // fuzz_state_value
std::vector<Seed> FrameSeeds();        // fuzz_frame
std::vector<Seed> DriverFileSeeds();   // fuzz_driver_file
std::vector<Seed> XolFileSeeds();      // fuzz_xol_file
std::vector<Seed> ReplyParseSeeds();   // fuzz_reply_parse
std::vector<Seed> ResourceSeeds();     // fuzz_resource
std::vector<Seed> DeviceFileSeeds();   // fuzz_device_file
std::vector<Seed> ScpiSeeds();         // fuzz_scpi
std::vector<Seed> DispatcherSeeds();   // fuzz_dispatcher
std::vector<Seed> ClientReplySeeds();  // fuzz_client_reply
std::vector<Seed> Vxi11Seeds();        // fuzz_vxi11
std::vector<Seed> QuickYamlSeeds();    // fuzz_quick_yaml

// Every fuzz target by name, with its seeds. A new target adds its line in
// seeds.cpp (make_corpus --list and scripts/fuzz.sh take the names from it).
struct SeededTarget {
  const char* name;
  std::vector<Seed> (*seeds)();
};
const std::vector<SeededTarget>& SeededTargets();

// The seeds of the target so named; empty for an unknown name.
std::vector<Seed> SeedsFor(const std::string& target);

}  // namespace fuzz

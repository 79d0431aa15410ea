// The project's example files as seeds: drivers, ".xol" bindings and device
// files, read from the source tree (KSINST_FUZZ_EXAMPLES_DIR, set by the
// build) so that the seeds follow the examples as they change.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "fuzz/seeds.h"

namespace fuzz {

// Every file in examples/<folder>/ whose name ends in `extension` (".drv"),
// sorted by name; each seed is named after its file ("dmm_drv"). A missing
// folder gives no seeds and a note on stderr.
std::vector<Seed> ExampleFiles(const std::string& folder, const std::string& extension);

}  // namespace fuzz

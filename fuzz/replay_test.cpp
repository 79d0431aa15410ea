// Replays a fuzz target's seeds and every input kept in its regressions
// folder through the target's entry point, in an ordinary build: an input
// that once broke something stays a test. The program is built once per
// target, with KSINST_FUZZ_TARGET naming it and KSINST_FUZZ_REGRESSIONS its
// folder. A broken invariant aborts the program, so each input is named on
// stderr before it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/seeds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

void RunOne(const std::string& name, const std::string& bytes) {
  std::fprintf(stderr, "replaying %s (%zu bytes)\n", name.c_str(), bytes.size());
  EXPECT_EQ(LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), 0)
      << name;
}

TEST(Replay, Seeds) {
  const std::vector<fuzz::Seed> seeds = fuzz::SeedsFor(KSINST_FUZZ_TARGET);
  ASSERT_FALSE(seeds.empty()) << "no seeds for " << KSINST_FUZZ_TARGET << " in fuzz/seeds.cpp";
  for (const fuzz::Seed& seed : seeds) RunOne("seed " + seed.name, seed.bytes);
}

TEST(Replay, Regressions) {
  namespace fs = std::filesystem;
  const fs::path dir = KSINST_FUZZ_REGRESSIONS;
  std::vector<fs::path> files;
  if (fs::is_directory(dir)) {
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name[0] != '.' && name != "README.md") files.push_back(e.path());
    }
  }
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << "cannot read " << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    RunOne(file.string(), bytes);
  }
}

}  // namespace

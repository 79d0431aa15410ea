// make_corpus: writes the seeds of the fuzz targets into corpus folders.
//   make_corpus --list              the target names, one a line
//   make_corpus <dir> [target...]   <dir>/<target>/<seed>, for the named
//                                   targets (default: all); the folders are
//                                   created, existing files overwritten
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/seeds.h"

namespace {

// Turns the seed tables of fuzz/seeds.h into files, one per seed. Arguments are settled first: the
// options that only print return early, and target names are checked against the table. Only then
// does the write loop run, stopping at the first failure. Exit status is 2 for a bad command line
// and 1 for a file system error.
const char kUsage[] =
    "usage: make_corpus --list | make_corpus <dir> [target...]\n"
    "Writes each fuzz target's seed inputs into <dir>/<target>/.\n";

bool Known(const std::string& name) {
  for (const fuzz::SeededTarget& t : fuzz::SeededTargets()) {
    if (name == t.name) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "make_corpus: no output folder given (see --help)\n");
    return 2;
  }
  const std::string first = argv[1];
  if (first == "--help" || first == "-h") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (first == "--list") {
    for (const fuzz::SeededTarget& t : fuzz::SeededTargets()) std::printf("%s\n", t.name);
    return 0;
  }
  // An empty first argument passes this test, and the targets then land in the current folder,
  // since an empty path joined with a name is just that name.
  if (!first.empty() && first[0] == '-') {
    std::fprintf(stderr, "make_corpus: unknown option %s (see --help)\n", first.c_str());
    return 2;
  }
  std::vector<std::string> targets;
  for (int k = 2; k < argc; ++k) {
    // Checking every name before the loop below means a misspelled last target leaves nothing half
    // written.
    if (!Known(argv[k])) {
      std::fprintf(stderr, "make_corpus: no fuzz target named %s\n", argv[k]);
      return 2;
    }
    targets.push_back(argv[k]);
  }
  if (targets.empty()) {
    for (const fuzz::SeededTarget& t : fuzz::SeededTargets()) targets.push_back(t.name);
  }
  namespace fs = std::filesystem;
  for (const std::string& target : targets) {
    const fs::path dir = fs::path(first) / target;
    std::error_code ec;
    // A folder that already exists is no error here, so a corpus can be refreshed in place.
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "make_corpus: cannot create %s: %s\n", dir.c_str(),
                   ec.message().c_str());
      return 1;
    }
    for (const fuzz::Seed& seed : fuzz::SeedsFor(target)) {
      const fs::path file = dir / ("seed_" + seed.name);
      // Binary mode keeps seed bytes such as newlines untranslated.
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out.write(seed.bytes.data(), static_cast<std::streamsize>(seed.bytes.size()));
      if (!out) {
        std::fprintf(stderr, "make_corpus: cannot write %s\n", file.c_str());
        return 1;
      }
    }
  }
  return 0;
}

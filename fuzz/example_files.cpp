/*
 * Lists one folder without descending into subfolders, filters and sorts the paths, then loads
 * each file whole as a seed.
 */
#include "fuzz/example_files.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace fuzz {

std::vector<Seed> ExampleFiles(const std::string& folder, const std::string& extension) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(KSINST_FUZZ_EXAMPLES_DIR) / folder;
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The strict size test keeps the subtraction below from wrapping and skips a file named just
    // ".drv".
    if (it->is_regular_file() && name.size() > extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      files.push_back(it->path());
    }
  }
  // Files found before a listing error are still returned.
  if (ec)
    std::fprintf(stderr, "fuzz seeds: cannot list %s: %s\n", dir.c_str(), ec.message().c_str());
  // Directory order is unspecified, so sorting keeps the seed order repeatable.
  std::sort(files.begin(), files.end());
  std::vector<Seed> seeds;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::string name = file.filename().string();
    std::replace(name.begin(), name.end(), '.', '_');
    seeds.push_back(Seed{
        name, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())});
  }
  return seeds;
}

}  // namespace fuzz

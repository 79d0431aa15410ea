// What a roots listing holds: importable files by the name an import takes,
// each once, and nothing a library root holds beside them.
#include "server/root_listing.h"

#include <gtest/gtest.h>

#include <fstream>

#include "server/testing/temp_dir.h"

namespace halvod {
namespace {

namespace fs = std::filesystem;

// "x.dll" -> "libx.so", "x.so", as halvod maps native names on Linux.
std::vector<std::string> Candidates(const std::string& requested) {
  const size_t slash = requested.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "" : requested.substr(0, slash + 1);
  const std::string stem = requested.substr(dir.size(), requested.size() - dir.size() - 4);
  return {dir + "lib" + stem + ".so", dir + stem + ".so"};
}

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

std::string Listed(const halvo::RootsListing& listing) {
  std::string s;
  for (const halvo::RootFile& f : listing.files) {
    s += f.path + "=" + std::to_string(static_cast<int>(f.kind)) + " ";
  }
  return s;
}

TEST(RootListing, ImportableFilesByTheNameAnImportTakes) {
  testing::TempDir a("roots-a"), b("roots-b");
  for (const char* f : {"libdsp.so", "plain.so", "cmath.xol", "dmm.drv", "notes.txt", "src/x.c",
                        "sub/deep/meter.drv", "xolstats.xol", "libxolstats.so"}) {
    Touch(a.path() / f);
  }
  Touch(b.path() / "dmm.drv");  // the same name in a later root: listed once
  Touch(b.path() / "other.xol");
  const halvo::RootsListing listing = ListRootFiles({a.path(), b.path()}, Candidates, 100);
  // Kinds: 0 native, 1 xol, 2 driver. libxolstats.so is xolstats.xol's C library.
  EXPECT_EQ(Listed(listing),
            "cmath.xol=1 dmm.drv=2 dsp.dll=0 other.xol=1 plain.dll=0 sub/deep/meter.drv=2 "
            "xolstats.xol=1 ");
  EXPECT_FALSE(listing.truncated);

  // Bounded: by count, and by depth.
  const halvo::RootsListing two = ListRootFiles({a.path()}, Candidates, 2);
  EXPECT_EQ(two.files.size(), 2u);
  EXPECT_TRUE(two.truncated);
  const halvo::RootsListing shallow = ListRootFiles({a.path()}, Candidates, 100, 1);
  EXPECT_EQ(Listed(shallow).find("meter.drv"), std::string::npos) << Listed(shallow);
  // Without a mapping a shared library is listed by its own name.
  EXPECT_NE(Listed(ListRootFiles({a.path()}, nullptr, 100)).find("libdsp.so=0"), std::string::npos);
}

}  // namespace
}  // namespace halvod

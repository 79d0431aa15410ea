/*
 * Checks how requested library paths become file names on the platform the test runs on. One table
 * serves platforms that map ".dll" names and those that leave them alone, and the candidate list
 * and the single preferred name are checked for each row.
 */
#include "server/library_host.h"
#include "server/native/native_library.h"

#include <gtest/gtest.h>

#include "server/native/dynlib.h"

namespace halvod {
namespace {

TEST(NativeFileName, MapsDllNamesToThisPlatformsFiles) {
  const SharedLibraryNaming naming = PlatformLibraryNaming();
  struct Case {
    const char* requested;
    std::vector<std::string> mapped;  // when the platform maps ".dll" names
  };
  const Case cases[] = {
      {"dir/sub/dsp.dll", {"dir/sub/libdsp.so", "dir/sub/dsp.so"}},
      {"/abs/DSP.DLL", {"/abs/libDSP.so", "/abs/DSP.so"}},
      {"dsp.dll", {"libdsp.so", "dsp.so"}},
      {"dir/dsp.xol", {"dir/dsp.xol"}},
      {"GPIB0::20::INSTR", {"GPIB0::20::INSTR"}},
      {"dir/.dll", {"dir/.dll"}},
      {"dll", {"dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Where nothing is mapped, each request must come back unchanged as the only candidate.
    if (!naming.maps_dll) {
      EXPECT_EQ(NativeFileCandidates(c.requested), std::vector<std::string>{c.requested});
      EXPECT_EQ(NativeFileNameFor(c.requested), c.requested);
      continue;
    }
    std::vector<std::string> expected;
    for (std::string s : c.mapped) {
      // The table is written for ".so"; follow the platform's actual suffix.
      if (s.size() > 3 && s.compare(s.size() - 3, 3, ".so") == 0 && c.mapped.size() > 1) {
        // Only rows with two candidates are rewritten, since a row with one stands for a request
        // that is left as it is.
        s = s.substr(0, s.size() - 3) + naming.suffix;
      }
      expected.push_back(s);
    }
    EXPECT_EQ(NativeFileCandidates(c.requested), expected);
    EXPECT_EQ(NativeFileNameFor(c.requested), expected.front());
  }
}

}  // namespace
}  // namespace halvod

/*
 * Checks the endpoint list from pairs in memory to the file on disk, and the helpers that build
 * its keys and values. The expected strings are exact, so a change of spacing, order or escaping
 * in the JSON fails here.
 */
#include "instsim/endpoints.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace instsim {
namespace {

TEST(Endpoints, JsonKeepsOrderReplacesAndEscapes) {
  Endpoints e;
  EXPECT_EQ(e.Json(), "{}\n");
  e.Add("dmm/socket", SocketResource("127.0.0.1", 5025));
  e.Add("dmm/vxi11", Vxi11Resource("::1", "inst0"));
  e.Add("odd\"key\\", "tab\there");
  // Changes the port from 5025 to 5026, yet the key must keep its first place in the output.
  e.Add("dmm/socket", SocketResource("127.0.0.1", 5026));
  EXPECT_EQ(e.Json(),
            "{\n"
            "  \"dmm/socket\": \"TCPIP0::127.0.0.1::5026::SOCKET\",\n"
            "  \"dmm/vxi11\": \"TCPIP0::[::1]::inst0::INSTR\",\n"
            "  \"odd\\\"key\\\\\": \"tab\\u0009here\"\n"
            "}\n");
}

TEST(Endpoints, StemsAndResourceStrings) {
  std::vector<std::string> used;
  const struct {
    const char* path;
    const char* key;
  } table[] = {
      {"examples/instruments/dmm.yaml", "dmm"}, {"other/dmm.yaml", "dmm-2"}, {"dmm", "dmm-3"},
      {"a\\b\\siggen.tar.yaml", "siggen.tar"},  {".hidden", ".hidden"},
  };
  // The rows share one list of used keys, so their order matters: the third "dmm" becomes "dmm-3"
  // only after the two before it.
  for (const auto& row : table) EXPECT_EQ(UniqueStem(row.path, used), row.key) << row.path;
  EXPECT_EQ(Vxi11Resource("127.0.0.1", "gpib0,20"), "TCPIP0::127.0.0.1::gpib0,20::INSTR");
  EXPECT_EQ(SerialResource("/dev/pts/7"), "ASRL/dev/pts/7::INSTR");
}

TEST(Endpoints, FileIsWrittenWholeAndReplaced) {
  const std::string path = ::testing::TempDir() + "endpoints_test.json";
  Endpoints e;
  e.Add("a", "1");
  e.WriteFile(path);
  e.Add("b", "2");
  // The file exists by now, so this write has to replace it.
  e.WriteFile(path);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), e.Json());
  std::ifstream temporary(path + ".tmp");
  EXPECT_FALSE(temporary.good());
  std::remove(path.c_str());
  EXPECT_THROW(e.WriteFile("/nonexistent-dir/x.json"), std::string);
}

}  // namespace
}  // namespace instsim

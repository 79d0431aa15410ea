// Instrument strings as components write them, and the shapes around the
// edges of the syntax (empty groups, missing brackets, odd separators).
#include "fuzz/seeds.h"

namespace fuzz {

std::vector<Seed> InstParserSeeds() {
  const char* const kTexts[][2] = {
      {"gpib", "[GPIB0::20::INSTR][localhost][4790]"},
      {"tcpip", "[TCPIP0::192.168.1.10::inst0::INSTR][lab-server][4790]"},
      {"socket", "[TCPIP0::10.0.0.5::5025::SOCKET][127.0.0.1][4791]"},
      {"usb", "[USB0::0x0957::0x1796::MY12345678::0::INSTR][host][1]"},
      {"serial", "[ASRL1::INSTR][localhost][4790]"},
      {"single_colon", "[GPIB0:20:INSTR][h][2]"},
      {"no_remainder", "[GPIB0::20][h][3]"},
      {"empty_groups", "[][][]"},
      {"empty", ""},
      {"no_close", "[GPIB0::20::INSTR"},
      {"two_groups", "[GPIB0::20::INSTR][localhost]"},
      {"leading_colon", "[::20::INSTR][h][4790]"},
      {"nested", "[[GPIB0]::20][[h]][[47]90]"},
      {"port_overflow", "[GPIB0::20::INSTR][h][99999999999999999999]"},
      {"negative_port", "[GPIB0::20::INSTR][h][-1]"},
      {"high_bytes", "[\xff\xfe::\x80::INSTR][\xc3\xa9][4790]"},
  };
  std::vector<Seed> seeds;
  for (const auto& t : kTexts) seeds.push_back(Seed{t[0], t[1]});
  return seeds;
}

}  // namespace fuzz

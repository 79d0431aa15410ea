// A header pattern (or number, or number format) and command lines, as
// device files and clients write them.
#include "fuzz/seeds.h"

namespace fuzz {

std::vector<Seed> ScpiSeeds() {
  const char* const kTexts[][2] = {
      {"optional", "[SENSe:]FREQuency:CENTer\nFREQ:CENT 1e6\nsens:freq:center?\n:FREQ:CENT  2  3"},
      {"query", "SYSTem:ERRor[:NEXT]?\nSYST:ERR?\nsystem:error:next?\nSYST:ERR"},
      {"common", "*IDN?\n*idn?\n*RST\n"},
      {"lower", "data\nDATA 1,2,3\ndata?\n"},
      {"digits", "MEASure1:VOLTage\nMEAS1:VOLT 2\nMEAS:VOLT\n"},
      {"all_optional", "[SENSe]\nSENS\n"},
      {"unclosed", "[SENSe:FREQ\n"},
      {"bad_capitals", "FrEQ\n"},
      {"number", "-3.5e-06\n+2\n1e6\n.5\n1e400\n4.9e-324\nON\noff\n"},
      {"format_f", "%.3f\n2.5\n"},
      {"format_d", "%+06d\n-7\n"},
      {"format_two", "%f %f\n"},
      {"format_percent", "100%% at %g\n"},
      {"format_long", "%-+ #0123.456789e\n"},
      {"blanks", " \t FREQ \t 1   2\r\n\n"},
  };
  std::vector<Seed> seeds;
  for (const auto& t : kTexts) seeds.push_back(Seed{t[0], t[1]});
  return seeds;
}

}  // namespace fuzz

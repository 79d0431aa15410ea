// Parameter texts, each behind the byte that picks its kind. The kinds in
// fuzz_state_value.cpp's order: 0 int, 1 double, 2 complex, 3 enumerated,
// 4 int array, 5 double array, 6 complex array.
#include <string>

#include "fuzz/seeds.h"

namespace fuzz {

// Each seed's input is one raw kind byte followed by the parameter text, so {0, "int", "42"}
// becomes the three bytes 0, '4', '2'.
std::vector<Seed> StateValueSeeds() {
  struct Text {
    // The numeric value itself goes into the input, not a digit character: kind 3 is the byte
    // 0x03, not '3'.
    char kind;
    const char* name;
    const char* text;
  };
  const Text kTexts[] = {
      {0, "int", "42"},
      {0, "int_signs", " -7 "},
      {0, "int_max", "2147483647"},
      {0, "int_over", "2147483648"},
      {0, "int_float", "2.5"},
      {1, "double", "2.5"},
      {1, "double_exp", "-1e-3"},
      {1, "double_hex", "0x1p3"},
      {1, "double_inf", "inf"},
      {1, "double_nan", "nan"},
      {1, "double_over", "1e999"},
      {1, "double_comma", "1,5"},
      {2, "complex_sum", "1+2j"},
      {2, "complex_imag", "-1e3j"},
      {2, "complex_unit", "2-j"},
      {2, "complex_pair", "(1, -2)"},
      {2, "complex_open", "(1, 2"},
      {3, "enum_name", "ON"},
      {3, "enum_blanks", "  OFF "},
      {3, "enum_index", "3"},
      {3, "enum_number_name", "2"},
      {3, "enum_bad", "MAYBE"},
      {4, "ints", "1 2 3"},
      {4, "ints_trailing", " 4 5 "},
      {4, "ints_none", ""},
      {5, "doubles", "0.5 -1e-3 inf"},
      {5, "doubles_tabs", "1\t2\n3"},
      {6, "complexes", "1+2j 3-4j "},
      {6, "complex_pairs", "(1, 2) (3, 4)"},
      {6, "complex_mixed", "j (0,1) -2.5j"},
  };
  std::vector<Seed> seeds;
  // std::string(1, t.kind) builds the prefix by length because kind 0 is a NUL byte. Taken as a C
  // string, such a prefix would end at once and the kind byte would be lost.
  for (const Text& t : kTexts) seeds.push_back(Seed{t.name, std::string(1, t.kind) + t.text});
  return seeds;
}

}  // namespace fuzz

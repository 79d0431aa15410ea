// ".xol" bindings: the examples as written, and small bindings that reach the
// rest of the format (objects with constructor parameters, text buffers,
// in-out arrays, status returns, expressions) and its refusals.
#include "fuzz/example_files.h"
#include "fuzz/seeds.h"

namespace fuzz {

// Example files come first and the hand-written bindings follow, so new cases belong in the table
// and examples are picked up through ExampleFiles.
std::vector<Seed> XolFileSeeds() {
  std::vector<Seed> seeds = ExampleFiles("xol", ".xol");
  // Each row is a seed name and the whole binding text. Indentation and line breaks are part of
  // the YAML, so reformatting a row changes the input. In "object" the value "2*len(x)+k" refers
  // to the method's own arguments: three elements in x and k = 1 would make it 7. In "overflow"
  // the length multiplies the largest signed 64-bit number by itself, which no 64-bit integer can
  // hold.
  const char* const kTexts[][2] = {
      {"object", R"(library: libxolstats.so
types:
  - name: Acc
    constructor: {symbol: acc_new, params: [{c: int32, value: 16}, {c: double, value: 0.5}]}
    destructor: acc_free
    methods:
      - name: Add
        symbol: acc_add
        arguments: [{name: x, type: "Double[]"}, {name: k, type: Int32}]
        results: [{name: n, type: Int32}]
        params:
          - {c: handle}
          - {c: const double*, arg: x}
          - {c: size_t, value: "2*len(x)+k"}
        return: {c: int32, result: n}
      - name: Name
        symbol: acc_name
        results: [{name: s, type: String}, {name: y, type: "Double[]"}]
        params:
          - {c: handle}
          - {c: char*, result: s, length: 64}
          - {c: double*, result: y, length: 8}
        return: {c: int32, success: 0}
      - name: Scale
        symbol: acc_scale
        arguments: [{name: v, type: "Double[]"}, {name: g, type: Double}, {name: t, type: String}]
        results: [{name: v2, type: "Double[]"}, {name: g2, type: Double}]
        params:
          - {c: double*, arg: v, result: v2}
          - {c: size_t, value: len(v)}
          - {c: double*, arg: g, result: g2}
          - {c: const char*, arg: t}
)"},
      {"refused_type",
       "library: libm.so.6\ntypes:\n  - name: M\n    methods:\n"
       "      - {name: F, symbol: f, params: [{c: long double, arg: x}]}\n"},
      {"outside_root", "library: ../../etc/passwd\ntypes: [{name: T, methods: []}]\n"},
      {"not_allowed", "library: libc.so.6\ntypes: [{name: T, methods: []}]\n"},
      {"overflow",
       "library: libm.so.6\ntypes:\n  - name: M\n    methods:\n"
       "      - name: F\n        symbol: f\n"
       "        results: [{name: y, type: \"Double[]\"}]\n"
       "        params: [{c: double*, result: y, "
       "length: \"9223372036854775807*9223372036854775807\"}]\n"},
      {"syntax_error", "library: [libm.so.6\n"},
      {"empty", ""},
  };
  // The texts are plain C strings, so a row ends at its first NUL; an input with a NUL inside
  // would need a std::string built with a length.
  for (const auto& t : kTexts) seeds.push_back(Seed{t[0], t[1]});
  return seeds;
}

}  // namespace fuzz

// Driver files: the example drivers as written, and small files that reach
// the corners of the format (every placeholder format, block results,
// session settings, a file with many problems, YAML that does not parse).
#include "fuzz/example_files.h"
#include "fuzz/seeds.h"

namespace fuzz {

std::vector<Seed> DriverFileSeeds() {
  std::vector<Seed> seeds = ExampleFiles("drivers", ".drv");
  const char* const kTexts[][2] = {
      {"formats", R"(types:
  - name: Gen
    session: {timeout: 0.5, write_termination: "\r\n", read_termination: "\n",
              check_errors: true, error_query: "SYST:ERR?"}
    methods:
      - {name: Open, open: true, arguments: [{name: r, type: String},
                                             {name: t, type: Double, setting: timeout}]}
      - name: Set
        write: "FREQ {f:%.3e};VOLT {v:%+08.2f};OUTP {on:ON|OFF};N {n:%x};T {t:q};{{lit}}"
        setup: ["*CLS", "FUNC {w}"]
        arguments:
          - {name: f, type: Double}
          - {name: v, type: Complex}
          - {name: on, type: Bool}
          - {name: n, type: Int32}
          - {name: t, type: String}
          - {name: w, type: String, values: [SIN, SQU]}
      - name: Load
        write: "DATA {d:%g},{i},{b:%o}"
        arguments:
          - {name: d, type: "Double[]"}
          - {name: i, type: "Int32[]"}
          - {name: b, type: "Byte[]"}
      - {name: Close, close: true}
)"},
      {"block_results", R"(types:
  - name: Scope
    methods:
      - {name: Open, open: true, arguments: [{name: r, type: String}]}
      - name: Trace
        query: "CURV?"
        results: [{name: y, type: "Double[]", format: block, element: int16, byte_order: big}]
      - name: Raw
        query: "RAW? {ch}"
        arguments: [{name: ch, type: Byte}]
        results: [{name: b, type: "Byte[]", format: block, element: uint8}]
      - name: Pair
        query: "PAIR?"
        results: [{name: z, type: Complex}, {name: ok, type: Bool},
                  {name: w, type: String, unquote: true}]
)"},
      {"many_problems", R"(types:
  - name: Bad
    session: {timeout: -1, write_termination: "", read_termination: "ab", nope: 1}
    methods:
      - {name: Open, open: false}
      - {name: Q, query: "NOQUERY", results: [{name: x, type: Float}]}
      - {name: W, write: "ASK? {missing}", arguments: [{name: 1x, type: Double}]}
      - {name: T, write: "A {a:%s}", arguments: [{name: a, type: Double}]}
      - {name: U, write: "B {b", arguments: [{name: b, type: Int32}]}
  - name: Bad
    methods: []
)"},
      {"syntax_error", "types: [ {name: X, methods: [ {name: Open, open: true\n"},
      {"empty", ""},
      {"not_a_map", "- just\n- a list\n"},
      {"anchors", "a: &x {name: T}\ntypes: [*x, *x]\n"},
  };
  for (const auto& t : kTexts) seeds.push_back(Seed{t[0], t[1]});
  return seeds;
}

}  // namespace fuzz

// Driver files: the example drivers as written, and small files that reach
// the corners of the format (every placeholder format, block results,
// session settings, maps, ranges, units, channels, scaled and rounded
// results, reads, block arguments, waits for operation complete, a file
// with many problems, YAML that does not parse).
#include "fuzz/example_files.h"
#include "fuzz/seeds.h"

namespace fuzz {

// The bytes of each seed are the driver text itself, with nothing put before or after it.
// QuickYamlSeeds takes this whole list too and adds a copy of each text with "\r\n" line ends, so
// a text added here becomes two more inputs there. Names should stay distinct across the example
// files and the table, since a seed's name serves as a file name; the copies add _crlf to it.
std::vector<Seed> DriverFileSeeds() {
  // The example files come first, then the texts of the table. There, meaning and meaning_problems
  // give many of the same keys opposite treatment: min 0 and max 30 against min 5 and max 1,
  // header_digits 9 against 12, map keys CV and CC against B and b, which differ in case alone.
  std::vector<Seed> seeds = ExampleFiles("drivers", ".drv");
  // Each row is a name and a text. In the raw literals the indentation is part of the YAML, so
  // shifting it along with the C++ changes the input, and \r and \n stay a backslash and a letter
  // for the YAML reader to turn into characters; in the ordinary literals near the end, \n is a
  // real line break. A raw literal ends at the first closing parenthesis followed by a double
  // quote, so a text holding that pair needs a delimiter.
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
      {"meaning", R"(types:
  - name: Supply
    channels: [1, 2, 3]
    methods:
      - {name: Open, open: true, arguments: [{name: r, type: String}]}
      - name: Set
        setup: "INST:NSEL {ch}"
        write: "VOLT {v};CURR {a};MODE {m};SPEED {s};T {t}"
        arguments:
          - {name: v, type: Double, min: 0, max: 30, unit: V}
          - {name: a, type: Double, min: 0, max: 3, clamp: true, unit: A}
          - {name: m, type: Int32, map: {CV: 0, CC: 1}}
          - {name: s, type: String, map: {FAST: 1, SLOW: "2"}}
          - {name: t, type: Double, values: [0.02, 0.2, 1]}
      - name: Get
        query: "MEAS:ALL? {ch}"
        timeout: 2.5
        results:
          - {name: v, type: Double, scale: 0.5, offset: -1, unit: V}
          - {name: on, type: Bool, map: {ENAB: true, DIS: false}}
          - {name: n, type: Int32, round: true}
          - {name: mode, type: String, map: {CV: 0, CC: 1}}
      - {name: Fetch, read: true, setup: "INIT", results: [{name: l, type: "Int32[]", round: true}]}
      - name: Load
        write: "DATA {d}"
        wait_complete: true
        arguments:
          - {name: d, type: "Double[]", format: block, element: int16, byte_order: big,
             header_digits: 9, min: -100, max: 100}
      - {name: Text, write: "DISP {t}", arguments: [{name: t, type: String}]}
)"},
      {"meaning_problems", R"(types:
  - name: Bad
    channels: ["a b", a, A]
    methods:
      - {name: Open, open: true, timeout: 1, arguments: [{name: r, type: String, min: 1}]}
      - {name: R, read: false}
      - {name: F, read: true}
      - name: S
        write: "S {x} {y} {z}"
        wait_complete: yes
        arguments:
          - {name: x, type: Int32, map: {A: 1.5, B: 1, b: 2}, min: 0}
          - {name: y, type: Double, min: 5, max: 1, clamp: true, values: [1]}
          - {name: z, type: "Byte[]", format: block, header_digits: 12, element: float128}
      - name: G
        query: "G? {ch}"
        wait_complete: true
        results:
          - {name: a, type: Int32, scale: 0, round: maybe, unit: ""}
          - {name: b, type: "Int32[]", format: block, element: int8, round: true}
)"},
      {"syntax_error", "types: [ {name: X, methods: [ {name: Open, open: true\n"},
      {"empty", ""},
      {"not_a_map", "- just\n- a list\n"},
      {"anchors", "a: &x {name: T}\ntypes: [*x, *x]\n"},
  };
  // A text goes from const char* to std::string and so ends at its first NUL; one that needs a NUL
  // inside would have to carry its length, as the session texts in DeviceFileSeeds do.
  for (const auto& t : kTexts) seeds.push_back(Seed{t[0], t[1]});
  return seeds;
}

}  // namespace fuzz

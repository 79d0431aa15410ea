// Device files and command lines for fuzz_device_file: each example device
// file, then a NUL, then a session made from what the file declares (every
// property read, set to its default and to a value past its bounds, every
// trace asked for, every dialogue sent), plus small files at the format's
// edges.
#include <string>
#include <vector>

#include "fuzz/example_files.h"
#include "fuzz/seeds.h"
#include "instsim/device_file.h"

namespace fuzz {
namespace {

// The pattern as a client sends it: long forms, optional mnemonics kept.
std::string Spelled(const instsim::HeaderPattern& p) {
  std::string out;
  for (const instsim::Mnemonic& m : p.mnemonics) out += (out.empty() ? "" : ":") + m.long_form;
  return p.query ? out + "?" : out;
}

std::string Session(const instsim::DeviceModel& model) {
  std::string lines = "*RST\n*IDN?\n";
  for (const instsim::PropertyModel& p : model.properties) {
    const std::string h = Spelled(p.pattern);
    lines += h + "?\n";
    if (p.type == instsim::ValueType::kEnum && !p.words.empty()) {
      lines += h + " " + p.words.back().short_form + "\n";
    } else if (p.type == instsim::ValueType::kString) {
      lines += h + " \"text\"\n";
    } else {
      lines += h + " " + std::to_string(p.default_number) + "\n";
      lines += h + " " + std::to_string(p.max.value_or(1e9) * 2 + 1) + "\n";
    }
  }
  for (const instsim::TraceModel& t : model.traces) {
    for (const instsim::HeaderPattern& q : t.queries) lines += Spelled(q) + "\n";
  }
  for (const instsim::DialogueModel& d : model.dialogues) {
    lines += Spelled(d.header) + (d.argument.empty() ? "" : " " + d.argument) + "\n";
  }
  return lines + "SYST:ERR?\nSYST:ERR:COUN?\n*CLS\n*OPC?\n";
}

}  // namespace

std::vector<Seed> DeviceFileSeeds() {
  std::vector<Seed> seeds;
  for (Seed& s : ExampleFiles("instruments", ".yaml")) {
    try {
      const instsim::DeviceModel model = instsim::ParseDeviceFile(s.bytes, s.name);
      s.bytes += '\0' + Session(model);
    } catch (const std::string&) {
      s.bytes += std::string("\0*IDN?\n", 7);  // an example that no longer loads still seeds
    }
    seeds.push_back(std::move(s));
  }
  const char* const kTexts[][2] = {
      {"dialogues",
       "identity: X\ntermination: {read: \"\\r\\n\", write: \"\\n\"}\n"
       "reply_delay_ms: 5\nerror_queue: {size: 2}\nseed: 7\n"
       "dialogues:\n  - {command: \"OUTP ON\", errors: ['-200,\"Execution error\"']}\n"
       "  - {query: \"DATA?\", replies: [\"1\", \"2\"], delay_ms: 1}\n"
       "  - {query: \"BYE?\", reply: \"x\", close: true}\n"},
      {"values_trace",
       "properties:\n  - {command: \"VOLTage[:LEVel]\", type: int, default: 3, "
       "values: [1, 3, 5], format: \"%05d\"}\n  - {command: \"NAME\", type: string, "
       "default: abc}\n  - {command: \"OUTPut\", type: bool}\n"
       "traces:\n  - {query: \"VAL?\", kind: values, values: [1, VOLTage, 2.5]}\n"
       "  - {query: [\"RAMP?\", \"R?\"], kind: ramp, points: 4, start: -1, step: 0.5,"
       " block: {element: int16, order: big}}\n"},
      {"bad_limits", "properties:\n  - {command: \"FREQ\", type: double, min: 5, max: 1}\n"},
      {"syntax_error", "properties: [\n"},
      {"empty", ""},
  };
  for (const auto& t : kTexts) {
    seeds.push_back(Seed{t[0], t[1] + std::string("\0", 1) +
                                   "VOLT 5\nVOLT?\nVAL?\nRAMP?\nOUTP ON\nDATA?\nDATA?\nSYST:ERR?\n"
                                   "NAME \"q\"\nNAME?\nBYE?\n"});
  }
  return seeds;
}

}  // namespace fuzz

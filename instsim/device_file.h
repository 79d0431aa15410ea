// The device file of the simulated instrument: what one instrument answers,
// read from YAML and checked as a whole. Every problem is reported as one
// line "<file>:<line>: <reason>"; docs/instsim.md describes the format.
//
// A DeviceModel is a plain value: it owns everything it holds and is
// immutable once loaded; a Device (device.h) keeps the state that changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instsim/block.h"
#include "instsim/scpi.h"

namespace instsim {

// kBlock: bytes taken as a definite-length block and answered as one.
enum class ValueType { kDouble, kInt, kBool, kEnum, kString, kBlock };

// A setting the instrument keeps: "FREQ 1000" sets it, "FREQ?" reads it.
struct PropertyModel {
  HeaderPattern pattern;  // never a query pattern
  ValueType type = ValueType::kDouble;
  bool readable = true;  // answers "<command>?"
  bool writable = true;  // takes "<command> <value>"
  // The value after *RST: a number for double and int, 0/1 for bool, an
  // index into `words` for enum; `default_text` for string and block.
  double default_number = 0;
  std::string default_text;
  std::optional<double> min, max;  // double and int
  std::vector<double> valid;       // double and int: the only values taken (empty: any)
  std::vector<Mnemonic> words;     // enum: the words taken; replies give the short form
  std::string format;              // printf format of double/int replies; empty: shortest
  int line = 0;
};

// A number in a trace: a constant, or the current value of a property.
struct NumberSource {
  double constant = 0;
  int property = -1;  // index into DeviceModel::properties, or -1
};

enum class TraceKind { kSine, kRamp, kValues };

// A query answered with generated numbers, as a comma list or a block.
struct TraceModel {
  std::vector<HeaderPattern> queries;  // query patterns that answer it
  TraceKind kind = TraceKind::kSine;
  NumberSource points;  // sine and ramp: how many
  // sine: offset + amplitude * sin(2 pi periods i / points) + noise
  double amplitude = 1, periods = 1, offset = 0;
  double start = 0, step = 1;        // ramp: start + step * i
  std::vector<NumberSource> items;   // values: these, in order
  double noise = 0;                  // uniform in [-noise, noise] on every number
  std::string format;                // printf format of comma-list numbers; empty: shortest
  std::optional<BlockFormat> block;  // binary element encoding
  // With `block`: binary only while this enum property holds word
  // `binary_word`; -1: always binary.
  int binary_property = -1;
  size_t binary_word = 0;
  int line = 0;
};

// A fixed dialogue: a command and what the instrument does with it. Tried
// before everything else, so it may override a built-in command.
struct DialogueModel {
  HeaderPattern header;
  std::string argument;              // in NormalizeCommand form; compared as text
  std::vector<std::string> replies;  // each the reply's bytes; used in turn, the last repeats
  std::vector<std::string> errors;   // pushed onto the error queue, e.g. -200,"Execution error"
  std::optional<std::chrono::milliseconds> delay;  // instead of the device's reply delay
  bool close = false;  // write the reply without termination, then close the connection
  int line = 0;
};

// Traces longer than this are cut to it: a bound on one reply's memory.
constexpr size_t kMaxTracePoints = 10'000'000;

struct DeviceModel {
  std::string file;  // as given; used in messages
  std::string identity = "KSINST,INSTSIM,000000,1.0";
  std::string read_termination = "\n";   // ends each command the device reads
  std::string write_termination = "\n";  // ends each reply the device writes
  std::chrono::milliseconds reply_delay{0};
  size_t error_queue_size = 10;
  std::optional<uint64_t> seed;  // of the noise; none: a random seed
  std::vector<PropertyModel> properties;
  std::vector<TraceModel> traces;
  std::vector<DialogueModel> dialogues;
};

// Reads and checks the file at `path`. Throws std::string, one line
// "<path>:<line>: <reason>" (line omitted when the file cannot be read).
DeviceModel LoadDeviceFile(const std::string& path);
// The same for text already read; `name` stands for the file in messages.
DeviceModel ParseDeviceFile(std::string_view text, const std::string& name);

}  // namespace instsim

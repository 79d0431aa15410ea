// The model of an instrument driver: types, their methods, the commands a
// method sends and how its reply becomes results. Built by ParseDriverFile
// (driver_file.h), which checks it whole; plain values, immutable once
// built, safe to share between threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvod {
namespace driver {

// The value types a driver method may take and answer.
enum class ValueType {
  kDouble,
  kInt32,
  kBool,
  kByte,
  kComplex,
  kString,
  kDoubleArray,
  kInt32Array,
  kByteArray,
};

// The catalog's name of `t`, e.g. "Double[]".
const char* TypeName(ValueType t);
// The type named `name` (exact, case mattering); false when there is none.
bool ParseTypeName(const std::string& name, ValueType* out);
bool IsArray(ValueType t);
// The element type of an array type; scalars answer themselves.
ValueType ElementType(ValueType t);

// How an array reply is written by the instrument.
enum class ArrayForm { kList, kBlock };

// Element of an IEEE 488.2 definite-length binary block.
enum class BlockElement { kInt8, kUInt8, kInt16, kInt32, kFloat32, kFloat64 };
size_t ElementSize(BlockElement e);
const char* BlockElementName(BlockElement e);
bool ParseBlockElement(const std::string& name, BlockElement* out);

// A command text with its placeholders, split once at import. A piece is a
// literal run, or a placeholder naming argument `arg` with its format.
struct CommandPiece {
  std::string literal;  // placeholders: empty
  int arg = -1;         // -1: a literal
  // Placeholders only. Numbers: a conversion such as "%.3f" ("": shortest
  // round-trip). Bool: "TRUEWORD|FALSEWORD" ("": "1|0"). String: "q" quotes
  // the text ("": as it is).
  std::string format;
};

struct CommandTemplate {
  std::string text;  // as written in the file
  std::vector<CommandPiece> pieces;
};

// One word of a value map and the value it stands for. A map turns the
// component's number or truth value into the instrument's word (and the
// instrument's word back into the number), or, for a String, the
// component's word into the instrument's value text.
struct MapEntry {
  std::string word;   // as written in the file: sent, or answered to the component
  std::string value;  // as written in the file
  // `value` as a number (truth values: 1 and 0); unset when it is none.
  std::optional<double> number;
};

// A numeric argument's checks, applied to each value (each element of an
// array) before anything is sent.
struct NumericLimits {
  std::optional<double> min;
  std::optional<double> max;
  std::vector<double> valid;  // the only values taken; empty: any in range
  bool clamp = false;         // outside min..max: sent as the nearest limit
};

// How an array argument or result travels as an IEEE 488.2 block.
struct BlockFormat {
  BlockElement element = BlockElement::kFloat64;
  bool big_endian = false;
  int header_digits = 0;  // arguments: length digits, zero-padded; 0: as few as needed
};

struct ArgDef {
  std::string name;
  ValueType type = ValueType::kDouble;
  std::vector<std::string> values;    // enumerated words (String only); empty: any text
  std::vector<MapEntry> map;          // empty: the value is sent as it is
  NumericLimits limits;               // numeric types only
  std::string unit;                   // for people ("V", "Hz"); "" when none given
  ArrayForm form = ArrayForm::kList;  // arrays only
  BlockFormat block;                  // kBlock only
  // Added by the type's channel list rather than written in the method.
  bool implicit_channel = false;
  // Open methods: the session setting this argument sets; "" for the
  // resource (the first argument).
  std::string setting;
  int line = 0;  // where it is declared in its file
};

struct ResultDef {
  std::string name;
  ValueType type = ValueType::kDouble;
  std::vector<std::string> values;                // enumerated words (String only)
  bool unquote = false;                           // String: drop one pair of quotes
  ArrayForm form = ArrayForm::kList;              // arrays only
  BlockElement element = BlockElement::kFloat64;  // kBlock only
  bool big_endian = false;                        // kBlock only
  std::vector<MapEntry> map;                      // the instrument's words and their values
  std::string unit;                               // for people; "" when none given
  // Double and Double[]: the component receives reading * scale + offset
  // (raw counts into physical values).
  double scale = 1.0;
  double offset = 0.0;
  // Int32, Byte and their arrays: numeric text is rounded to the nearest
  // whole number; without it a fraction is refused.
  bool round = false;
};

// Per-session settings: the type's defaults, changed by an open method's
// setting arguments.
struct SessionSettings {
  std::optional<std::chrono::milliseconds> timeout;  // unset: the server's default
  std::string write_termination = "\n";
  char read_termination = '\n';
  bool check_errors = false;
  std::string error_query = "SYST:ERR?";
  // Hold the instrument from opening until the session ends.
  bool exclusive = false;
  // How long to wait for another session's hold; unset: the timeout.
  std::optional<std::chrono::milliseconds> lock_timeout;
  // Serial line settings as written ({"baud", "9600"}), applied in order
  // (SetSerialSetting) before an alias's own and an open call's.
  std::vector<std::pair<std::string, std::string>> serial;
};

// kStatusByte answers the status byte; kWaitServiceRequest waits for a
// service request (MethodDef::wait); kTrigger, kClear, kRemote, kLocal are
// the instrument operations of the same names; kLock holds the instrument
// (an optional Double argument: the lease in seconds), kUnlock lets go;
// kRead reads one reply without sending a query (setup commands, if any,
// are written first).
enum class MethodKind {
  kOpen,
  kClose,
  kWrite,
  kQuery,
  kStatusByte,
  kWaitServiceRequest,
  kTrigger,
  kClear,
  kRemote,
  kLocal,
  kLock,
  kUnlock,
  kRead,
};

struct MethodDef {
  std::string name;
  MethodKind kind = MethodKind::kWrite;
  int line = 0;  // where the method starts in its file
  std::vector<ArgDef> arguments;
  std::vector<ResultDef> results;
  std::vector<CommandTemplate> setup;  // writes sent before the command
  CommandTemplate command;             // kWrite and kQuery
  std::optional<bool> check_errors;    // unset: the session's setting
  std::chrono::milliseconds wait{0};   // kWaitServiceRequest: how long at most
  // Writes only: after the command, ask "*OPC?" and wait for "1".
  bool wait_complete = false;
  // This method's deadline for each reply; unset: the session's timeout.
  std::optional<std::chrono::milliseconds> timeout;
};

struct TypeDef {
  std::string name;
  SessionSettings session;
  // Channel ids of the type: a write, query or read whose commands name {ch}
  // without declaring it gets a first argument ch taking one of these
  // (Int32 when every id is a whole number, else String).
  std::vector<std::string> channels;
  std::vector<MethodDef> methods;
};

struct DriverFile {
  std::string description;
  std::vector<TypeDef> types;
};

}  // namespace driver
}  // namespace halvod

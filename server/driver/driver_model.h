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

struct ArgDef {
  std::string name;
  ValueType type = ValueType::kDouble;
  std::vector<std::string> values;  // enumerated words (String only); empty: any text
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
// (an optional Double argument: the lease in seconds), kUnlock lets go.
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
};

struct TypeDef {
  std::string name;
  SessionSettings session;
  std::vector<MethodDef> methods;
};

struct DriverFile {
  std::string description;
  std::vector<TypeDef> types;
};

}  // namespace driver
}  // namespace halvod

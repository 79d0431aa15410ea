// Device files in pyvisa-sim's format: top-level `spec` ("1.0" or "1.1"),
// `devices` (each with eom, error, dialogues, properties, channels) and
// `resources` binding VISA resource names to those devices, possibly in
// another file. Read and checked whole: every problem is one line
// "<file>:<line>: <reason>", and nothing is returned half-read.
// docs/instsim.md describes what is carried and how.
//
// The models are plain immutable values; a PyDevice (pyvisa_device.h)
// keeps the state of one resource.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "instsim/py_format.h"

namespace instsim {

// A reply that may be absent: pyvisa-sim's missing `r` and `null_response`.
using PyReply = std::optional<PyFormat>;

struct PyProperty {
  std::string name;  // channel properties: "name[id]"
  int line = 0;
  PyValue default_value;
  std::optional<std::string> getter_query;  // exact message that reads it
  PyFormat getter_reply;                    // with the value field
  std::optional<PyFormat> setter_query;     // one value field, parsed back
  PyReply setter_reply;                     // after a good set
  std::optional<std::string> setter_error;  // after a bad set, instead of the device's
  // specs
  std::optional<PyValue::Kind> type;
  std::optional<double> min, max;
  std::vector<PyValue> valid;
};

struct PyDialogue {
  std::string query;  // the exact message
  PyReply reply;
  int line = 0;
};

// A register that each error kind sets bits of; reading it answers the
// bits gathered and clears them.
struct PyStatusRegister {
  std::string query;
  int64_t command_error = 0;
  int64_t query_error = 0;
};

// A queue that each error kind pushes an entry onto; reading it answers
// the oldest entry, or `empty` when none is left.
struct PyErrorQueue {
  std::string query;
  std::string empty;
  std::optional<std::string> command_error, query_error;
};

struct PyEom {
  std::string query;     // ends each message the device reads
  std::string response;  // ends each reply it writes
};

struct PyDeviceModel {
  std::string name;
  std::string file;
  int line = 0;
  std::map<std::string, PyEom> eom;  // by resource class, e.g. "TCPIP SOCKET"
  // The replies of the two error kinds; absent: no reply.
  std::optional<std::string> command_error, query_error;
  std::vector<PyStatusRegister> registers;
  std::vector<PyErrorQueue> queues;
  std::vector<PyDialogue> dialogues;
  std::vector<PyProperty> properties;
};

struct PyResource {
  std::string name;            // as written in the file
  std::string resource_class;  // "TCPIP SOCKET", "GPIB INSTR", ...
  // None when the device has no eom for the resource's class: such a
  // resource cannot be opened in pyvisa-sim either, and is not served.
  std::optional<PyEom> eom;
  std::shared_ptr<const PyDeviceModel> device;
  std::string file;
  int line = 0;
};

struct PyvisaFile {
  std::string file;
  std::vector<PyResource> resources;
  std::vector<std::shared_ptr<const PyDeviceModel>> devices;  // of this file, in order
};

// True when `text` is a YAML mapping with top-level `devices` and
// `resources` (a file in pyvisa-sim's format), false for anything else
// (instsim's own format, or a file that does not parse: its reader says why).
bool LooksLikePyvisaFile(std::string_view text);

// Reads `path` (resources' `filename` relative to its folder). Throws
// std::string "<file>:<line>: <reason>".
PyvisaFile LoadPyvisaFile(const std::string& path);
// The same for text already read; `name` stands for the file in messages,
// `folder` is where `filename` is looked for.
PyvisaFile ParsePyvisaFile(std::string_view text, const std::string& name,
                           const std::string& folder = ".");

// "TCPIP SOCKET" for "TCPIP::localhost::10001::SOCKET", "ASRL INSTR" for
// "ASRL1::INSTR"; nullopt for a name of no class pyvisa-sim knows.
std::optional<std::string> ResourceClass(std::string_view resource);

}  // namespace instsim

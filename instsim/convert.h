// Converting a device of a pyvisa-sim file into an instsim device file, so
// users can move to instsim's own format (SCPI headers, traces, delays,
// record and replay). What instsim's format cannot say is left out and
// named in the notes, one line each.
//
// Pure functions of their inputs; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "instsim/pyvisa_file.h"

namespace instsim {

struct Conversion {
  std::string yaml;                // an instsim device file (docs/instsim.md)
  std::vector<std::string> notes;  // "<file>:<line>: <what is not carried>"
};

// REQUIRES: `device` read by the pyvisa-sim reader.
Conversion ConvertPyDevice(const PyDeviceModel& device);

}  // namespace instsim

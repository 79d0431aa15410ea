// Reading a driver file: YAML text into a checked DriverFile. The whole
// file is checked before anything is answered, so a file with any problem
// yields no model at all, only its problems, each "file:line: reason".
#pragma once

#include <string>

#include "server/driver/driver_model.h"

namespace halvod {
namespace driver {

// Settings an open method's extra arguments may set: "timeout" (Double,
// seconds), "write_termination", "read_termination" (String),
// "check_errors" (Bool).
bool IsSessionSetting(const std::string& name);

// Parses and checks `text`, the contents of the file named `label` (used in
// messages). Throws std::string: every problem found (at most 20), each
// "label:line: reason", joined with "****".
DriverFile ParseDriverFile(const std::string& label, const std::string& text);

// Reads the file at `path` and parses it. Throws std::string as above, or
// "path: cannot read the file".
DriverFile ReadDriverFile(const std::string& path);

}  // namespace driver
}  // namespace halvod

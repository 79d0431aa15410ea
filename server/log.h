// Operator log of halvod: one line per event on stderr, prefixed "halvod: ".
// Lines from different threads never interleave. Never pass secrets.
#pragma once

#include <string>

namespace halvod {

void LogLine(const std::string& line);

}  // namespace halvod

// The shared token of a server that listens beyond loopback: compared in
// time that does not depend on where two texts differ.
#pragma once

#include <string>

namespace halvod {

// True when `offered` equals `expected`. The time taken depends only on the
// two lengths.
bool SameToken(const std::string& expected, const std::string& offered);

}  // namespace halvod

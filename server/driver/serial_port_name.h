// The serial device a numbered serial resource names on this platform, the
// one place that knows how each system spells its ports. ASRL<n> is the
// n-th port, counted from 1 as instrument software counts them: /dev/ttyS<n-1>
// on POSIX, COM<n> on Windows (as "\\.\COM<n>", the form that also opens COM10
// and above).
#pragma once

#include <string>

namespace halvod {
namespace driver {

// `n` >= 1.
std::string NumberedSerialPort(unsigned long n);

}  // namespace driver
}  // namespace halvod

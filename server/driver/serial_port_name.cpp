// Serial port names, POSIX and Windows.
#include "server/driver/serial_port_name.h"

namespace halvod {
namespace driver {

std::string NumberedSerialPort(unsigned long n) {
#if defined(_WIN32)
  return "\\\\.\\COM" + std::to_string(n);
#else
  return "/dev/ttyS" + std::to_string(n - 1);
#endif
}

}  // namespace driver
}  // namespace halvod

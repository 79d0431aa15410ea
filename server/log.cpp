#include "server/log.h"

#include <cstdio>
#include <mutex>

namespace halvod {

void LogLine(const std::string& line) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::fprintf(stderr, "halvod: %s\n", line.c_str());
  std::fflush(stderr);
}

}  // namespace halvod

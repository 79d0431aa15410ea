#include "KsUtilities.h"

// Built when the library loads, before any component can call in.
std::string KsUtilities::m_hostName = "localhost";
int KsUtilities::m_portNum = 4790;
std::string KsUtilities::m_instRsrc = "GPIB0::20::INSTR";

void KsUtilities::throwCriticalErrorMessage(const std::string& message) {
  static const std::string kMarker = "****";
  std::string result = "CM Error: ";
  size_t start = 0;
  size_t marker = message.find(kMarker, start);
  while (marker != std::string::npos) {
    result.append(message, start, marker - start);
    result += '\n';
    start = marker + kMarker.size();  // markers never overlap
    marker = message.find(kMarker, start);
  }
  result.append(message, start, std::string::npos);
  throw result;
}

// KsUtilities: the error-text translation shared by the library, and the
// three class-wide defaults for components that connect to a method server.
// The defaults are set when the library loads and never change, so any thread
// may read them.
#pragma once

#include <string>

#include "ksinst_export.h"

class KSINST_EXPORT KsUtilities {
 public:
  KsUtilities() {}
  ~KsUtilities() {}

  // Never returns: throws std::string "CM Error: " + message, each "****" in
  // message turned into one line feed.
  [[noreturn]] static void throwCriticalErrorMessage(const std::string& message);

  // The defaults: "localhost", 4790 and "GPIB0::20::INSTR".
  static const std::string& hostName() { return m_hostName; }
  static int portNum() { return m_portNum; }
  static const std::string& instRsrc() { return m_instRsrc; }

 private:
  static std::string m_hostName;
  static int m_portNum;
  static std::string m_instRsrc;
};

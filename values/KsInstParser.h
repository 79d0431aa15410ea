// KsInstParser: takes an instrument string "[resource][host][port]" apart and
// splits the resource ("GPIB0::20::INSTR") into interface name, board number,
// address and remainder. Public fields, read after a parse; every parse starts
// from a reset. The one failure, a null string, is returned, not thrown.
#pragma once

#include "StringList.h"
#include "ksinst_export.h"

class KSINST_EXPORT KsInstParser {
 public:
  // As after set(nullptr).
  KsInstParser();
  explicit KsInstParser(const char* instrumentString);

  // Parses into the fields. Answers null on success; for a null string the
  // text of m_errorText ("The instrument string is NULL"), owned by the parser
  // and valid until the next set() or the parser's destruction.
  // A resource whose first part is empty ("", "]...", ":20::INSTR") leaves
  // m_interfaceName empty and m_boardNum 0; nothing outside the text is read.
  const char* set(const char* instrumentString);

  StringList m_resource;
  StringList m_host;
  int m_port;
  StringList m_interfaceName;
  StringList m_address;
  int m_boardNum;
  StringList m_remainder;
  StringList m_errorText;
};

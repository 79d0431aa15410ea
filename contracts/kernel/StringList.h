// StringList: a growing text. Append characters or texts, assign a text, and
// consolidate() into one NUL-terminated character text owned by the list.
// Thread-compatible.
#pragma once

#include <string>

#include "simkernel_export.h"

class SIMKERNEL_EXPORT StringList {
 public:
  StringList();
  explicit StringList(const char* text);  // REQUIRES: text != nullptr
  StringList(const StringList&);
  StringList& operator=(const StringList&);
  ~StringList();

  StringList& operator<<(char c);
  StringList& operator<<(const char* text);  // null appends nothing
  StringList& operator=(const char* text);   // null empties

  // The whole text, contiguous and NUL-terminated. The pointer stays valid
  // until the list next changes or is destroyed.
  const char* consolidate();

  int length() const;
  bool empty() const { return length() == 0; }

 private:
  std::string text_;
};

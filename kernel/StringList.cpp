/*
 * Keeps a text in one std::string that the stream operators extend and assignment replaces; a null
 * C string appends nothing but assigns the empty text.
 */
#include "StringList.h"

StringList::StringList() = default;
StringList::StringList(const char* text) : text_(text) {}
StringList::StringList(const StringList&) = default;
StringList& StringList::operator=(const StringList&) = default;
StringList::~StringList() = default;

StringList& StringList::operator<<(char c) {
  text_.push_back(c);
  return *this;
}

StringList& StringList::operator<<(const char* text) {
  if (text != nullptr) text_.append(text);
  return *this;
}

StringList& StringList::operator=(const char* text) {
  if (text == nullptr) {
    text_.clear();
  } else {
    text_.assign(text);
  }
  return *this;
}

// The pointer refers to the list's own buffer, so changing or destroying the list can invalidate
// it.
const char* StringList::consolidate() { return text_.c_str(); }

int StringList::length() const { return static_cast<int>(text_.size()); }

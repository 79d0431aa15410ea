// EnumState: a choice among named alternatives, set by name or by index.
#include <cctype>
#include <cstring>

#include "State.h"
#include "kernel/value_parsing.h"

EnumState::EnumState(const char* name, std::vector<std::string> choices, int initial)
    : State(name), choices_(std::move(choices)), index_(initial) {
  if (choices_.empty()) throw std::string("ENUMERATED parameter: no choices");
  if (initial < 0 || static_cast<size_t>(initial) >= choices_.size()) {
    throw std::string("ENUMERATED parameter: initial choice " + std::to_string(initial) +
                      " out of range 0.." + std::to_string(choices_.size() - 1));
  }
}

const char* EnumState::type() const { return "ENUMERATED"; }

// A choice's exact name wins; then the name with surrounding blanks removed;
// then a decimal index. A choice named like a number ("10") is found by name.
void EnumState::setCurrentValue(const char* text) {
  if (text == nullptr) throw kernel::unreadableValue(type(), name(), text, "");
  for (size_t i = 0; i < choices_.size(); ++i) {
    if (choices_[i] == text) {
      index_ = static_cast<int>(i);
      return;
    }
  }
  const char* b = text;
  const char* e = text + std::strlen(text);
  while (b < e && std::isspace(static_cast<unsigned char>(*b))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(e[-1]))) --e;
  const std::string trimmed(b, e);
  for (size_t i = 0; i < choices_.size(); ++i) {
    if (choices_[i] == trimmed) {
      index_ = static_cast<int>(i);
      return;
    }
  }
  int index = 0;
  std::string why;
  if (kernel::parseInt(text, &index, &why) && index >= 0 &&
      static_cast<size_t>(index) < choices_.size()) {
    index_ = index;
    return;
  }
  std::string list;
  for (const std::string& c : choices_) list += (list.empty() ? "" : ", ") + c;
  throw kernel::unreadableValue(type(), name(), text,
                                "no such choice (choices: " + list + ", or an index 0.." +
                                    std::to_string(choices_.size() - 1) + ")");
}

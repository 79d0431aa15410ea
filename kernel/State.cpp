// State and its scalar kinds (INT, FLOAT, COMPLEX). Values are read from text
// by kernel/value_parsing.h; on unreadable text the old value stays.
#include "State.h"

#include "kernel/value_parsing.h"

State::State(const char* name) : name_(name != nullptr ? name : "") {}
State::~State() = default;
int State::size() const { return 1; }

IntState::IntState(const char* name, int value) : State(name), value_(value) {}
const char* IntState::type() const { return "INT"; }
void IntState::setCurrentValue(const char* text) {
  kernel::readValue(kernel::parseInt, text, &value_, type(), name());
}

FloatState::FloatState(const char* name, double value) : State(name), value_(value) {}
const char* FloatState::type() const { return "FLOAT"; }
void FloatState::setCurrentValue(const char* text) {
  kernel::readValue(kernel::parseDouble, text, &value_, type(), name());
}

ComplexState::ComplexState(const char* name, Complex value) : State(name), value_(value) {}
const char* ComplexState::type() const { return "COMPLEX"; }
void ComplexState::setCurrentValue(const char* text) {
  kernel::readValue(kernel::parseComplex, text, &value_, type(), name());
}

// The array kinds (INTARRAY, FLOATARRAY, COMPLEXARRAY). setCurrentValue
// replaces every element, or none when the text is unreadable.
#include <climits>

#include "State.h"
#include "kernel/value_parsing.h"

namespace {

// Returns the list as it came when its length fits an int, so the int cast in the size() methods
// keeps the count of a constructed state. `kind` only labels the error text. It runs inside the
// member initialisers below, so an oversized list makes the constructor throw a std::string and no
// state is created.
template <class T>
std::vector<T> checkedCount(const char* kind, std::vector<T> values) {
  // INT_MAX elements still pass; one more throws. INT_MAX is widened to size_t so both sides
  // compare as unsigned.
  if (values.size() > static_cast<size_t>(INT_MAX)) {
    throw std::string(kind) + " parameter: more elements than an int can count";
  }
  return values;
}

}  // namespace

// The list is moved into checkedCount and moved out again on return, so its elements are not
// copied on the way into values_.
IntArrayState::IntArrayState(const char* name, std::vector<int> values)
    : State(name), values_(checkedCount("INTARRAY", std::move(values))) {}
const char* IntArrayState::type() const { return "INTARRAY"; }
int IntArrayState::size() const { return static_cast<int>(values_.size()); }
void IntArrayState::setCurrentValue(const char* text) {
  kernel::readValue(kernel::parseIntArray, text, &values_, type(), name());
}

FloatArrayState::FloatArrayState(const char* name, std::vector<double> values)
    : State(name), values_(checkedCount("FLOATARRAY", std::move(values))) {}
const char* FloatArrayState::type() const { return "FLOATARRAY"; }
int FloatArrayState::size() const { return static_cast<int>(values_.size()); }
void FloatArrayState::setCurrentValue(const char* text) {
  kernel::readValue(kernel::parseDoubleArray, text, &values_, type(), name());
}

ComplexArrayState::ComplexArrayState(const char* name, std::vector<Complex> values)
    : State(name), values_(checkedCount("COMPLEXARRAY", std::move(values))) {}
const char* ComplexArrayState::type() const { return "COMPLEXARRAY"; }
int ComplexArrayState::size() const { return static_cast<int>(values_.size()); }
void ComplexArrayState::setCurrentValue(const char* text) {
  kernel::readValue(kernel::parseComplexArray, text, &values_, type(), name());
}

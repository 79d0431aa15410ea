// operator<<(const State&) and operator>>(State&) of KsMethodInterface: a
// parameter into the next argument, the next result into a parameter.
//
// On the way in the argument decides (array or not, its type words); the
// parameter's type() is compared only with the array kinds and "ENUMERATED",
// and the parameter is then read as the kind the row names. A parameter that
// is not of that kind is refused with the row's error rather than misread. On
// the way out every result becomes text, read by the parameter's own
// setCurrentValue.
//
// Both move their position only once the value is stored.

#include <cstring>
#include <string>

#include "ArrayValueIterator.h"
#include "KsMethodInterface.h"
#include "ksinst/detail/native_kind.h"
#include "ksinst/detail/text_reading.h"

using ksinst::detail::ContainsWord;
using ksinst::detail::IsOfNativeLibrary;
using ksinst::detail::LastIToJ;

namespace {

bool isKind(const State& param, const char* kind) { return std::strcmp(param.type(), kind) == 0; }

// Appends the parameter's elements to the cleared array argument: the first
// row whose word and parameter kind both hold; size() is asked again after
// each element, and each element read as it is appended. False, with nothing
// appended, when no row holds.
bool passArray(const State& param, const std::string& type, ArgResultInterface& argument) {
  const auto* floats = dynamic_cast<const FloatArrayState*>(&param);
  const auto* ints = dynamic_cast<const IntArrayState*>(&param);
  const auto* complexes = dynamic_cast<const ComplexArrayState*>(&param);
  if (ContainsWord(type, "Double") && isKind(param, "FLOATARRAY") && floats != nullptr) {
    IsOfNativeLibrary(argument);  // asked as for every row; floats append the same way
    for (int i = 0; i < floats->size(); ++i) argument.SetValue((*floats)[i]);
  } else if (ContainsWord(type, "Int32") && isKind(param, "INTARRAY") && ints != nullptr) {
    IsOfNativeLibrary(argument);
    for (int i = 0; i < ints->size(); ++i) argument.SetValue((*ints)[i]);
  } else if (ContainsWord(type, "Complex") && isKind(param, "COMPLEXARRAY") &&
             complexes != nullptr) {
    const bool native = IsOfNativeLibrary(argument);
    for (int i = 0; i < complexes->size(); ++i) {
      const Complex& v = (*complexes)[i];
      if (native) {
        argument.AddComplex(v.real(), v.imag());
      } else {
        argument.SetValue(v.real(), v.imag());
      }
    }
  } else {
    return false;
  }
  return true;
}

// Stores the parameter in the scalar argument by the first row that holds;
// the argument is not cleared. False, with the argument untouched, when the
// row found does not take the parameter's kind or no row holds.
bool passScalar(const State& param, const std::string& type, ArgResultInterface& argument) {
  if (ContainsWord(type, "Double") && !isKind(param, "FLOATARRAY")) {
    const auto* p = dynamic_cast<const FloatState*>(&param);
    if (p == nullptr) return false;
    argument.SetValue(static_cast<double>(*p));
  } else if (ContainsWord(type, "Int32") && !isKind(param, "INTARRAY")) {
    if (const auto* p = dynamic_cast<const IntState*>(&param)) {
      argument.SetValue(static_cast<int>(*p));
    } else if (const auto* e = dynamic_cast<const EnumState*>(&param)) {
      argument.SetValue(e->currentIntValue());
    } else {
      return false;
    }
  } else if (ContainsWord(type, "Complex") && !isKind(param, "COMPLEXARRAY")) {
    const auto* p = dynamic_cast<const ComplexState*>(&param);
    if (p == nullptr) return false;
    const Complex v = *p;
    argument.SetValue(v.real(), v.imag());  // native library or not
  } else if (isKind(param, "ENUMERATED")) {
    const auto* e = dynamic_cast<const EnumState*>(&param);
    if (e == nullptr) return false;
    argument.SetValue(e->currentIntValue());
  } else {
    return false;
  }
  return true;
}

}  // namespace

KsMethodInterface& KsMethodInterface::operator<<(const State& param) {
  checkInput();
  ArgResultInterface* argument = currentArgument();
  const std::string type = argument->TypeName();

  if (argument->IsArray()) {
    argument->Clear();
    if (!passArray(param, type, *argument)) fail("CM Error: Unknown array state argument");
  } else {
    if (!passScalar(param, type, *argument)) fail("CM Error: Unknown type of Argument");
  }
  ++m_inputIndex;
  return *this;
}

KsMethodInterface& KsMethodInterface::operator>>(State& param) {
  checkOutput();
  ArgResultInterface* result = currentResult();
  std::string text;
  if (result->IsArray()) {
    const auto* array = dynamic_cast<const ArrayArgResult*>(result);
    if (array == nullptr) fail("CM Error: The array result has no element list");
    // Each element, rewritten by itself, followed by one blank.
    ArrayValueIterator elements(*array);
    for (elements.First(); !elements.IsDone(); elements.Next()) {
      text += LastIToJ(elements.Current());
      text += ' ';
    }
  } else {
    text = LastIToJ(result->ValueText());
  }
  param.setCurrentValue(text.c_str());
  m_results->Next();
  return *this;
}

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
#include "TextReading.h"

using ksinst::detail::ContainsWord;
using ksinst::detail::LastIToJ;

namespace {

bool isKind(const State& param, const char* kind) { return std::strcmp(param.type(), kind) == 0; }

}  // namespace

KsMethodInterface& KsMethodInterface::operator<<(const State& param) {
  checkInput();
  ArgResultInterface* argument = currentArgument();
  const std::string type = argument->TypeName();

  if (argument->IsArray()) {
    argument->Clear();
    // The first row whose word and parameter kind both hold; size() is asked
    // again after each element, and each element read as it is appended.
    const auto* floats = dynamic_cast<const FloatArrayState*>(&param);
    const auto* ints = dynamic_cast<const IntArrayState*>(&param);
    const auto* complexes = dynamic_cast<const ComplexArrayState*>(&param);
    if (ContainsWord(type, "Double") && isKind(param, "FLOATARRAY") && floats != nullptr) {
      argument->IsKind(2, 0);  // asked as for every row; floats append the same way
      for (int i = 0; i < floats->size(); ++i) argument->SetValue((*floats)[i]);
    } else if (ContainsWord(type, "Int32") && isKind(param, "INTARRAY") && ints != nullptr) {
      argument->IsKind(2, 0);
      for (int i = 0; i < ints->size(); ++i) argument->SetValue((*ints)[i]);
    } else if (ContainsWord(type, "Complex") && isKind(param, "COMPLEXARRAY") &&
               complexes != nullptr) {
      const bool kind2 = argument->IsKind(2, 0);
      for (int i = 0; i < complexes->size(); ++i) {
        const Complex& v = (*complexes)[i];
        if (kind2) {
          argument->AddComplex(v.real(), v.imag());
        } else {
          argument->SetValue(v.real(), v.imag());
        }
      }
    } else {
      fail("CM Error: Unknown array state argument");
    }
    ++m_inputIndex;
    return *this;
  }

  // Scalar rows, in order; the argument is not cleared.
  const char kUnknownType[] = "CM Error: Unknown type of Argument";
  if (ContainsWord(type, "Double") && !isKind(param, "FLOATARRAY")) {
    const auto* p = dynamic_cast<const FloatState*>(&param);
    if (p == nullptr) fail(kUnknownType);
    argument->SetValue(static_cast<double>(*p));
  } else if (ContainsWord(type, "Int32") && !isKind(param, "INTARRAY")) {
    if (const auto* p = dynamic_cast<const IntState*>(&param)) {
      argument->SetValue(static_cast<int>(*p));
    } else if (const auto* e = dynamic_cast<const EnumState*>(&param)) {
      argument->SetValue(e->currentIntValue());
    } else {
      fail(kUnknownType);
    }
  } else if (ContainsWord(type, "Complex") && !isKind(param, "COMPLEXARRAY")) {
    const auto* p = dynamic_cast<const ComplexState*>(&param);
    if (p == nullptr) fail(kUnknownType);
    const Complex v = *p;
    argument->SetValue(v.real(), v.imag());  // kind-2 or not
  } else if (isKind(param, "ENUMERATED")) {
    const auto* e = dynamic_cast<const EnumState*>(&param);
    if (e == nullptr) fail(kUnknownType);
    argument->SetValue(e->currentIntValue());
  } else {
    fail(kUnknownType);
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

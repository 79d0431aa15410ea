// The scalar operator<< / operator>> of KsMethodInterface: truth values, ints,
// doubles, texts, Complex and Fix in; standard strings, truth values, ints,
// doubles, Fix and Complex out.

#include <cmath>
#include <string>

#include "KsMethodInterface.h"
#include "ksinst/detail/numeric_cast.h"
#include "ksinst/detail/text_reading.h"

using ksinst::detail::ContainsWord;
using ksinst::detail::EqualsIgnoringCase;
using ksinst::detail::ReadDouble;
using ksinst::detail::ReadInt;
using ksinst::detail::TruncToInt;

namespace {
const char kNotExpectingComplex[] = "CM Error: Wrong type of Argument, Not expecting a Complex";
}  // namespace

// The inputs that ignore the argument's type use up the input position before
// the value is set: an argument whose SetValue throws still counts as filled.

KsMethodInterface& KsMethodInterface::operator<<(bool value) {
  checkInput();
  const uint32_t position = m_inputIndex++;
  m_method->ArgumentAt(position)->SetValue(value);
  return *this;
}

KsMethodInterface& KsMethodInterface::operator<<(int value) {
  checkInput();
  const uint32_t position = m_inputIndex++;
  m_method->ArgumentAt(position)->SetValue(value);
  return *this;
}

KsMethodInterface& KsMethodInterface::operator<<(double value) {
  checkInput();
  const uint32_t position = m_inputIndex++;
  m_method->ArgumentAt(position)->SetValue(value);
  return *this;
}

KsMethodInterface& KsMethodInterface::operator<<(const char* value) {
  checkInput();
  const uint32_t position = m_inputIndex++;
  m_method->ArgumentAt(position)->SetValue(value);  // null passed on as it is
  return *this;
}

KsMethodInterface& KsMethodInterface::operator<<(const Fix& value) {
  checkInput();
  const uint32_t position = m_inputIndex++;
  m_method->ArgumentAt(position)->SetValue(value.value());
  return *this;
}

// Classified by the argument's type name; the position moves only once the
// value is set, so that after a failure the next input fills the same argument.
KsMethodInterface& KsMethodInterface::operator<<(const Complex& value) {
  checkInput();
  ArgResultInterface* argument = currentArgument();
  const std::string type = argument->TypeName();
  if (ContainsWord(type, "Complex")) {
    argument->SetValue(value.real(), value.imag());
  } else if (ContainsWord(type, "Double")) {
    argument->SetValue(std::hypot(value.real(), value.imag()));
  } else if (ContainsWord(type, "Int32")) {
    argument->SetValue(TruncToInt(std::hypot(value.real(), value.imag())));
  } else {
    fail(kNotExpectingComplex);
  }
  ++m_inputIndex;
  return *this;
}

// Outputs: the destination is stored only once its value is complete, then
// the walk moves on; a failure leaves both as they were.

KsMethodInterface& KsMethodInterface::operator>>(std::string& value) {
  checkOutput();
  value = currentResult()->ValueText();
  m_results->Next();
  return *this;
}

KsMethodInterface& KsMethodInterface::operator>>(bool& value) {
  checkOutput();
  value = EqualsIgnoringCase(currentResult()->ValueText(), "true");
  m_results->Next();
  return *this;
}

KsMethodInterface& KsMethodInterface::operator>>(int& value) {
  checkOutput();
  value = ReadInt(currentResult()->ValueText());
  m_results->Next();
  return *this;
}

KsMethodInterface& KsMethodInterface::operator>>(double& value) {
  checkOutput();
  value = ReadDouble(currentResult()->ValueText());
  m_results->Next();
  return *this;
}

// The double is assigned keeping the destination's format: a Fix with a word
// length is requantised to (wordLength, integerBits, arithMode); one without
// takes the double as it is, in arithmetic mode 0.
KsMethodInterface& KsMethodInterface::operator>>(Fix& value) {
  checkOutput();
  const double v = ReadDouble(currentResult()->ValueText());
  if (value.wordLength() != 0) {
    value = Fix(value.wordLength(), value.integerBits(), v, value.arithMode());
  } else {
    value = Fix(v, static_cast<arith_type>(0));
  }
  m_results->Next();
  return *this;
}

// A "Complex" result gives its two parts; a "Double" or "Int32" one its value
// with imaginary part 0 (as the Complex input classifies). Any other result is
// refused with the error flag set, the walk and the destination unchanged.
KsMethodInterface& KsMethodInterface::operator>>(Complex& value) {
  checkOutput();
  ArgResultInterface* result = currentResult();
  const std::string type = result->TypeName();
  if (!ContainsWord(type, "Complex") && !ContainsWord(type, "Double") &&
      !ContainsWord(type, "Int32")) {
    fail(kNotExpectingComplex);
  }
  const double re = result->RealPart();
  const double im = ContainsWord(type, "Complex") ? result->ImagPart() : 0.0;
  value = Complex(re, im);
  m_results->Next();
  return *this;
}

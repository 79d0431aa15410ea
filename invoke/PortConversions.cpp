// operator<<(PortHole&) and operator>>(PortHole&) of KsMethodInterface: the
// value waiting on a port into the next argument, the next result into the
// port. Scalars travel as doubles, ints or Complex chosen by the type name;
// arrays as one-row matrices carried as messages.
//
// Both move their position only once the value is stored, so after any
// failure the next operator works on the same argument or result.

#include <algorithm>
#include <memory>
#include <string>

#include "ArrayValueIterator.h"
#include "KsMethodInterface.h"
#include "Matrix.h"
#include "Message.h"
#include "TextReading.h"

using ksinst::detail::ContainsWord;
using ksinst::detail::LastIToJ;
using ksinst::detail::ReadDouble;
using ksinst::detail::ReadInt;

namespace {

const char kUnknownType[] = "CM Error: Unknown type of Argument";
// The same text as the Array conversions give for this fault.
const char kWrongNative[] =
    "CM Error: Native element type of the result does not match its array type";

// Hands element i of row 0 to the argument, for i below numCols(). A matrix
// without rows has no row 0 and hands nothing.
template <class MatrixT, class Put>
void handRow(const MatrixT& matrix, Put put) {
  if (matrix.numRows() < 1) return;
  const auto* row = matrix.RowData(0);
  for (int i = 0; i < matrix.numCols(); ++i) put(row[i]);
}

}  // namespace

KsMethodInterface& KsMethodInterface::operator<<(PortHole& port) {
  checkInput();
  ArgResultInterface* argument = currentArgument();
  const std::string type = argument->TypeName();

  if (!argument->IsArray()) {
    // The port value's own kind is not examined: As* converts whatever it holds.
    if (ContainsWord(type, "Double")) {
      argument->SetValue(port.ValueAt(0).AsDouble());
    } else if (ContainsWord(type, "Int32")) {
      argument->SetValue(port.ValueAt(0).AsInt());
    } else if (ContainsWord(type, "Complex")) {
      const Complex value = port.ValueAt(0).AsComplex();
      argument->SetValue(value.real(), value.imag());
    } else {
      fail(kUnknownType);
    }
    ++m_inputIndex;
    return *this;
  }

  // The envelope shares the port's message for the length of this insertion
  // and lets go of it on every path; the message is only read.
  Envelope envelope;
  port.ValueAt(0).ReadMessage(envelope);
  const Message* message = envelope.myData();
  if (message == nullptr) {
    throw std::string("CM Error: Wrong input type, expecting a matrix type");  // flag untouched
  }
  argument->Clear();
  // The identifier decides; a message whose identifier claims a matrix kind it
  // is not of counts as no matrix at all rather than being misread.
  const DataType id = message->DataTypeId();
  const auto* floats = id == FLOAT_MATRIX ? dynamic_cast<const FloatMatrix*>(message) : nullptr;
  const auto* ints = id == INT_MATRIX ? dynamic_cast<const IntMatrix*>(message) : nullptr;
  const auto* complexes =
      id == COMPLEX_MATRIX ? dynamic_cast<const ComplexMatrix*>(message) : nullptr;
  if (floats == nullptr && ints == nullptr && complexes == nullptr) {
    fail("CM Error: Unknown matrix type of Argument");
  }
  const bool kind2 = argument->IsKind(2, 0);  // asked once, used by complex matrices only
  if (floats != nullptr) {
    handRow(*floats, [argument](double v) { argument->SetValue(v); });
  } else if (ints != nullptr) {
    handRow(*ints, [argument](int v) { argument->SetValue(v); });
  } else if (kind2) {
    handRow(*complexes, [argument](const Complex& v) { argument->AddComplex(v.real(), v.imag()); });
  } else {
    handRow(*complexes, [argument](const Complex& v) { argument->SetValue(v.real(), v.imag()); });
  }
  ++m_inputIndex;
  return *this;
}

namespace {

// The three array rows of the extraction.
enum class Row { kDouble, kInt32, kComplex };

// Copies up to n native elements into `out`; surplus elements are dropped and
// a short range leaves the rest of `out` as it was (zeros).
template <class Elem, class Out>
void copyNative(const halvo::NativeRange& range, int n, Out* out) {
  const Elem* values = static_cast<const Elem*>(range.begin);
  const size_t count = std::min(range.size(), static_cast<size_t>(n));
  for (size_t i = 0; i < count; ++i) out[i] = values[i];
}

// Native complex elements are (real, imaginary) pairs of doubles.
void copyNativeComplex(const halvo::NativeRange& range, int n, Complex* out) {
  const double* pairs = static_cast<const double*>(range.begin);
  const size_t count = std::min(range.size(), static_cast<size_t>(n));
  for (size_t i = 0; i < count; ++i) out[i] = Complex(pairs[2 * i], pairs[2 * i + 1]);
}

}  // namespace

KsMethodInterface& KsMethodInterface::operator>>(PortHole& port) {
  checkOutput();
  ArgResultInterface* result = currentResult();
  const std::string type = result->TypeName();

  if (!result->IsArray()) {
    if (ContainsWord(type, "Double")) {
      const double value = ReadDouble(result->ValueText());
      port.ValueAt(0).PutDouble(value);
    } else if (ContainsWord(type, "Int32")) {
      const int value = ReadInt(result->ValueText());
      port.ValueAt(0).PutInt(value);
    } else if (ContainsWord(type, "Complex")) {
      const Complex value(result->RealPart(), result->ImagPart());
      port.ValueAt(0).PutComplex(value);
    } else {
      fail(kUnknownType);
    }
    m_results->Next();
    return *this;
  }

  if (!ContainsWord(port.ValueAt(0).DataTypeName(), "MESSAGE")) {
    throw std::string("CM Error: Wrong output type, expecting a matrix type");  // flag untouched
  }
  const auto* array = dynamic_cast<const ArrayArgResult*>(result);
  if (array == nullptr) fail("CM Error: The array result has no element list");
  const int n = result->ElementCount();

  Row row;
  if (ContainsWord(type, "Double")) {
    row = Row::kDouble;
  } else if (ContainsWord(type, "Int32")) {
    row = Row::kInt32;
  } else if (ContainsWord(type, "Complex")) {
    row = Row::kComplex;
  } else {
    fail("CM Error: Unknown Array type of Argument");
  }
  if (n < 0) fail("CM Error: Negative element count of the array result");

  // The new matrix is ours until the port takes it; it holds zeros, so
  // columns a short source leaves unset read 0.
  std::unique_ptr<Message> matrix;
  if (result->IsKind(2, 0)) {
    const halvo::NativeRange range = array->NativeValues();
    static const halvo::NativeType kNative[] = {
        halvo::NativeType::kDouble, halvo::NativeType::kInt32, halvo::NativeType::kComplex};
    const bool empty = range.type == halvo::NativeType::kNone && n == 0;
    if (!empty && range.type != kNative[static_cast<int>(row)]) fail(kWrongNative);
    if (row == Row::kDouble) {
      auto m = std::make_unique<FloatMatrix>(1, n);
      if (!empty) copyNative<double>(range, n, m->RowData(0));
      matrix = std::move(m);
    } else if (row == Row::kInt32) {
      auto m = std::make_unique<IntMatrix>(1, n);
      if (!empty) copyNative<int32_t>(range, n, m->RowData(0));
      matrix = std::move(m);
    } else {
      auto m = std::make_unique<ComplexMatrix>(1, n);
      if (!empty) copyNativeComplex(range, n, m->RowData(0));
      matrix = std::move(m);
    }
  } else {
    // One element per text, first to last, never past the last column.
    ArrayValueIterator texts(*array);
    if (row == Row::kDouble) {
      auto m = std::make_unique<FloatMatrix>(1, n);
      double* out = m->RowData(0);
      for (int i = 0; i < n && !texts.IsDone(); ++i, texts.Next()) {
        out[i] = ReadDouble(texts.Current());
      }
      matrix = std::move(m);
    } else if (row == Row::kInt32) {
      auto m = std::make_unique<IntMatrix>(1, n);
      int* out = m->RowData(0);
      for (int i = 0; i < n && !texts.IsDone(); ++i, texts.Next()) {
        out[i] = ReadInt(texts.Current());
      }
      matrix = std::move(m);
    } else {
      auto m = std::make_unique<ComplexMatrix>(1, n);
      Complex* out = m->RowData(0);
      for (int i = 0; i < n && !texts.IsDone(); ++i, texts.Next()) {
        ComplexState element;  // (0, 0) until it reads the text
        element.setCurrentValue(LastIToJ(texts.Current()).c_str());
        out[i] = element;
      }
      matrix = std::move(m);
    }
  }

  // From here the kernel owns the matrix.
  PortValue& value = port.ValueAt(0);
  value.WriteMessage(*matrix.release());
  m_results->Next();
  return *this;
}

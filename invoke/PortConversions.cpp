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
#include "ksinst/detail/array_row.h"
#include "ksinst/detail/native_kind.h"
#include "ksinst/detail/text_reading.h"

using Row = ksinst::detail::ArrayRow;
using ksinst::detail::ArrayRowOf;
using ksinst::detail::ContainsWord;
using ksinst::detail::IsOfNativeLibrary;
using ksinst::detail::kWrongNativeType;
using ksinst::detail::LastIToJ;
using ksinst::detail::NativeTypeOf;
using ksinst::detail::ReadDouble;
using ksinst::detail::ReadInt;

namespace {

const char kUnknownType[] = "CM Error: Unknown type of Argument";

// Hands element i of row 0 to the argument, for i below numCols(). A matrix
// without rows has no row 0 and hands nothing.
template <class MatrixT, class Put>
void handRow(const MatrixT& matrix, Put put) {
  if (matrix.numRows() < 1) return;
  const auto* row = matrix.RowData(0);
  for (int i = 0; i < matrix.numCols(); ++i) put(row[i]);
}

// Passes the port's value to a scalar argument as the argument's type name
// says; false, with the argument untouched, when the name holds no known type
// word. The port value's own kind is not examined: As* converts whatever it
// holds.
bool passScalar(PortHole& port, const std::string& type, ArgResultInterface& argument) {
  if (ContainsWord(type, "Double")) {
    argument.SetValue(port.ValueAt(0).AsDouble());
  } else if (ContainsWord(type, "Int32")) {
    argument.SetValue(port.ValueAt(0).AsInt());
  } else if (ContainsWord(type, "Complex")) {
    const Complex value = port.ValueAt(0).AsComplex();
    argument.SetValue(value.real(), value.imag());
  } else {
    return false;
  }
  return true;
}

}  // namespace

KsMethodInterface& KsMethodInterface::operator<<(PortHole& port) {
  checkInput();
  ArgResultInterface* argument = currentArgument();
  const std::string type = argument->TypeName();

  if (!argument->IsArray()) {
    if (!passScalar(port, type, *argument)) fail(kUnknownType);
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
  const bool native = IsOfNativeLibrary(*argument);  // asked once, used by complex matrices only
  if (floats != nullptr) {
    handRow(*floats, [argument](double v) { argument->SetValue(v); });
  } else if (ints != nullptr) {
    handRow(*ints, [argument](int v) { argument->SetValue(v); });
  } else if (native) {
    handRow(*complexes, [argument](const Complex& v) { argument->AddComplex(v.real(), v.imag()); });
  } else {
    handRow(*complexes, [argument](const Complex& v) { argument->SetValue(v.real(), v.imag()); });
  }
  ++m_inputIndex;
  return *this;
}

namespace {

// Stores a scalar result on the port as the result's type name says; false,
// with the port untouched, when the name holds no known type word.
bool putScalar(const ArgResultInterface& result, const std::string& type, PortHole& port) {
  if (ContainsWord(type, "Double")) {
    const double value = ReadDouble(result.ValueText());
    port.ValueAt(0).PutDouble(value);
  } else if (ContainsWord(type, "Int32")) {
    const int value = ReadInt(result.ValueText());
    port.ValueAt(0).PutInt(value);
  } else if (ContainsWord(type, "Complex")) {
    const Complex value(result.RealPart(), result.ImagPart());
    port.ValueAt(0).PutComplex(value);
  } else {
    return false;
  }
  return true;
}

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

// A 1 x n matrix of the row holding the native elements (`empty`: none, all
// zeros). REQUIRES: n >= 0, the range's type that of the row unless empty.
std::unique_ptr<Message> matrixFromNative(Row row, const halvo::NativeRange& range, int n,
                                          bool empty) {
  if (row == Row::kDouble) {
    auto m = std::make_unique<FloatMatrix>(1, n);
    if (!empty) copyNative<double>(range, n, m->RowData(0));
    return m;
  }
  if (row == Row::kInt32) {
    auto m = std::make_unique<IntMatrix>(1, n);
    if (!empty) copyNative<int32_t>(range, n, m->RowData(0));
    return m;
  }
  auto m = std::make_unique<ComplexMatrix>(1, n);
  if (!empty) copyNativeComplex(range, n, m->RowData(0));
  return m;
}

// A 1 x n matrix of MatrixT with one element per text, read by `read`, first
// to last, never past the last column. REQUIRES: n >= 0.
template <class MatrixT, class Read>
std::unique_ptr<Message> matrixOfTexts(const ArrayArgResult& array, int n, Read read) {
  ArrayValueIterator texts(array);
  auto m = std::make_unique<MatrixT>(1, n);
  auto* out = m->RowData(0);
  for (int i = 0; i < n && !texts.IsDone(); ++i, texts.Next()) out[i] = read(texts.Current());
  return m;
}

// A 1 x n matrix of the row read from the element texts. REQUIRES: n >= 0.
std::unique_ptr<Message> matrixFromTexts(Row row, const ArrayArgResult& array, int n) {
  if (row == Row::kDouble) return matrixOfTexts<FloatMatrix>(array, n, ReadDouble);
  if (row == Row::kInt32) return matrixOfTexts<IntMatrix>(array, n, ReadInt);
  return matrixOfTexts<ComplexMatrix>(array, n, [](const std::string& text) {
    ComplexState element;  // (0, 0) until it reads the text
    element.setCurrentValue(LastIToJ(text).c_str());
    return static_cast<Complex>(element);
  });
}

}  // namespace

KsMethodInterface& KsMethodInterface::operator>>(PortHole& port) {
  checkOutput();
  ArgResultInterface* result = currentResult();
  const std::string type = result->TypeName();

  if (!result->IsArray()) {
    if (!putScalar(*result, type, port)) fail(kUnknownType);
    m_results->Next();
    return *this;
  }

  if (!ContainsWord(port.ValueAt(0).DataTypeName(), "MESSAGE")) {
    throw std::string("CM Error: Wrong output type, expecting a matrix type");  // flag untouched
  }
  const auto* array = dynamic_cast<const ArrayArgResult*>(result);
  if (array == nullptr) fail("CM Error: The array result has no element list");
  const int n = result->ElementCount();

  // Matrices come in three kinds: truth values and bytes have none.
  const Row row = ArrayRowOf(type);
  if (row != Row::kDouble && row != Row::kInt32 && row != Row::kComplex) {
    fail("CM Error: Unknown Array type of Argument");
  }
  if (n < 0) fail("CM Error: Negative element count of the array result");

  // The new matrix is ours until the port takes it; it holds zeros, so
  // columns a short source leaves unset read 0.
  std::unique_ptr<Message> matrix;
  if (IsOfNativeLibrary(*result)) {
    const halvo::NativeRange range = array->NativeValues();
    const bool empty = range.type == halvo::NativeType::kNone && n == 0;
    if (!empty && range.type != NativeTypeOf(row)) fail(kWrongNativeType);
    matrix = matrixFromNative(row, range, n, empty);
  } else {
    matrix = matrixFromTexts(row, *array, n);
  }

  // From here the kernel owns the matrix.
  PortValue& value = port.ValueAt(0);
  value.WriteMessage(*matrix.release());
  m_results->Next();
  return *this;
}

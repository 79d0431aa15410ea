// operator<<(Array&) and operator>>(Array&) of KsMethodInterface: a whole
// typed array into one argument, and an array result into a new buffer that
// the Array (and so the caller) owns from then on.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#include "Array.h"
#include "ArrayValueIterator.h"
#include "KsMethodInterface.h"
#include "TextReading.h"

using halvo::NativeRange;
using halvo::NativeType;
using ksinst::detail::ContainsWord;
using ksinst::detail::EqualsIgnoringCase;
using ksinst::detail::ReadDouble;
using ksinst::detail::ReadInt;

namespace {

const char kExpectArray[] = "CM Error: Expect array type of Argument";
const char kUnknownArrayType[] = "CM Error: Unknown array type of Argument";
const char kWrongNativeType[] =
    "CM Error: Native element type of the result does not match its array type";

// The element type an array argument or result takes, from its type name.
enum class Row { kNone, kDouble, kInt32, kComplex, kBool, kByte };

// The first type word found decides, in this order.
Row RowOf(const std::string& typeName) {
  if (ContainsWord(typeName, "Double")) return Row::kDouble;
  if (ContainsWord(typeName, "Int32")) return Row::kInt32;
  if (ContainsWord(typeName, "Complex")) return Row::kComplex;
  if (ContainsWord(typeName, "Bool")) return Row::kBool;
  if (ContainsWord(typeName, "Byte")) return Row::kByte;
  return Row::kNone;
}

// The native element kind a kind-2 result of each row delivers.
NativeType NativeTypeOf(Row row) {
  switch (row) {
    case Row::kDouble:
      return NativeType::kDouble;
    case Row::kInt32:
      return NativeType::kInt32;
    case Row::kComplex:
      return NativeType::kComplex;
    case Row::kBool:
      return NativeType::kText;
    case Row::kByte:
      return NativeType::kByte;
    case Row::kNone:
      break;
  }
  return NativeType::kNone;
}

// Element i of a native range. Copied out, so that a buffer read in place from
// a received frame need not be aligned.
template <class T>
T NativeAt(const NativeRange& range, size_t i) {
  T v;
  std::memcpy(&v, static_cast<const char*>(range.begin) + i * sizeof(T), sizeof(T));
  return v;
}

// Not yet initialised (Complex excepted, whose constructor zeroes): the
// caller zeroes what it does not fill (Zero) before anyone can see it. A
// negative count throws std::bad_array_new_length (a std::bad_alloc); it is
// tested here because a new[] of one-byte elements may not test it itself.
template <class T>
T* NewBuffer(int count) {
  if (count < 0) throw std::bad_array_new_length();
  return new T[static_cast<size_t>(count)];
}

// Zeroes elements [from, count) of the buffer `array` holds for `row`, so
// that no element is ever indeterminate.
void Zero(Array& array, Row row, size_t from, size_t count) {
  if (from >= count) return;
  const size_t n = count - from;
  switch (row) {
    case Row::kDouble:
      std::memset(array.m_doubleArray + from, 0, n * sizeof(double));
      break;
    case Row::kInt32:
      std::memset(array.m_intArray + from, 0, n * sizeof(int));
      break;
    case Row::kBool:
      std::fill_n(array.m_boolArray + from, n, false);
      break;
    case Row::kByte:
      std::memset(array.m_byteArray + from, 0, n);
      break;
    case Row::kComplex:  // zeroed by its constructor
    case Row::kNone:
      break;
  }
}

}  // namespace

KsMethodInterface& KsMethodInterface::operator<<(Array& array) {
  checkInput();
  ArgResultInterface* argument = currentArgument();
  const std::string type = argument->TypeName();

  if (!argument->IsArray()) {
    if (!ContainsWord(type, "Object")) fail(kExpectArray);
    std::cerr << "Found object type" << std::endl;
    // Asked as for array arguments; both columns pass doubles here.
    (void)argument->IsKind(2, 0);
    for (int i = 0; i < array.getSize(); ++i) argument->SetValue(array.getDoubleElement(i));
    ++m_inputIndex;
    return *this;
  }

  argument->Clear();
  const Row row = RowOf(type);
  if (row == Row::kNone) fail(kUnknownArrayType);
  const bool kind2 = argument->IsKind(2, 0);
  // The count is asked afresh after each element; each element is read as it
  // is passed.
  for (int i = 0; i < array.getSize(); ++i) {
    switch (row) {
      case Row::kDouble:
        argument->SetValue(array.getDoubleElement(i));
        break;
      case Row::kInt32:
        argument->SetValue(array.getIntElement(i));
        break;
      case Row::kComplex: {
        const Complex c = array.getComplexElement(i);
        if (kind2) {
          argument->AddComplex(c.real(), c.imag());
        } else {
          argument->SetValue(c.real(), c.imag());
        }
        break;
      }
      case Row::kBool: {
        const bool b = array.getBoolElement(i);
        if (kind2) {
          argument->SetValue(b ? "True" : "False");
        } else {
          argument->SetValue(b);
        }
        break;
      }
      case Row::kByte:
        argument->SetValue(array.getByteElement(i));
        break;
      case Row::kNone:
        break;
    }
  }
  ++m_inputIndex;
  return *this;
}

KsMethodInterface& KsMethodInterface::operator>>(Array& array) {
  checkOutput();
  ArgResultInterface* result = currentResult();
  const std::string type = result->TypeName();
  if (!result->IsArray()) fail(kExpectArray);
  // Array-valued results are ArrayArgResult; anything else is not an array.
  const ArrayArgResult* values = dynamic_cast<const ArrayArgResult*>(result);
  if (values == nullptr) fail(kExpectArray);
  const int n = result->ElementCount();
  const Row row = RowOf(type);
  if (row == Row::kNone) fail(kUnknownArrayType);

  // From setArray on the buffer is the caller's, also when the fill fails.
  switch (row) {
    case Row::kDouble:
      array.setArray(NewBuffer<double>(n), n);
      break;
    case Row::kInt32:
      array.setArray(NewBuffer<int>(n), n);
      break;
    case Row::kComplex:
      array.setArray(NewBuffer<Complex>(n), n);
      break;
    case Row::kBool:
      array.setArray(NewBuffer<bool>(n), n);
      break;
    case Row::kByte:
      array.setArray(NewBuffer<unsigned char>(n), n);
      break;
    case Row::kNone:
      break;
  }
  const size_t count = static_cast<size_t>(n);  // n >= 0: the allocation succeeded

  // The buffer is not zeroed yet: until the copy below has filled it, any
  // way out zeroes it first.
  bool kind2 = false;
  bool copied = false;
  NativeRange range;
  size_t fill = 0;
  try {
    kind2 = result->IsKind(2, 0);
    if (kind2) {
      range = values->NativeValues();
      const size_t delivered = range.size();
      // An empty range has nothing to convert, whatever its type.
      if (delivered != 0 && range.type != NativeTypeOf(row)) fail(kWrongNativeType);
      // Values beyond the element count are dropped: the buffer holds n.
      fill = delivered < count ? delivered : count;
      // Same element layout on both sides: storing element by element would
      // store each value unchanged, so copy the run at once and zero only
      // what it does not reach.
      void* same_layout = nullptr;
      switch (row) {
        case Row::kDouble:
          same_layout = array.m_doubleArray;
          break;
        case Row::kInt32:
          same_layout = array.m_intArray;
          break;
        case Row::kComplex:
          same_layout = array.m_complexArray;
          break;
        case Row::kByte:
          same_layout = array.m_byteArray;
          break;
        case Row::kBool:
        case Row::kNone:
          break;
      }
      if (same_layout != nullptr && fill != 0) {
        std::memcpy(same_layout, range.begin, fill * range.ElementSize());
        Zero(array, row, fill, count);
        copied = true;
      }
    }
  } catch (...) {
    Zero(array, row, 0, count);
    throw;
  }
  if (copied) {
    m_results->Next();
    return *this;
  }
  Zero(array, row, 0, count);

  if (kind2) {
    for (size_t k = 0; k < fill; ++k) {
      const int i = static_cast<int>(k);
      switch (row) {
        case Row::kDouble:
          array.setValue(NativeAt<double>(range, k), i);
          break;
        case Row::kInt32:
          array.setValue(static_cast<int>(NativeAt<int32_t>(range, k)), i);
          break;
        case Row::kComplex: {
          const double re = NativeAt<double>(range, 2 * k);
          const double im = NativeAt<double>(range, 2 * k + 1);
          array.setValue(Complex(re, im), i);
          break;
        }
        case Row::kBool: {
          const std::string& text = static_cast<const std::string*>(range.begin)[k];
          array.setValue(EqualsIgnoringCase(text, "true") ? 1 : 0, i);
          break;
        }
        case Row::kByte:
          array.setValue(NativeAt<unsigned char>(range, k), i);
          break;
        case Row::kNone:
          break;
      }
    }
  } else {
    // The two part texts are made once and serve every element in turn.
    std::string realText;
    std::string imagText;
    ArrayValueIterator texts(*values);
    size_t k = 0;
    for (texts.First(); k < count && !texts.IsDone(); texts.Next(), ++k) {
      const std::string& text = texts.Current();
      const int i = static_cast<int>(k);
      switch (row) {
        case Row::kDouble:
          array.setValue(ReadDouble(text), i);
          break;
        case Row::kInt32:
          array.setValue(ReadInt(text), i);
          break;
        case Row::kComplex: {
          // The imaginary text keeps its unit letter: cut at the last "i".
          if (ComplexArgResult::ParseVal(text, realText, imagText)) {
            const size_t unit = imagText.rfind('i');
            if (unit != std::string::npos) imagText.erase(unit);
          }
          array.setValue(Complex(ReadDouble(realText), ReadDouble(imagText)), i);
          break;
        }
        case Row::kBool:
          array.setValue(EqualsIgnoringCase(text, "true") ? 1 : 0, i);
          break;
        case Row::kByte:
          array.setValue(static_cast<unsigned char>(static_cast<uint32_t>(ReadInt(text)) & 0xFFu),
                         i);
          break;
        case Row::kNone:
          break;
      }
    }
  }
  m_results->Next();
  return *this;
}

// operator<<(Array&) and operator>>(Array&) of KsMethodInterface: a whole
// typed array into one argument, and an array result into a new buffer that
// the Array (and so the caller) owns from then on.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "Array.h"
#include "ArrayValueIterator.h"
#include "KsMethodInterface.h"
#include "ksinst/detail/array_row.h"
#include "ksinst/detail/native_kind.h"
#include "ksinst/detail/text_reading.h"

using halvo::NativeRange;
using Row = ksinst::detail::ArrayRow;
using ksinst::detail::ArrayRowOf;
using ksinst::detail::ContainsWord;
using ksinst::detail::EqualsIgnoringCase;
using ksinst::detail::IsOfNativeLibrary;
using ksinst::detail::kWrongNativeType;
using ksinst::detail::NativeTypeOf;
using ksinst::detail::ReadDouble;
using ksinst::detail::ReadInt;

namespace {

const char kExpectArray[] = "CM Error: Expect array type of Argument";
const char kUnknownArrayType[] = "CM Error: Unknown array type of Argument";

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
// A large new buffer is first touched by the fill that follows; asked for in
// 2 MiB pages (where the system gives them on request), that costs one page
// fault per 2 MiB instead of one per 4 KiB, which at tens of megabytes is
// most of the time a delivery takes. Only a hint: nothing changes if refused.
void AdviseLargePages(void* buffer, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  if (bytes < 4 * kLargePage) return;
  const uintptr_t at = reinterpret_cast<uintptr_t>(buffer);
  const uintptr_t begin = (at + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (at + bytes) & ~(kLargePage - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)buffer;
  (void)bytes;
#endif
}

template <class T>
T* NewBuffer(int count) {
  if (count < 0) throw std::bad_array_new_length();
  T* buffer = new T[static_cast<size_t>(count)];
  AdviseLargePages(buffer, static_cast<size_t>(count) * sizeof(T));
  return buffer;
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

// --- input ------------------------------------------------------------------

// Element i of `array` into `argument` as the row says. Native libraries take
// complex elements by AddComplex and truth values as "True"/"False".
void PassElement(ArgResultInterface& argument, Array& array, Row row, bool native, int i) {
  switch (row) {
    case Row::kDouble:
      argument.SetValue(array.getDoubleElement(i));
      break;
    case Row::kInt32:
      argument.SetValue(array.getIntElement(i));
      break;
    case Row::kComplex: {
      const Complex c = array.getComplexElement(i);
      if (native) {
        argument.AddComplex(c.real(), c.imag());
      } else {
        argument.SetValue(c.real(), c.imag());
      }
      break;
    }
    case Row::kBool: {
      const bool b = array.getBoolElement(i);
      if (native) {
        argument.SetValue(b ? "True" : "False");
      } else {
        argument.SetValue(b);
      }
      break;
    }
    case Row::kByte:
      argument.SetValue(array.getByteElement(i));
      break;
    case Row::kNone:
      break;
  }
}

// Hands the whole buffer to an array argument when the row reads the
// buffer's elements unchanged (doubles as Double, ints as Int32, complex as
// Complex, bytes as Byte). False, with nothing passed, otherwise.
bool PassAtOnce(ArgResultInterface& argument, Array& array, Row row) {
  auto* values = dynamic_cast<ArrayArgResult*>(&argument);
  const int n = array.getSize();
  if (values == nullptr || n <= 0) return false;
  NativeRange range;
  const void* begin = nullptr;
  if (row == Row::kDouble && array.m_elementType == Array::kDouble) {
    range.type = halvo::NativeType::kDouble;
    begin = array.m_doubleArray;
  } else if (row == Row::kInt32 && array.m_elementType == Array::kInt) {
    range.type = halvo::NativeType::kInt32;
    begin = array.m_intArray;
  } else if (row == Row::kComplex && array.m_elementType == Array::kComplex) {
    range.type = halvo::NativeType::kComplex;
    begin = array.m_complexArray;
  } else if (row == Row::kByte && array.m_elementType == Array::kByte) {
    range.type = halvo::NativeType::kByte;
    begin = array.m_byteArray;
  }
  if (begin == nullptr) return false;
  range.begin = begin;
  range.end = static_cast<const char*>(begin) + static_cast<size_t>(n) * range.ElementSize();
  values->SetNativeValues(range);
  return true;
}

// --- output -----------------------------------------------------------------

// Gives `array` a new buffer of n elements for `row`, not yet zeroed, and
// answers n. REQUIRES: row != kNone.
size_t Allocate(Array& array, Row row, int n) {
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
  return static_cast<size_t>(n);  // n >= 0: the allocation succeeded
}

// The delivered elements that fit: values beyond the element count are
// dropped, the buffer holds `count`.
size_t FillCount(const NativeRange& range, size_t count) { return std::min(range.size(), count); }

// Copies the native run at once when both sides share the element layout
// (storing element by element would store each value unchanged) and zeroes
// what it does not reach. False, with nothing written, when the layouts differ
// or there is nothing to copy.
bool CopySameLayout(Array& array, Row row, const NativeRange& range, size_t count) {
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
  const size_t fill = FillCount(range, count);
  if (same_layout == nullptr || fill == 0) return false;
  std::memcpy(same_layout, range.begin, fill * range.ElementSize());
  Zero(array, row, fill, count);
  return true;
}

// Stores the native elements one by one. REQUIRES: the buffer zeroed, the
// range's type that of the row (or the range empty).
void FillFromNative(Array& array, Row row, const NativeRange& range, size_t count) {
  const size_t fill = FillCount(range, count);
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
}

// Reads element texts into the buffer, first to last, never past `count`.
// REQUIRES: the buffer zeroed.
void FillFromTexts(Array& array, Row row, const ArrayArgResult& values, size_t count) {
  // The two part texts are made once and serve every element in turn.
  std::string realText;
  std::string imagText;
  ArrayValueIterator texts(values);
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
      case Row::kComplex:
        // The imaginary text keeps its unit letter: cut at the last "i".
        if (ComplexArgResult::ParseVal(text, realText, imagText)) {
          const size_t unit = imagText.rfind('i');
          if (unit != std::string::npos) imagText.erase(unit);
        }
        array.setValue(Complex(ReadDouble(realText), ReadDouble(imagText)), i);
        break;
      case Row::kBool:
        array.setValue(EqualsIgnoringCase(text, "true") ? 1 : 0, i);
        break;
      case Row::kByte:
        array.setValue(static_cast<unsigned char>(static_cast<uint32_t>(ReadInt(text)) & 0xFFu), i);
        break;
      case Row::kNone:
        break;
    }
  }
}

// Fills the new buffer: from `native` (a native library's result, of the
// row's type or empty) when given, else from the element texts of `values`.
// Whatever is not filled reads zero.
void Fill(Array& array, Row row, const NativeRange* native, const ArrayArgResult& values,
          size_t count) {
  if (native != nullptr && CopySameLayout(array, row, *native, count)) return;
  Zero(array, row, 0, count);
  if (native != nullptr) {
    FillFromNative(array, row, *native, count);
  } else {
    FillFromTexts(array, row, values, count);
  }
}

// Hands a native library's delivered buffer of the row's own element type
// (doubles as Double, ints as Int32, bytes as Byte) over to `array`, as if
// allocated and filled here: the same elements, count and type, owned by the
// caller from then on. False, with nothing changed, when the result holds no
// such buffer (the elements are then copied).
bool TakeDelivered(Array& array, Row row, ArrayArgResult& values, int n) {
  halvo::NativeType type;
  switch (row) {
    case Row::kDouble:
      type = halvo::NativeType::kDouble;
      break;
    case Row::kInt32:
      type = halvo::NativeType::kInt32;
      break;
    case Row::kByte:
      type = halvo::NativeType::kByte;
      break;
    default:
      return false;
  }
  void* buffer = nullptr;
  size_t count = 0;
  if (n <= 0 || !values.TakeNativeBuffer(type, &buffer, &count)) return false;
  // The count is the one ElementCount() answered; anything else would be a
  // broken client library, and a buffer taken must still be freed.
  if (count != static_cast<size_t>(n)) {
    switch (row) {
      case Row::kDouble:
        delete[] static_cast<double*>(buffer);
        break;
      case Row::kInt32:
        delete[] static_cast<int*>(buffer);
        break;
      default:
        delete[] static_cast<unsigned char*>(buffer);
        break;
    }
    return false;
  }
  switch (row) {
    case Row::kDouble:
      array.setArray(static_cast<double*>(buffer), n);
      break;
    case Row::kInt32:
      array.setArray(static_cast<int*>(buffer), n);
      break;
    default:
      array.setArray(static_cast<unsigned char*>(buffer), n);
      break;
  }
  return true;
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
    (void)IsOfNativeLibrary(*argument);
    for (int i = 0; i < array.getSize(); ++i) argument->SetValue(array.getDoubleElement(i));
    ++m_inputIndex;
    return *this;
  }

  argument->Clear();
  const Row row = ArrayRowOf(type);
  if (row == Row::kNone) fail(kUnknownArrayType);
  const bool native = IsOfNativeLibrary(*argument);
  // A native library's array of the buffer's own element type goes over at
  // once: the elements it would pass one by one, unchanged.
  if (native && PassAtOnce(*argument, array, row)) {
    ++m_inputIndex;
    return *this;
  }
  // The count is asked afresh after each element; each element is read as it
  // is passed.
  for (int i = 0; i < array.getSize(); ++i) PassElement(*argument, array, row, native, i);
  ++m_inputIndex;
  return *this;
}

KsMethodInterface& KsMethodInterface::operator>>(Array& array) {
  checkOutput();
  ArgResultInterface* result = currentResult();
  const std::string type = result->TypeName();
  if (!result->IsArray()) fail(kExpectArray);
  // Array-valued results are ArrayArgResult; anything else is not an array.
  ArrayArgResult* values = dynamic_cast<ArrayArgResult*>(result);
  if (values == nullptr) fail(kExpectArray);
  const int n = result->ElementCount();
  const Row row = ArrayRowOf(type);
  if (row == Row::kNone) fail(kUnknownArrayType);

  // A buffer the client received the elements into becomes the caller's
  // as it is: the copy below would give the same buffer's contents.
  if (TakeDelivered(array, row, *values, n)) {
    m_results->Next();
    return *this;
  }

  // From here on the buffer is the caller's, also when the fill fails. It is
  // not zeroed yet: until a copy has filled it, any way out zeroes it first.
  const size_t count = Allocate(array, row, n);
  bool native = false;
  NativeRange range;
  try {
    native = IsOfNativeLibrary(*result);
    if (native) {
      range = values->NativeValues();
      // An empty range has nothing to convert, whatever its type.
      if (range.size() != 0 && range.type != NativeTypeOf(row)) fail(kWrongNativeType);
    }
  } catch (...) {
    Zero(array, row, 0, count);
    throw;
  }
  Fill(array, row, native ? &range : nullptr, *values, count);
  m_results->Next();
  return *this;
}

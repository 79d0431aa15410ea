/*
 * Gives typed access to a caller's buffer of int, double, Complex, bool or byte elements,
 * converting between the element type and the type asked for. setArray records the type, the
 * pointer and the count, and every read or write then switches on that type to pick the one
 * pointer that is valid. The buffer is used in place, not copied, so writes show in the caller's
 * memory. The caller must keep each index within 0..m_size-1.
 */
#include "Array.h"

#include <cstdint>

#include "ksinst/detail/numeric_cast.h"

using ksinst::detail::LowByteOf;
using ksinst::detail::TruncToInt;

namespace {

// The fixed answers of an array whose elements a read cannot convert (byte
// arrays for every read but the byte one, and arrays of no type).
constexpr int kNoInt = -1;
// Serves as both parts of the answer when a Complex is asked for.
constexpr double kNoDouble = -1.0;
constexpr unsigned char kNoByte = 255;

// Conversion to unsigned wraps modulo 2^32, so negative numbers have a defined low byte too: -1
// gives 255, and 300 gives 44.
inline unsigned char LowByteOfInt(int v) {
  return static_cast<unsigned char>(static_cast<uint32_t>(v) & 0xFFu);
}

}  // namespace

// The constructors clear every pointer, so that copying a fresh Array never
// copies an indeterminate pointer; setArray() touches only the one it sets.
Array::Array()
    : m_elementType(kNone),
      m_size(0),
      m_intArray(nullptr),
      m_doubleArray(nullptr),
      m_complexArray(nullptr),
      m_boolArray(nullptr),
      m_byteArray(nullptr) {}

// Delegating to the default constructor first sets all five pointers to null; setArray then fills
// in the matching one.
Array::Array(int* buffer, int count) : Array() { setArray(buffer, count); }
Array::Array(double* buffer, int count) : Array() { setArray(buffer, count); }
Array::Array(Complex* buffer, int count) : Array() { setArray(buffer, count); }
Array::Array(bool* buffer, int count) : Array() { setArray(buffer, count); }
Array::Array(unsigned char* buffer, int count) : Array() { setArray(buffer, count); }

// The type, the pointer and the count must change together, since every access trusts
// m_elementType to say which pointer to follow. All the setArray overloads keep to this.
void Array::setArray(int* buffer, int count) {
  m_elementType = kInt;
  m_intArray = buffer;
  m_size = count;
}

void Array::setArray(double* buffer, int count) {
  m_elementType = kDouble;
  m_doubleArray = buffer;
  m_size = count;
}

void Array::setArray(Complex* buffer, int count) {
  m_elementType = kComplex;
  m_complexArray = buffer;
  m_size = count;
}

void Array::setArray(bool* buffer, int count) {
  m_elementType = kBool;
  m_boolArray = buffer;
  m_size = count;
}

void Array::setArray(unsigned char* buffer, int count) {
  m_elementType = kByte;
  m_byteArray = buffer;
  m_size = count;
}

// A complex element is reduced to one number by abs() before TruncToInt, so its two parts cannot
// be told from the result.
int Array::getIntElement(int index) {
  switch (m_elementType) {
    case kInt:
      return m_intArray[index];
    case kDouble:
      return TruncToInt(m_doubleArray[index]);
    case kComplex:
      return TruncToInt(abs(m_complexArray[index]));
    case kBool:
      return m_boolArray[index] ? 1 : 0;
    // Byte arrays land here along with arrays of no type. The answer -1 is also a possible element
    // of an int array, so it does not prove that a read was not converted.
    default:
      return kNoInt;
  }
}

double Array::getDoubleElement(int index) {
  switch (m_elementType) {
    case kInt:
      return static_cast<double>(m_intArray[index]);
    case kDouble:
      return m_doubleArray[index];
    case kComplex:
      return abs(m_complexArray[index]);
    case kBool:
      return m_boolArray[index] ? 1.0 : 0.0;
    default:
      return kNoDouble;
  }
}

// Real elements become the real part with an imaginary part of 0: the int 7 reads as (7, 0).
Complex Array::getComplexElement(int index) {
  switch (m_elementType) {
    case kInt:
      return Complex(static_cast<double>(m_intArray[index]), 0.0);
    case kDouble:
      return Complex(m_doubleArray[index], 0.0);
    case kComplex:
      return m_complexArray[index];
    case kBool:
      return Complex(m_boolArray[index] ? 1.0 : 0.0, 0.0);
    default:
      return Complex(kNoDouble, kNoDouble);
  }
}

bool Array::getBoolElement(int index) {
  switch (m_elementType) {
    case kInt:
      return m_intArray[index] != 0;
    case kDouble:
      return m_doubleArray[index] != 0.0;  // NaN counts as true
    case kComplex:
      return abs(m_complexArray[index]) != 0.0;
    case kBool:
      return m_boolArray[index];
    // false is what a byte array answers here, even for an element that is not 0.
    default:
      return false;
  }
}

// The only read that reaches m_byteArray; the numeric types give their low byte, so an int element
// of 300 reads as 44.
unsigned char Array::getByteElement(int index) {
  switch (m_elementType) {
    case kInt:
      return LowByteOfInt(m_intArray[index]);
    case kDouble:
      return LowByteOf(m_doubleArray[index]);
    case kComplex:
      return LowByteOf(abs(m_complexArray[index]));
    case kBool:
      return m_boolArray[index] ? 1 : 0;
    case kByte:
      return m_byteArray[index];
    default:
      return kNoByte;
  }
}

// The value's type selects the overload, and the array's type the conversion. On a byte array
// setValue(5, 0) comes here and changes nothing, while an unsigned char 5 is stored by the last
// overload.
void Array::setValue(int value, int index) {
  switch (m_elementType) {
    case kInt:
      m_intArray[index] = value;
      break;
    case kDouble:
      m_doubleArray[index] = static_cast<double>(value);
      break;
    case kComplex:
      m_complexArray[index] = Complex(static_cast<double>(value), 0.0);
      break;
    case kBool:
      m_boolArray[index] = value != 0;
      break;
    default:
      break;  // byte arrays and arrays of no type store nothing
  }
}

void Array::setValue(double value, int index) {
  switch (m_elementType) {
    case kInt:
      m_intArray[index] = TruncToInt(value);
      break;
    case kDouble:
      m_doubleArray[index] = value;
      break;
    case kComplex:
      m_complexArray[index] = Complex(value, 0.0);
      break;
    case kBool:
      // Compared with 0.0 directly, without truncation: 0.4 is stored as true, and so is NaN.
      m_boolArray[index] = value != 0.0;
      break;
    default:
      break;
  }
}

// Only a complex array keeps both parts; the others receive abs(value), or whether it differs from
// 0.
void Array::setValue(Complex value, int index) {
  switch (m_elementType) {
    case kInt:
      m_intArray[index] = TruncToInt(abs(value));
      break;
    case kDouble:
      m_doubleArray[index] = abs(value);
      break;
    case kComplex:
      m_complexArray[index] = value;
      break;
    case kBool:
      m_boolArray[index] = abs(value) != 0.0;
      break;
    default:
      break;
  }
}

void Array::setValue(bool value, int index) {
  switch (m_elementType) {
    case kInt:
      m_intArray[index] = value ? 1 : 0;
      break;
    case kDouble:
      m_doubleArray[index] = value ? 1.0 : 0.0;
      break;
    case kComplex:
      m_complexArray[index] = Complex(value ? 1.0 : 0.0, 0.0);
      break;
    case kBool:
      m_boolArray[index] = value;
      break;
    default:
      break;
  }
}

// The one setValue that writes byte arrays. The other element types take the byte as 0..255, so it
// never turns negative in an int array.
void Array::setValue(unsigned char value, int index) {
  switch (m_elementType) {
    case kInt:
      m_intArray[index] = value;
      break;
    case kDouble:
      m_doubleArray[index] = static_cast<double>(value);
      break;
    case kComplex:
      m_complexArray[index] = Complex(static_cast<double>(value), 0.0);
      break;
    case kBool:
      m_boolArray[index] = value != 0;
      break;
    case kByte:
      m_byteArray[index] = value;
      break;
    default:
      break;
  }
}

// Each buffer is deleted through its own typed pointer, as delete[] requires, so it must have come
// from new[] of that same type. The object holds the pointer as before, so neither the elements
// nor free() may be used again until setArray supplies another buffer.
void Array::free() {
  switch (m_elementType) {
    case kInt:
      delete[] m_intArray;
      break;
    case kDouble:
      delete[] m_doubleArray;
      break;
    case kComplex:
      delete[] m_complexArray;
      break;
    case kBool:
      delete[] m_boolArray;
      break;
    case kByte:
      delete[] m_byteArray;
      break;
    // An array of no type has no buffer to release.
    default:
      break;
  }
}

int Array::getSize() const { return m_size; }

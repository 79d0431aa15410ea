// Array: a typed view over one contiguous buffer of int, double, Complex,
// bool or byte elements, with fixed conversions between element types. It
// never allocates and never frees by itself: the buffer belongs to the
// caller, who releases it with free() (array deletion, so it must come from
// new[] of its element type). Copies share the buffer. No index is checked.
// Doubles and magnitudes become ints truncated toward zero, saturated at the
// int range's ends (NaN as 0); bytes take the low 8 bits of the value
// truncated to a 64-bit integer, saturated the same way.
// Thread-compatible: no shared state; the caller guards a shared buffer.
#pragma once

#include "Complex.h"
#include "ksinst_export.h"

class KSINST_EXPORT Array {
 public:
  // Element type codes.
  enum { kNone = -1, kInt = 0, kDouble = 1, kComplex = 2, kBool = 3, kByte = 4 };

  Array();
  Array(int* buffer, int count);
  Array(double* buffer, int count);
  Array(Complex* buffer, int count);
  Array(bool* buffer, int count);
  Array(unsigned char* buffer, int count);

  // Re-point at another buffer; the previous one stays the caller's.
  void setArray(int* buffer, int count);
  void setArray(double* buffer, int count);
  void setArray(Complex* buffer, int count);
  void setArray(bool* buffer, int count);
  void setArray(unsigned char* buffer, int count);

  // Reads, converted to the requested type (REQUIRES: 0 <= index < count).
  int getIntElement(int index);
  double getDoubleElement(int index);
  Complex getComplexElement(int index);
  bool getBoolElement(int index);
  unsigned char getByteElement(int index);

  // Writes, converted to the buffer's type; value first, index second.
  void setValue(int value, int index);
  void setValue(double value, int index);
  void setValue(Complex value, int index);
  void setValue(bool value, int index);
  void setValue(unsigned char value, int index);

  // Releases the buffer (delete[]); changes no field.
  void free();
  int getSize() const;

  int m_elementType;
  int m_size;
  int* m_intArray;
  double* m_doubleArray;
  Complex* m_complexArray;
  bool* m_boolArray;
  unsigned char* m_byteArray;
};

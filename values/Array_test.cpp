/*
 * Checks the conversions Array makes between its element types, and that it touches only the
 * buffer its type code selects. Table rows describe one element as a Cell; View aims an Array at
 * it, a lambda runs one read or write at index 0, and the result is compared with the row. Reads
 * must leave the cell as it was, while writes must produce the expected cell in every member. The
 * later tests use real buffers instead, for the constructors, re-pointing, shared copies, free()
 * and indexes above 0.
 */
#include "Array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <vector>

namespace {

// NaN is unequal to itself, so rows that expect it only work through SameDouble; a plain EXPECT_EQ
// would fail on a right answer.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kIntMax = std::numeric_limits<int>::max();
constexpr int kIntMin = std::numeric_limits<int>::min();

// One element of every kind. An Array under test points every one of its
// pointers at the matching member, so a read or write through the wrong
// pointer shows as a changed member or a wrong answer.
struct Cell {
  // The defaults are part of the expectations: a builder fills in one member, and the rest must
  // still hold these values after a write.
  int code = Array::kNone;
  int i = 0;
  double d = 0.0;
  Complex c;
  bool b = false;
  unsigned char u = 0;
};

// Sets the code together with the one member that code selects. Keep the two in step in each
// builder, because View chooses the buffer from the code alone.
Cell IntCell(int v) {
  Cell x;
  x.code = Array::kInt;
  x.i = v;
  return x;
}
Cell DoubleCell(double v) {
  Cell x;
  x.code = Array::kDouble;
  x.d = v;
  return x;
}
Cell ComplexCell(double re, double im) {
  Cell x;
  x.code = Array::kComplex;
  x.c = Complex(re, im);
  return x;
}
Cell BoolCell(bool v) {
  Cell x;
  x.code = Array::kBool;
  x.b = v;
  return x;
}
Cell ByteCell(unsigned char v) {
  Cell x;
  x.code = Array::kByte;
  x.u = v;
  return x;
}
// Codes without elements: -1 and anything outside 0..4. The other members
// hold recognisable values that must survive every write.
Cell UntypedCell(int code) {
  Cell x;
  x.code = code;
  x.i = 11;
  x.d = 11.0;
  x.c = Complex(11.0, 11.0);
  x.b = true;
  x.u = 11;
  return x;
}

// Compares bit patterns, except that two NaNs match whatever their payload. Unlike ==, memcmp
// tells 0.0 from -0.0, so a row that expects an imaginary part of 0.0 rejects -0.0.
bool SameDouble(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Goes member by member rather than over the whole struct with memcmp, since padding bytes are
// indeterminate and NaNs with different bits must match. A member added to Cell has to be added
// here too, or stray writes to it go unnoticed.
bool SameCell(const Cell& a, const Cell& b) {
  return a.code == b.code && a.i == b.i && SameDouble(a.d, b.d) &&
         SameDouble(a.c.real(), b.c.real()) && SameDouble(a.c.imag(), b.c.imag()) && a.b == b.b &&
         a.u == b.u;
}

// Lets the failure messages stream a Cell. The byte is cast to int so that 7 prints as a number
// and not as a control character.
std::ostream& operator<<(std::ostream& os, const Cell& x) {
  return os << "{code " << x.code << ", int " << x.i << ", double " << x.d << ", complex ("
            << x.c.real() << ", " << x.c.imag() << "), bool " << x.b << ", byte "
            << static_cast<int>(x.u) << "}";
}

// An Array of one element viewing `cell`, typed by cell.code.
Array View(Cell& cell) {
  // The Array holds pointers into the caller's cell, so the cell must outlive it and must not be a
  // temporary. Going through setArray first means the type code and the count come from the class
  // itself, not from the test.
  Array a;
  switch (cell.code) {
    case Array::kInt:
      a.setArray(&cell.i, 1);
      break;
    case Array::kDouble:
      a.setArray(&cell.d, 1);
      break;
    case Array::kComplex:
      a.setArray(&cell.c, 1);
      break;
    case Array::kBool:
      a.setArray(&cell.b, 1);
      break;
    case Array::kByte:
      a.setArray(&cell.u, 1);
      break;
    default:
      // No setArray overload yields such a code, so the fields are set by hand. The count of 1
      // makes the type code the only reason left for refusing an access.
      a.m_elementType = cell.code;
      a.m_size = 1;
      break;
  }
  // setArray leaves the other pointers alone; aim them at the cell too.
  a.m_intArray = &cell.i;
  // For the type in use this assigns the same address again; for the other types it replaces null,
  // so a wrong choice of pointer shows up as a failed comparison instead of a crash.
  a.m_doubleArray = &cell.d;
  a.m_complexArray = &cell.c;
  a.m_boolArray = &cell.b;
  a.m_byteArray = &cell.u;
  return a;
}

// One row of a read table: the element to view and the answer wanted for it. T is the type the
// getter returns.
template <class T>
struct ReadCase {
  const char* name;
  Cell cell;
  T expected;
};

// Runs each row through View and the getter. T must be named at the call, since it cannot be
// deduced from a braced list of rows. The checks are EXPECT, not ASSERT, so one failing row does
// not hide the next.
template <class T, class Read>
void CheckReads(const std::vector<ReadCase<T>>& cases, Read read) {
  // Takes a copy of the row, because View needs a cell it can write to and the table is const.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    const Cell before = c.cell;
    Array a = View(c.cell);
    const T got = read(a);
    // This must be if constexpr: the branch for Complex calls real() and imag(), which would not
    // compile for int, bool or unsigned char.
    if constexpr (std::is_same_v<T, double>) {
      EXPECT_TRUE(SameDouble(got, c.expected)) << got << " vs " << c.expected;
    } else if constexpr (std::is_same_v<T, Complex>) {
      EXPECT_TRUE(SameDouble(got.real(), c.expected.real()) &&
                  SameDouble(got.imag(), c.expected.imag()))
          << "(" << got.real() << ", " << got.imag() << ")";
    } else {
      // Unary plus promotes bool and unsigned char to int, so a mismatch prints 44 rather than a
      // character.
      EXPECT_EQ(+got, +c.expected);
    }
    // Catches a getter that converts in place, for example one that stores the truncated value
    // back into the buffer.
    EXPECT_TRUE(SameCell(c.cell, before)) << "a read changed " << c.cell;
  }
}

// A complex element is read as its magnitude: (3, 4) gives sqrt(9 + 16) = 5, and (1.5, 2) gives
// 2.5, truncated to 2. A byte buffer is not converted: the element 7 still answers -1, the same as
// a code without elements. That -1 cannot be told from a stored -1, so callers have to look at the
// type code.
TEST(ArrayReadTest, GetIntElement) {
  CheckReads<int>(
      {
          {"int", IntCell(-7), -7},
          {"double truncated", DoubleCell(2.9), 2},
          {"negative double toward zero", DoubleCell(-2.9), -2},
          {"double above int range saturates", DoubleCell(1e10), kIntMax},
          {"double below int range saturates", DoubleCell(-1e10), kIntMin},
          {"infinity saturates", DoubleCell(kInf), kIntMax},
          {"NaN", DoubleCell(kNaN), 0},
          {"complex magnitude", ComplexCell(3, 4), 5},
          {"complex magnitude of negative parts", ComplexCell(-3, -4), 5},
          {"complex magnitude truncated", ComplexCell(1.5, 2), 2},
          {"complex magnitude saturates", ComplexCell(3e9, 0), kIntMax},
          {"complex NaN part", ComplexCell(kNaN, 0), 0},
          {"bool true", BoolCell(true), 1},
          {"bool false", BoolCell(false), 0},
          {"byte", ByteCell(7), -1},
          {"no type", UntypedCell(Array::kNone), -1},
          {"code 5", UntypedCell(5), -1},
          {"code -2", UntypedCell(-2), -1},
      },
      [](Array& a) { return a.getIntElement(0); });
}

// Uses the magnitude for complex elements as the int getter does, but without truncation or
// saturation, so NaN comes through as NaN. Byte buffers and codes without elements answer -1.0.
TEST(ArrayReadTest, GetDoubleElement) {
  CheckReads<double>(
      {
          {"int", IntCell(-7), -7.0},
          {"double", DoubleCell(2.9), 2.9},
          {"double NaN", DoubleCell(kNaN), kNaN},
          {"complex magnitude, not real part", ComplexCell(3, 4), 5.0},
          {"complex magnitude of negative parts", ComplexCell(-3, -4), 5.0},
          {"bool true", BoolCell(true), 1.0},
          {"bool false", BoolCell(false), 0.0},
          {"byte", ByteCell(7), -1.0},
          {"no type", UntypedCell(Array::kNone), -1.0},
          {"code 5", UntypedCell(5), -1.0},
      },
      [](Array& a) { return a.getDoubleElement(0); });
}

// The one getter that keeps both parts and their signs: (3, -4) comes back unchanged. Real types
// fill the real part and leave the imaginary part 0.0, and the answer for a byte buffer or no type
// is -1 in both parts.
TEST(ArrayReadTest, GetComplexElement) {
  CheckReads<Complex>(
      {
          {"int", IntCell(-7), Complex(-7.0, 0.0)},
          {"double", DoubleCell(2.5), Complex(2.5, 0.0)},
          {"complex", ComplexCell(3, -4), Complex(3.0, -4.0)},
          {"bool true", BoolCell(true), Complex(1.0, 0.0)},
          {"bool false", BoolCell(false), Complex(0.0, 0.0)},
          {"byte", ByteCell(7), Complex(-1.0, -1.0)},
          {"no type", UntypedCell(Array::kNone), Complex(-1.0, -1.0)},
          {"code 5", UntypedCell(5), Complex(-1.0, -1.0)},
      },
      [](Array& a) { return a.getComplexElement(0); });
}

// True means "not equal to zero", which makes NaN true and -0.0 false, and 0.5 true although it
// would truncate to 0. The byte row holds 7 and still expects false, so false can also mean that
// the type has no bool reading.
TEST(ArrayReadTest, GetBoolElement) {
  CheckReads<bool>(
      {
          {"int nonzero", IntCell(-1), true},
          {"int zero", IntCell(0), false},
          {"double nonzero", DoubleCell(0.5), true},
          {"double zero", DoubleCell(0.0), false},
          {"double minus zero", DoubleCell(-0.0), false},
          {"double NaN", DoubleCell(kNaN), true},
          {"complex nonzero magnitude", ComplexCell(3, 4), true},
          {"complex with only an imaginary part", ComplexCell(0, 2), true},
          {"complex zero", ComplexCell(0, -0.0), false},
          {"bool true", BoolCell(true), true},
          {"bool false", BoolCell(false), false},
          {"byte", ByteCell(7), false},
          {"no type", UntypedCell(Array::kNone), false},
          {"code 5", UntypedCell(5), false},
      },
      [](Array& a) { return a.getBoolElement(0); });
}

// 300 is 256 + 44, so its low 8 bits are 44. 2^32 + 300 also gives 44, because 2^32 is a multiple
// of 256; saturating at the int range first would give 255. 1e30 saturates to 2^63 - 1, whose low
// byte is 255, and -1e30 to -2^63, whose low byte is 0. Here a byte buffer is read properly, and
// the answer without a type is 255, which is -1 as a byte.
TEST(ArrayReadTest, GetByteElement) {
  CheckReads<unsigned char>(
      {
          {"int low 8 bits", IntCell(300), 44},
          {"int -1", IntCell(-1), 255},
          {"int in range", IntCell(7), 7},
          {"double truncated", DoubleCell(255.9), 255},
          {"double 256", DoubleCell(256.0), 0},
          {"negative double", DoubleCell(-1.5), 255},
          {"double above int range is not saturated at int", DoubleCell(4294967296.0 + 300.0), 44},
          {"double above 64-bit range saturates", DoubleCell(1e30), 255},
          {"double below 64-bit range saturates", DoubleCell(-1e30), 0},
          {"double NaN", DoubleCell(kNaN), 0},
          {"complex magnitude", ComplexCell(3, 4), 5},
          {"complex magnitude low 8 bits", ComplexCell(0, -300), 44},
          {"bool true", BoolCell(true), 1},
          {"bool false", BoolCell(false), 0},
          {"byte", ByteCell(7), 7},
          {"no type", UntypedCell(Array::kNone), 255},
          {"code 5", UntypedCell(5), 255},
      },
      [](Array& a) { return a.getByteElement(0); });
}

// One row of a write table: the cell as it stands before the write and as it must stand after it.
struct WriteCase {
  const char* name;
  Cell before;
  Cell after;  // every member compared, so a stray write shows
};

// Applies the same write to each row, so one call covers one value across several buffer types.
// Another value needs another call, which is why the tests below make several.
template <class Write>
void CheckWrites(const std::vector<WriteCase>& cases, Write write) {
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    Array a = View(c.before);
    write(a);
    EXPECT_TRUE(SameCell(c.before, c.after)) << "got " << c.before << "\nwant " << c.after;
  }
}

// A byte array or an array of no type is left exactly as it was.
WriteCase Unchanged(const char* name, Cell cell) { return {name, cell, cell}; }

// The complex row starts at (1, 1) to show that the write also clears the imaginary part instead
// of leaving the old 1 behind.
TEST(ArrayWriteTest, SetInt) {
  CheckWrites(
      {
          {"int", IntCell(0), IntCell(-9)},
          {"double", DoubleCell(0), DoubleCell(-9.0)},
          {"complex", ComplexCell(1, 1), ComplexCell(-9.0, 0.0)},
          {"bool", BoolCell(false), BoolCell(true)},
          Unchanged("byte", ByteCell(7)),
          Unchanged("no type", UntypedCell(Array::kNone)),
          Unchanged("code 5", UntypedCell(5)),
      },
      [](Array& a) { a.setValue(-9, 0); });
  CheckWrites({{"int zero into bool", BoolCell(true), BoolCell(false)}},
              [](Array& a) { a.setValue(0, 0); });
}

// 2.9 is truncated for an int buffer and kept whole for double and complex ones; a bool buffer
// stores whether the value differs from zero.
TEST(ArrayWriteTest, SetDouble) {
  CheckWrites(
      {
          {"int truncated", IntCell(0), IntCell(2)},
          {"double", DoubleCell(0), DoubleCell(2.9)},
          {"complex", ComplexCell(1, 1), ComplexCell(2.9, 0.0)},
          {"bool", BoolCell(false), BoolCell(true)},
          Unchanged("byte", ByteCell(7)),
          Unchanged("no type", UntypedCell(Array::kNone)),
          Unchanged("code 5", UntypedCell(5)),
      },
      [](Array& a) { a.setValue(2.9, 0); });
  CheckWrites({{"negative toward zero", IntCell(0), IntCell(-2)}},
              [](Array& a) { a.setValue(-2.9, 0); });
  // 1e12 lies far beyond the largest int, 2147483647, and an unguarded cast from such a double is
  // undefined behaviour in C++.
  CheckWrites({{"above int range saturates", IntCell(0), IntCell(kIntMax)}},
              [](Array& a) { a.setValue(1e12, 0); });
  CheckWrites({{"below int range saturates", IntCell(0), IntCell(kIntMin)}},
              [](Array& a) { a.setValue(-kInf, 0); });
  // The same NaN becomes 0 in an int buffer but true in a bool buffer, so the bool must come from
  // a comparison with zero and not from the converted int.
  CheckWrites(
      {
          {"NaN into int", IntCell(5), IntCell(0)},
          {"NaN into bool", BoolCell(false), BoolCell(true)},
      },
      [](Array& a) { a.setValue(kNaN, 0); });
  CheckWrites({{"zero into bool", BoolCell(true), BoolCell(false)}},
              [](Array& a) { a.setValue(0.0, 0); });
  CheckWrites({{"minus zero into bool", BoolCell(true), BoolCell(false)}},
              [](Array& a) { a.setValue(-0.0, 0); });
  CheckWrites({{"0.5 into bool", BoolCell(false), BoolCell(true)}},
              [](Array& a) { a.setValue(0.5, 0); });
}

// Real and bool buffers receive the magnitude, so (-3, -4) is stored as 5 and the signs are lost.
// Only a complex buffer keeps both parts.
TEST(ArrayWriteTest, SetComplex) {
  CheckWrites(
      {
          {"int gets the magnitude", IntCell(0), IntCell(5)},
          {"double gets the magnitude", DoubleCell(0), DoubleCell(5.0)},
          {"complex", ComplexCell(1, 1), ComplexCell(-3, -4)},
          {"bool", BoolCell(false), BoolCell(true)},
          Unchanged("byte", ByteCell(7)),
          Unchanged("no type", UntypedCell(Array::kNone)),
          Unchanged("code 5", UntypedCell(5)),
      },
      [](Array& a) { a.setValue(Complex(-3, -4), 0); });
  // The magnitude is 5e9, above the int range even before truncation.
  CheckWrites({{"magnitude saturates", IntCell(0), IntCell(kIntMax)}},
              [](Array& a) { a.setValue(Complex(3e9, 4e9), 0); });
  // With a real part of 0, code that dropped the imaginary part would store 0 or false here; the
  // magnitude is 2.
  CheckWrites(
      {
          {"imaginary only into int", IntCell(0), IntCell(2)},
          {"imaginary only into double", DoubleCell(0), DoubleCell(2.0)},
          {"imaginary only into bool", BoolCell(false), BoolCell(true)},
      },
      [](Array& a) { a.setValue(Complex(0, -2), 0); });
  CheckWrites({{"zero magnitude into bool", BoolCell(true), BoolCell(false)}},
              [](Array& a) { a.setValue(Complex(0, 0), 0); });
}

TEST(ArrayWriteTest, SetBool) {
  CheckWrites(
      {
          {"int", IntCell(0), IntCell(1)},
          {"double", DoubleCell(0), DoubleCell(1.0)},
          {"complex", ComplexCell(5, 5), ComplexCell(1.0, 0.0)},
          {"bool", BoolCell(false), BoolCell(true)},
          Unchanged("byte", ByteCell(7)),
          Unchanged("no type", UntypedCell(Array::kNone)),
          Unchanged("code 5", UntypedCell(5)),
      },
      [](Array& a) { a.setValue(true, 0); });
  // The cells start out nonzero, so a write that never happened cannot pass for a stored false.
  CheckWrites(
      {
          {"int", IntCell(9), IntCell(0)},
          {"double", DoubleCell(9), DoubleCell(0.0)},
          {"complex", ComplexCell(5, 5), ComplexCell(0.0, 0.0)},
          {"bool", BoolCell(true), BoolCell(false)},
      },
      [](Array& a) { a.setValue(false, 0); });
}

TEST(ArrayWriteTest, SetByte) {
  // The variable's type selects the unsigned char overload, where a bare 200 would select int.
  // Being static, it can be used in the lambda without a capture. 200 is above 127, so treating
  // the byte as signed would store -56.
  static constexpr unsigned char v = 200;
  CheckWrites(
      {
          {"int", IntCell(0), IntCell(200)},
          {"double", DoubleCell(0), DoubleCell(200.0)},
          {"complex", ComplexCell(1, 1), ComplexCell(200.0, 0.0)},
          {"bool", BoolCell(false), BoolCell(true)},
          {"byte", ByteCell(7), ByteCell(200)},
          Unchanged("no type", UntypedCell(Array::kNone)),
          Unchanged("code 5", UntypedCell(5)),
      },
      [](Array& a) { a.setValue(v, 0); });
  // Without the cast the literal 0 would call the int overload and leave the byte one untested.
  CheckWrites({{"zero into bool", BoolCell(true), BoolCell(false)}},
              [](Array& a) { a.setValue(static_cast<unsigned char>(0), 0); });
}

TEST(ArrayTest, ConstructorsAndSetArraySetCodePointerAndCount) {
  int ints[2] = {1, 2};
  double doubles[3] = {};
  Complex complexes[1];
  bool bools[4] = {};
  unsigned char bytes[5] = {};

  Array a;
  EXPECT_EQ(a.m_elementType, Array::kNone);
  EXPECT_EQ(a.getSize(), 0);

  // The temporaries view stack arrays, which works only because Array has no release of its own at
  // destruction.
  EXPECT_EQ(Array(ints, 2).m_intArray, ints);
  EXPECT_EQ(Array(doubles, 3).m_doubleArray, doubles);
  EXPECT_EQ(Array(complexes, 1).m_complexArray, complexes);
  EXPECT_EQ(Array(bools, 4).m_boolArray, bools);
  EXPECT_EQ(Array(bytes, 5).m_byteArray, bytes);
  EXPECT_EQ(Array(bytes, 5).m_elementType, Array::kByte);

  // Re-pointing changes type, buffer and count, and only the one pointer.
  Array b(ints, 2);
  b.setArray(doubles, 3);
  EXPECT_EQ(b.m_elementType, Array::kDouble);
  EXPECT_EQ(b.getSize(), 3);
  EXPECT_EQ(b.m_doubleArray, doubles);
  // The old pointer stays in its field after re-pointing, so a non-null pointer says nothing about
  // the current type; only m_elementType does.
  EXPECT_EQ(b.m_intArray, ints);
  b.setArray(bools, 4);
  EXPECT_EQ(b.m_elementType, Array::kBool);
  EXPECT_EQ(b.getSize(), 4);
  EXPECT_EQ(ints[0], 1);  // the old buffer is not touched

  // A copy shares the buffer.
  Array c = Array(ints, 2);
  Array d = c;
  // Value and index are both ints here, so swapping them would compile and write 1 at index 42,
  // outside the buffer.
  d.setValue(42, 1);
  EXPECT_EQ(c.getIntElement(1), 42);
}

TEST(ArrayTest, DefaultConstructedAnswersFixedValuesWithoutTouchingMemory) {
  // Pointers are null: any access to a buffer would crash.
  Array a;
  // Large indexes are harmless only because the type code is tested before any buffer is used;
  // with a real type they would be out of range.
  for (int index : {0, 1, 1 << 20}) {
    EXPECT_EQ(a.getIntElement(index), -1);
    EXPECT_EQ(a.getDoubleElement(index), -1.0);
    EXPECT_EQ(a.getComplexElement(index), Complex(-1.0, -1.0));
    EXPECT_FALSE(a.getBoolElement(index));
    EXPECT_EQ(a.getByteElement(index), 255);
    a.setValue(1, index);
    a.setValue(1.0, index);
    a.setValue(Complex(1, 1), index);
    a.setValue(true, index);
    a.setValue(static_cast<unsigned char>(1), index);
  }
  a.free();
  EXPECT_EQ(a.m_elementType, Array::kNone);
  EXPECT_EQ(a.getSize(), 0);
}

// free() releases with delete[] whatever the type; the leak checker and the
// allocator's new[]/delete[] pairing check catch a wrong or missing release.
TEST(ArrayTest, FreeReleasesTheCurrentBufferAndChangesNoField) {
  // The vector may copy its Arrays as it grows. Copies share the buffer and destroying one
  // releases nothing, so each buffer is still released exactly once, in the loop below.
  std::vector<Array> arrays;
  arrays.emplace_back(new int[3](), 3);
  arrays.emplace_back(new double[4](), 4);
  arrays.emplace_back(new Complex[5], 5);
  arrays.emplace_back(new bool[6](), 6);
  arrays.emplace_back(new unsigned char[7](), 7);
  // new[] of zero elements still returns a non-null pointer that must be released.
  arrays.emplace_back(new int[0], 0);
  for (Array& a : arrays) {
    const Array before = a;
    // The fields keep their values, so the pointer now dangles: another free() on this Array or on
    // a copy would release the buffer twice.
    a.free();
    EXPECT_EQ(a.m_elementType, before.m_elementType);
    EXPECT_EQ(a.getSize(), before.getSize());
    EXPECT_EQ(a.m_intArray, before.m_intArray);
    EXPECT_EQ(a.m_doubleArray, before.m_doubleArray);
    EXPECT_EQ(a.m_complexArray, before.m_complexArray);
    EXPECT_EQ(a.m_boolArray, before.m_boolArray);
    EXPECT_EQ(a.m_byteArray, before.m_byteArray);
  }
}

TEST(ArrayTest, FreeReleasesOnlyThePointerOfTheCurrentCode) {
  int* ints = new int[2]();
  double* doubles = new double[2]();
  Array a(ints, 2);
  a.setArray(doubles, 2);
  a.free();  // releases doubles, not ints
  // Had free() released ints as well, this read would be a use after free and the delete[] below a
  // double release.
  EXPECT_EQ(ints[1], 0);
  delete[] ints;

  int stray = 0;
  Array untyped;
  // Code 9 selects no buffer, so free() must do nothing even though a pointer is set; stray lives
  // on the stack and cannot be deleted.
  untyped.m_elementType = 9;
  untyped.m_intArray = &stray;  // never to be deleted
  untyped.free();
}

// Doubles each element in place through the getter and setter, the one test that walks a whole
// buffer. The element 2.5 becomes 5.0 and then also reads as the int 5.
TEST(ArrayTest, ElementsAtEveryIndexAreReachable) {
  double buffer[3] = {0.5, 1.5, 2.5};
  Array a(buffer, 3);
  for (int i = 0; i < a.getSize(); ++i) a.setValue(a.getDoubleElement(i) * 2, i);
  EXPECT_EQ(buffer[0], 1.0);
  EXPECT_EQ(buffer[1], 3.0);
  EXPECT_EQ(buffer[2], 5.0);
  EXPECT_EQ(a.getIntElement(2), 5);
}

}  // namespace

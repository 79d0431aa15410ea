/*
 * Checks the storage layout, type identity and size limits of the three matrix kinds, and how
 * envelopes share a message. Matrices are seen both directly and through the Message base, where
 * DataTypeId() tells them apart by tag address. The envelope test follows ownership as the holders
 * let go one by one.
 */
#include "Matrix.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MatrixTest, NewMatricesHoldZerosRowAfterRow) {
  FloatMatrix f(2, 3);
  EXPECT_EQ(f.numRows(), 2);
  EXPECT_EQ(f.numCols(), 3);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(f.RowData(1)[c], 0.0);
  f.RowData(1)[0] = 4.5;
  // Row 0 has columns 0 to 2, so index 3 lands on the first element of row 1.
  EXPECT_EQ(f.RowData(0)[3], 4.5) << "rows are contiguous";

  IntMatrix i(1, 2);
  i.RowData(0)[1] = 7;
  EXPECT_EQ(i.RowData(0)[0], 0);
  EXPECT_EQ(i.RowData(0)[1], 7);

  ComplexMatrix c(1, 2);
  c.RowData(0)[1] = Complex(1, 2);
  // Viewed as doubles, each element is a real and imaginary pair, so element 1 occupies positions
  // 2 and 3.
  const double* pairs = reinterpret_cast<const double*>(c.RowData(0));
  EXPECT_EQ(pairs[2], 1.0);
  EXPECT_EQ(pairs[3], 2.0);

  // A zero dimension is accepted; only negative ones are refused.
  FloatMatrix empty(1, 0);
  EXPECT_EQ(empty.numCols(), 0);
}

TEST(MatrixTest, DataTypesAreDistinctIdentities) {
  FloatMatrix f(1, 1);
  IntMatrix i(1, 1);
  ComplexMatrix c(1, 1);
  const Message* messages[] = {&f, &i, &c};
  EXPECT_EQ(messages[0]->DataTypeId(), FLOAT_MATRIX);
  EXPECT_EQ(messages[1]->DataTypeId(), INT_MATRIX);
  EXPECT_EQ(messages[2]->DataTypeId(), COMPLEX_MATRIX);
  EXPECT_NE(FLOAT_MATRIX, INT_MATRIX);
  EXPECT_NE(INT_MATRIX, COMPLEX_MATRIX);
  EXPECT_NE(FLOAT_MATRIX, COMPLEX_MATRIX);
  // A tag with the same name is not the same type: identity, not text.
  static const DataTypeTag lookalike{FLOAT_MATRIX->name};
  EXPECT_NE(&lookalike, FLOAT_MATRIX);
}

TEST(MatrixTest, RefusesNegativeSizes) {
  EXPECT_THROW(FloatMatrix(1, -1), std::string);
  EXPECT_THROW(IntMatrix(-1, 1), std::string);
  EXPECT_THROW(ComplexMatrix(-2, -2), std::string);
}

TEST(EnvelopeTest, CopiesShareTheMessage) {
  Envelope a;
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.myData(), nullptr);
  auto m = std::make_shared<const IntMatrix>(1, 1);
  a.setData(m);
  Envelope b(a);
  EXPECT_EQ(b.myData(), m.get());
  // With m reset and a emptied, b is the last holder, so the message must still be alive through
  // it.
  m.reset();
  a = Envelope();
  ASSERT_NE(b.myData(), nullptr);
  EXPECT_EQ(b.myData()->DataTypeId(), INT_MATRIX);
}

}  // namespace

// One-kind matrices carried as messages. Elements are stored row after row,
// contiguous; RowData(r) points to the numCols() elements of row r. A new
// matrix holds zeros.
#pragma once

#include <vector>

#include "Complex.h"
#include "Message.h"
#include "simkernel_export.h"

class SIMKERNEL_EXPORT FloatMatrix : public Message {
 public:
  // REQUIRES: rows >= 0 and cols >= 0, else throws std::string.
  FloatMatrix(int rows, int cols);
  DataType DataTypeId() const override;
  int numRows() const { return rows_; }
  int numCols() const { return cols_; }
  // REQUIRES: 0 <= row < numRows().
  double* RowData(int row) { return data_.data() + static_cast<size_t>(row) * cols_; }
  const double* RowData(int row) const { return data_.data() + static_cast<size_t>(row) * cols_; }

 private:
  int rows_;
  int cols_;
  std::vector<double> data_;
};

class SIMKERNEL_EXPORT IntMatrix : public Message {
 public:
  IntMatrix(int rows, int cols);
  DataType DataTypeId() const override;
  int numRows() const { return rows_; }
  int numCols() const { return cols_; }
  int* RowData(int row) { return data_.data() + static_cast<size_t>(row) * cols_; }
  const int* RowData(int row) const { return data_.data() + static_cast<size_t>(row) * cols_; }

 private:
  int rows_;
  int cols_;
  std::vector<int> data_;
};

class SIMKERNEL_EXPORT ComplexMatrix : public Message {
 public:
  ComplexMatrix(int rows, int cols);
  DataType DataTypeId() const override;
  int numRows() const { return rows_; }
  int numCols() const { return cols_; }
  Complex* RowData(int row) { return data_.data() + static_cast<size_t>(row) * cols_; }
  const Complex* RowData(int row) const { return data_.data() + static_cast<size_t>(row) * cols_; }

 private:
  int rows_;
  int cols_;
  std::vector<Complex> data_;
};

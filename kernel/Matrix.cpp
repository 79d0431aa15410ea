// The three matrix kinds and their data type identifiers. Each identifier is
// the address of one tag object defined here, once, so identity comparison
// works across every library that links simkernel.
#include "Matrix.h"

#include <string>

namespace {

const DataTypeTag kFloatMatrixTag{"FLOAT_MATRIX"};
const DataTypeTag kIntMatrixTag{"INT_MATRIX"};
const DataTypeTag kComplexMatrixTag{"COMPLEX_MATRIX"};

// The element count of a rows x cols matrix; throws for a negative size.
size_t elementCount(const char* kind, int rows, int cols) {
  if (rows < 0 || cols < 0) {
    throw std::string(kind) + ": invalid size " + std::to_string(rows) + " x " +
        std::to_string(cols);
  }
  return static_cast<size_t>(rows) * static_cast<size_t>(cols);
}

}  // namespace

const DataType FLOAT_MATRIX = &kFloatMatrixTag;
const DataType INT_MATRIX = &kIntMatrixTag;
const DataType COMPLEX_MATRIX = &kComplexMatrixTag;

FloatMatrix::FloatMatrix(int rows, int cols)
    : rows_(rows), cols_(cols), data_(elementCount("FloatMatrix", rows, cols)) {}
DataType FloatMatrix::DataTypeId() const { return FLOAT_MATRIX; }

IntMatrix::IntMatrix(int rows, int cols)
    : rows_(rows), cols_(cols), data_(elementCount("IntMatrix", rows, cols)) {}
DataType IntMatrix::DataTypeId() const { return INT_MATRIX; }

ComplexMatrix::ComplexMatrix(int rows, int cols)
    : rows_(rows), cols_(cols), data_(elementCount("ComplexMatrix", rows, cols)) {}
DataType ComplexMatrix::DataTypeId() const { return COMPLEX_MATRIX; }

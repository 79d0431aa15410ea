// Complex: a complex number held as two doubles, real part first. The layout
// (exactly two doubles, no padding) is relied on: arrays of Complex are read as
// contiguous (real, imaginary) pairs by matrices and native buffers.
// Value type; thread-compatible.
#pragma once

#include <cmath>

class Complex {
 public:
  Complex() : r_(0.0), i_(0.0) {}
  Complex(double re, double im) : r_(re), i_(im) {}
  explicit Complex(double re) : r_(re), i_(0.0) {}

  double real() const { return r_; }
  double imag() const { return i_; }

  bool operator==(const Complex& o) const { return r_ == o.r_ && i_ == o.i_; }
  bool operator!=(const Complex& o) const { return !(*this == o); }

 private:
  double r_;
  double i_;
};

// Magnitude: hypot(real, imag).
inline double abs(const Complex& c) { return std::hypot(c.real(), c.imag()); }

static_assert(sizeof(Complex) == 2 * sizeof(double), "Complex must be two packed doubles");

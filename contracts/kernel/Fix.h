// Fix: a fixed-point number of a given format (word length, integer bits) and
// arithmetic mode. The stored value is always quantised to the format: value()
// answers the quantised double. A Fix with word length 0 carries no format and
// holds its double unchanged. The step of a format is 2^-(wordLength -
// integerBits); NaN quantises to 0 and infinities saturate in every mode.
// Rounding and overflow per mode in detail: see kernel/Fix.cpp.
// Value type; thread-compatible.
#pragma once

#include <cstdint>

#include "simkernel_export.h"

// Arithmetic modes: how a value is brought onto the format's grid and what
// happens to a value outside the format's range. The underlying type is
// fixed so that any int a caller converts is a value of the type, and a mode
// outside the list reaches the constructors' check instead of being undefined.
enum arith_type : int {
  TRUNCATE = 0,           // toward minus infinity; overflow wraps (two's complement)
  ROUND = 1,              // to nearest, halves away from zero; overflow wraps
  TRUNCATE_SATURATE = 2,  // toward minus infinity; overflow saturates
  ROUND_SATURATE = 3,     // to nearest; overflow saturates
};

class SIMKERNEL_EXPORT Fix {
 public:
  // No format, value 0.
  Fix();
  // REQUIRES: 1 <= wordLength <= 64, 0 <= integerBits <= wordLength and a
  // mode of arith_type, else throws std::string.
  Fix(int wordLength, int integerBits, double value, arith_type mode);
  // No format: holds value as it is. REQUIRES: a mode of arith_type.
  Fix(double value, arith_type mode);

  Fix(const Fix&) = default;
  Fix& operator=(const Fix&) = default;

  // The quantised value as a double.
  double value() const { return value_; }

  // Format: word length (0 = no format), integer bits (sign bit included), mode.
  uint16_t wordLength() const { return word_length_; }
  uint16_t integerBits() const { return integer_bits_; }
  arith_type arithMode() const { return arith_mode_; }

 private:
  uint16_t word_length_;
  uint16_t integer_bits_;
  arith_type arith_mode_;
  double value_;
};

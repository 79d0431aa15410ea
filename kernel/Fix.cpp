// Fixed-point quantisation.
//
// A format of word length W (1..64) and I integer bits (sign included,
// 0..W) holds the two's-complement integers n in [-2^(W-1), 2^(W-1) - 1],
// read as n * 2^-(W-I): the step is 2^-(W-I), the range
// [-2^(I-1), 2^(I-1) - step].
//
// A double x is brought onto the grid by its mode:
//   TRUNCATE, TRUNCATE_SATURATE  n = floor(x / step)           (toward -inf)
//   ROUND, ROUND_SATURATE        n = x / step rounded to nearest, halves away
//                                from zero (0.5 step -> 1, -0.5 step -> -1)
// and then, when n is outside the range:
//   TRUNCATE, ROUND              wraps: n is taken modulo 2^W into the range,
//                                as a W-bit two's-complement register would
//   *_SATURATE                   saturates at the nearer end of the range
// Special values: NaN becomes 0 in every mode; +inf and -inf saturate in
// every mode (a wrap of infinity has no meaning).
//
// All steps are exact in double arithmetic (scaling by powers of two, floor,
// round, fmod), so value() is the exact grid value whenever that value fits in
// a double's 53-bit mantissa. Only formats wider than 53 bits can hold grid
// values a double cannot: the saturation ceiling 2^(W-1) - 1 of such a format
// is answered as the largest double below 2^(W-1), and wrapped or quantised
// values are exact because they come from a double input.
//
// A Fix without a format (word length 0) keeps its double as given, NaN
// included.
#include "Fix.h"

#include <cmath>
#include <string>

namespace {

bool validMode(arith_type mode) {
  return mode == TRUNCATE || mode == ROUND || mode == TRUNCATE_SATURATE || mode == ROUND_SATURATE;
}

bool saturates(arith_type mode) { return mode == TRUNCATE_SATURATE || mode == ROUND_SATURATE; }

// x scaled to steps and put on an integer by the mode's rounding.
double toGrid(double scaled, arith_type mode) {
  if (mode == TRUNCATE || mode == TRUNCATE_SATURATE) return std::floor(scaled);
  return std::round(scaled);  // halves away from zero
}

double quantise(int word_length, int integer_bits, double x, arith_type mode) {
  if (std::isnan(x)) return 0.0;
  const int frac_bits = word_length - integer_bits;
  const double half_span = std::ldexp(1.0, word_length - 1);  // 2^(W-1)
  const double lowest = -half_span;
  double highest = half_span - 1.0;
  if (highest >= half_span) highest = std::nextafter(half_span, 0.0);  // W > 53

  if (saturates(mode) || std::isinf(x)) {
    // Scaling may overflow to infinity; the clamp handles that too.
    double n = toGrid(std::ldexp(x, frac_bits), mode);
    if (n < lowest) n = lowest;
    if (n > highest) n = highest;
    return std::ldexp(n, -frac_bits);
  }

  // Wrap. Reduce x modulo 2^I first (exact, keeps the sign of x, so rounding
  // halves away from zero is unchanged), which keeps the scaled value below
  // 2^W and away from overflow.
  const double reduced = std::fmod(x, std::ldexp(1.0, integer_bits));
  const double span = std::ldexp(1.0, word_length);  // 2^W
  double n = std::fmod(toGrid(std::ldexp(reduced, frac_bits), mode), span);
  // n is in (-2^W, 2^W); one exact step brings it into [-2^(W-1), 2^(W-1)).
  if (n >= half_span) n -= span;
  if (n < lowest) n += span;
  return std::ldexp(n, -frac_bits) + 0.0;  // + 0.0: no negative zero
}

}  // namespace

Fix::Fix() : word_length_(0), integer_bits_(0), arith_mode_(TRUNCATE), value_(0.0) {}

Fix::Fix(int wordLength, int integerBits, double value, arith_type mode) {
  if (wordLength < 1 || wordLength > 64 || integerBits < 0 || integerBits > wordLength) {
    throw std::string("Fix: invalid format: word length " + std::to_string(wordLength) +
                      ", integer bits " + std::to_string(integerBits) +
                      " (need 1 <= word length <= 64 and 0 <= integer bits <= word length)");
  }
  if (!validMode(mode)) {
    throw std::string("Fix: invalid arithmetic mode " + std::to_string(static_cast<int>(mode)));
  }
  word_length_ = static_cast<uint16_t>(wordLength);
  integer_bits_ = static_cast<uint16_t>(integerBits);
  arith_mode_ = mode;
  value_ = quantise(wordLength, integerBits, value, mode);
}

Fix::Fix(double value, arith_type mode)
    : word_length_(0), integer_bits_(0), arith_mode_(mode), value_(value) {
  if (!validMode(mode)) {
    throw std::string("Fix: invalid arithmetic mode " + std::to_string(static_cast<int>(mode)));
  }
}

// Whole-number expressions of a ".xol" binding: the value of a computed C
// parameter and the length of an array. A sum of products of constants,
// scalar argument names and len(array argument):  "n", "len(x)", "2*n+1".
// Immutable once parsed; evaluation allocates nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvod {
namespace xol {

struct ExprAtom {
  enum class Kind : uint8_t { kConstant, kArgument, kLength };
  Kind kind = Kind::kConstant;
  int64_t constant = 0;
  size_t argument = 0;  // index among the method's arguments
};

struct Expr {
  std::vector<std::vector<ExprAtom>> terms;  // sum of products

  bool empty() const { return terms.empty(); }
  // True when the expression reads argument `a` (its value or its length).
  bool Uses(size_t a) const;
  bool UsesLength(size_t a) const;
};

// Parses `text`. `argument` answers the index of an argument name, or -1.
// Throws std::string naming the problem (the caller adds file and line).
Expr ParseExpr(const std::string& text, const std::function<long(const std::string&)>& argument);

// Evaluates `e`; `value(a)` answers scalar argument a as a whole number and
// `length(a)` the element count of array argument a. Throws std::string on
// overflow, or whatever `value` throws.
template <typename Value, typename Length>
int64_t Evaluate(const Expr& e, const Value& value, const Length& length) {
  int64_t sum = 0;
  for (const auto& term : e.terms) {
    int64_t product = 1;
    for (const ExprAtom& atom : term) {
      int64_t x = atom.constant;
      if (atom.kind == ExprAtom::Kind::kArgument) x = value(atom.argument);
      if (atom.kind == ExprAtom::Kind::kLength) x = static_cast<int64_t>(length(atom.argument));
      if (__builtin_mul_overflow(product, x, &product)) {
        throw std::string("the expression overflows");
      }
    }
    if (__builtin_add_overflow(sum, product, &sum)) throw std::string("the expression overflows");
  }
  return sum;
}

}  // namespace xol
}  // namespace halvod

// Whole-number expressions of a ".xol" binding: the value of a computed C
// parameter and the length of an array. Sums and differences of products of
// constants, scalar argument names, len(array argument) and len(buffer
// result), the size of the buffer a result is filled through:
// "n", "len(x)", "2*n+1", "len(x)-1", "len(upper)". Immutable once parsed;
// evaluation allocates nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace halvod {
namespace xol {

struct ExprAtom {
  // kBuffer: len(r) of a result r filled through a buffer (its size in
  // elements, or bytes for a text), known once the buffer is made.
  enum class Kind : uint8_t { kConstant, kArgument, kLength, kBuffer };
  Kind kind = Kind::kConstant;
  int64_t constant = 0;
  size_t argument = 0;  // index among the method's arguments (kBuffer: among its results)
};

struct Expr {
  std::vector<std::vector<ExprAtom>> terms;  // sum of products
  std::vector<bool> subtracted;              // per term: taken away instead of added

  bool empty() const { return terms.empty(); }
  // True when every atom is a constant (the value is known when reading).
  bool Constant() const;
  // True when the expression reads the buffer of result r.
  bool UsesBuffer(size_t r) const;
  // True when the expression reads argument `a` (its value or its length).
  bool Uses(size_t a) const;
  bool UsesLength(size_t a) const;
};

// Parses `text`. `argument` answers the index of an argument name, or -1;
// `result`, when given, the index of a result name, or -1: len(NAME) of a
// name that is no argument is then the buffer of that result. Throws
// std::string naming the problem (the caller adds file and line).
Expr ParseExpr(const std::string& text, const std::function<long(const std::string&)>& argument,
               const std::function<long(const std::string&)>& result = nullptr);

// Evaluates `e`; `value(a)` answers scalar argument a as a whole number,
// `length(a)` the element count of array argument a and `buffer(r)` the
// size of result r's buffer. Throws std::string on overflow either way (a
// difference below the smallest whole number included), or whatever the
// callbacks throw. A negative value is the caller's to refuse.
template <typename Value, typename Length, typename Buffer>
int64_t Evaluate(const Expr& e, const Value& value, const Length& length, const Buffer& buffer) {
  int64_t sum = 0;
  for (size_t t = 0; t < e.terms.size(); ++t) {
    int64_t product = 1;
    for (const ExprAtom& atom : e.terms[t]) {
      int64_t x = atom.constant;
      if (atom.kind == ExprAtom::Kind::kArgument) x = value(atom.argument);
      if (atom.kind == ExprAtom::Kind::kLength) x = static_cast<int64_t>(length(atom.argument));
      if (atom.kind == ExprAtom::Kind::kBuffer) x = static_cast<int64_t>(buffer(atom.argument));
      if (__builtin_mul_overflow(product, x, &product)) {
        throw std::string("the expression overflows");
      }
    }
    const bool minus = t < e.subtracted.size() && e.subtracted[t];
    if (minus ? __builtin_sub_overflow(sum, product, &sum)
              : __builtin_add_overflow(sum, product, &sum)) {
      throw std::string("the expression overflows");
    }
  }
  return sum;
}

// The same for expressions without len(buffer) atoms.
template <typename Value, typename Length>
int64_t Evaluate(const Expr& e, const Value& value, const Length& length) {
  return Evaluate(e, value, length, [](size_t) -> size_t {
    throw std::string("the expression reads a buffer that is not made yet");
  });
}

}  // namespace xol
}  // namespace halvod

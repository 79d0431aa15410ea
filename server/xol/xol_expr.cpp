/*
 * Turns the text of a length or value expression into a sum of products and answers which
 * arguments and buffers that sum reads. One left-to-right pass reads a factor, then an operator
 * and the next factor until the text ends; names become indices through the caller's lookups while
 * parsing, so evaluation needs no names. Faults are thrown as std::string.
 */
#include "server/xol/xol_expr.h"

#include <cctype>
#include <limits>

namespace halvod {
namespace xol {

namespace {

// Longest expression text and most atoms; far above any real binding.
constexpr size_t kMaxExprText = 256;
constexpr size_t kMaxAtoms = 32;

bool IsNameStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Good for one Parse call, since the position and the atom count are not reset. It holds
// references to the text and both lookups, which must outlive it.
class Parser {
 public:
  Parser(const std::string& text, const std::function<long(const std::string&)>& argument,
         const std::function<long(const std::string&)>& result)
      : text_(text), argument_(argument), result_(result) {}

  Expr Parse() {
    if (text_.size() > kMaxExprText) {
      throw "an expression longer than " + std::to_string(kMaxExprText) + " characters";
    }
    Expr e;
    e.terms.emplace_back();
    e.subtracted.push_back(false);
    // A factor is read before any operator is looked for, which is why an empty text, "+n" and
    // "-n" are refused.
    Factor(e);
    // Skipping blanks before the end test lets trailing spaces end the loop instead of being read
    // as an operator.
    while (Skip(), pos_ < text_.size()) {
      const char op = text_[pos_++];
      if (op == '+' || op == '-') {
        // A sum or difference opens a new term, while '*' leaves the last one open: "2*n+1" gives
        // {2, n} and {1}. Each term keeps its own sign, so "n-1-1" with n = 5 is 5 - 1 - 1 = 3.
        e.terms.emplace_back();
        e.subtracted.push_back(op == '-');
      } else if (op != '*') {
        throw "unexpected '" + std::string(1, op) + "' in the expression \"" + text_ +
            "\" (write sums, differences and products: 2*n+1, len(x)-1)";
      }
      Factor(e);
    }
    return e;
  }

 private:
  void Skip() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) ++pos_;
  }

  // Returns an empty string if no name character stands at the current position; the len branch
  // tests for that.
  std::string Name() {
    const size_t b = pos_;
    while (pos_ < text_.size() && IsNameChar(text_[pos_])) ++pos_;
    return text_.substr(b, pos_ - b);
  }

  size_t Argument(const std::string& name) {
    const long a = argument_(name);
    if (a < 0) throw "the expression \"" + text_ + "\" names no argument " + name;
    return static_cast<size_t>(a);
  }

  void Factor(Expr& e) {
    Skip();
    // Counts the atoms of the whole expression, not of one term, so the 33rd is refused wherever
    // it stands.
    if (++atoms_ > kMaxAtoms)
      throw "an expression of more than " + std::to_string(kMaxAtoms) + " terms";
    ExprAtom atom;
    if (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      uint64_t v = 0;
      while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
        v = v * 10 + static_cast<uint64_t>(text_[pos_++] - '0');
        if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          throw "a constant too large in the expression \"" + text_ + "\"";
        }
      }
      // Without this test "2n" would end the number at 2 and fail later with a less fitting
      // message about an operator.
      if (pos_ < text_.size() && IsNameChar(text_[pos_])) {
        throw "a malformed number in the expression \"" + text_ + "\"";
      }
      atom.constant = static_cast<int64_t>(v);
    } else if (pos_ < text_.size() && IsNameStart(text_[pos_])) {
      const std::string name = Name();
      Skip();
      // Only an opening bracket makes len a function; without one it is looked up as an ordinary
      // argument name.
      if (name == "len" && pos_ < text_.size() && text_[pos_] == '(') {
        ++pos_;
        Skip();
        const std::string inner = Name();
        Skip();
        if (inner.empty() || pos_ >= text_.size() || text_[pos_] != ')') {
          throw "len needs one argument name, as in len(x): \"" + text_ + "\"";
        }
        ++pos_;
        // An argument hides a result of the same name. A name that is neither leaves r at -1, and
        // the Argument call below then throws.
        const long r = argument_(inner) < 0 && result_ ? result_(inner) : -1;
        if (r >= 0) {
          atom.kind = ExprAtom::Kind::kBuffer;
          atom.argument = static_cast<size_t>(r);
        } else {
          atom.kind = ExprAtom::Kind::kLength;
          atom.argument = Argument(inner);
        }
      } else {
        atom.kind = ExprAtom::Kind::kArgument;
        atom.argument = Argument(name);
      }
    } else {
      throw "the expression \"" + text_ + "\" lacks a number or argument name" +
          (pos_ < text_.size() ? " at '" + std::string(1, text_[pos_]) + "'" : " at its end");
    }
    e.terms.back().push_back(atom);
  }

  const std::string& text_;
  const std::function<long(const std::string&)>& argument_;
  const std::function<long(const std::string&)>& result_;
  size_t pos_ = 0;
  size_t atoms_ = 0;
};

}  // namespace

// Buffer atoms are left out because their index counts results: len(buf) with index 0 does not
// read argument 0.
bool Expr::Uses(size_t a) const {
  for (const auto& term : terms) {
    for (const ExprAtom& atom : term) {
      const bool of_argument =
          atom.kind == ExprAtom::Kind::kArgument || atom.kind == ExprAtom::Kind::kLength;
      if (of_argument && atom.argument == a) return true;
    }
  }
  return false;
}

// Also true for an expression without terms, so a caller that cares has to ask empty() as well.
bool Expr::Constant() const {
  for (const auto& term : terms) {
    for (const ExprAtom& atom : term) {
      if (atom.kind != ExprAtom::Kind::kConstant) return false;
    }
  }
  return true;
}

bool Expr::UsesBuffer(size_t r) const {
  for (const auto& term : terms) {
    for (const ExprAtom& atom : term) {
      if (atom.kind == ExprAtom::Kind::kBuffer && atom.argument == r) return true;
    }
  }
  return false;
}

bool Expr::UsesLength(size_t a) const {
  for (const auto& term : terms) {
    for (const ExprAtom& atom : term) {
      if (atom.kind == ExprAtom::Kind::kLength && atom.argument == a) return true;
    }
  }
  return false;
}

Expr ParseExpr(const std::string& text, const std::function<long(const std::string&)>& argument,
               const std::function<long(const std::string&)>& result) {
  return Parser(text, argument, result).Parse();
}

}  // namespace xol
}  // namespace halvod

// Length and value expressions of ".xol" bindings.
#include "server/xol/xol_expr.h"

#include <gtest/gtest.h>

namespace halvod {
namespace xol {
namespace {

// Arguments n (index 0), m (1) and the array x (2).
long ArgumentIndex(const std::string& name) {
  if (name == "n") return 0;
  if (name == "m") return 1;
  if (name == "x") return 2;
  return -1;
}

int64_t Eval(const std::string& text, int64_t n, int64_t m, size_t len_x) {
  const Expr e = ParseExpr(text, ArgumentIndex);
  return Evaluate(
      e, [&](size_t a) { return a == 0 ? n : m; }, [&](size_t) { return len_x; });
}

TEST(XolExprTest, SumsOfProducts) {
  struct Case {
    const char* text;
    int64_t expected;
  } const cases[] = {
      {"7", 7},
      {"n", 5},
      {"len(x)", 3},
      {"2*n+1", 11},
      {"n*m + len(x)", 33},
      {" len ( x ) * 2 ", 6},
      {"1+2+3*4", 15},
      {"0*n", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.text, 5, 6, 3), c.expected) << c.text;
}

TEST(XolExprTest, UsesTellsWhichArgumentsAreRead) {
  const Expr e = ParseExpr("n*len(x)", ArgumentIndex);
  EXPECT_TRUE(e.Uses(0));
  EXPECT_FALSE(e.Uses(1));
  EXPECT_TRUE(e.Uses(2));
  EXPECT_TRUE(e.UsesLength(2));
  EXPECT_FALSE(e.UsesLength(0));
}

TEST(XolExprTest, MalformedTextsAreRefused) {
  const char* const bad[] = {"",      "n +",   "+n", "2n",     "n-1",
                             "len(x", "len()", "k",  "len(k)", "99999999999999999999",
                             "n**2",  "(n)"};
  for (const char* text : bad) {
    EXPECT_THROW(ParseExpr(text, ArgumentIndex), std::string) << text;
  }
}

TEST(XolExprTest, OverflowIsAnErrorNotAWrap) {
  EXPECT_THROW(Eval("n*n", int64_t{1} << 40, 0, 0), std::string);
  EXPECT_THROW(Eval("n+9223372036854775807", 1, 0, 0), std::string);
  EXPECT_EQ(Eval("n*m", -4, 5, 0), -20);  // negative: the caller refuses it as a length
}

}  // namespace
}  // namespace xol
}  // namespace halvod

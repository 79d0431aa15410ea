// Length and value expressions of ".xol" bindings.
#include "server/xol/xol_expr.h"

#include <gtest/gtest.h>

#include <cstdint>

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
      {"len(x)-1", 2},
      {"n-m", -1},
      {"10 - n*2 + 1", 1},
      {"n-1-1", 3},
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
  const char* const bad[] = {"",     "n +",   "+n",    "2n", "n-",     "-n",
                             "n--1", "len(x", "len()", "k",  "len(k)", "99999999999999999999",
                             "n**2", "(n)"};
  for (const char* text : bad) {
    EXPECT_THROW(ParseExpr(text, ArgumentIndex), std::string) << text;
  }
}

TEST(XolExprTest, OverflowIsAnErrorNotAWrap) {
  EXPECT_THROW(Eval("n*n", int64_t{1} << 40, 0, 0), std::string);
  EXPECT_THROW(Eval("n+9223372036854775807", 1, 0, 0), std::string);
  EXPECT_EQ(Eval("n*m", -4, 5, 0), -20);  // negative: the caller refuses it as a length
  // A difference below the smallest whole number is an error too.
  EXPECT_THROW(Eval("n-9223372036854775807", -2, 0, 0), std::string);
  EXPECT_EQ(Eval("n-9223372036854775807", -1, 0, 0), INT64_MIN);
}

// Results: the text buffer "buf" (index 0).
long ResultIndex(const std::string& name) { return name == "buf" ? 0 : -1; }

TEST(XolExprTest, LenOfAResultIsItsBuffer) {
  const Expr e = ParseExpr("len(buf)-1", ArgumentIndex, ResultIndex);
  EXPECT_TRUE(e.UsesBuffer(0));
  EXPECT_FALSE(e.Uses(0)) << "a buffer is no argument";
  EXPECT_FALSE(e.Constant());
  EXPECT_EQ(Evaluate(
                e, [](size_t) -> int64_t { return 0; }, [](size_t) -> size_t { return 0; },
                [](size_t r) -> size_t { return r == 0 ? 64 : 0; }),
            63);
  // An argument's name wins over a result's; without results len(buf) names nothing.
  EXPECT_TRUE(ParseExpr("len(x)", ArgumentIndex, ResultIndex).UsesLength(2));
  EXPECT_THROW(ParseExpr("len(buf)", ArgumentIndex), std::string);
  EXPECT_TRUE(ParseExpr("4096", ArgumentIndex).Constant());
}

}  // namespace
}  // namespace xol
}  // namespace halvod

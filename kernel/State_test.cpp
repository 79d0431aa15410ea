/*
 * Exercises the scalar, enumerated and array states through setCurrentValue and reads them back
 * with their conversions, accessors and index operator. Refused texts go through one helper that
 * catches the thrown std::string and hands it back, so a test can compare the wording and then
 * look at the state again to see that its old value stayed. Each test builds its own states, so no
 * data passes from one test to another.
 */
#include "State.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs setCurrentValue expecting a refusal; answers the thrown text.
std::string refusal(State& s, const char* text) {
  try {
    s.setCurrentValue(text);
  } catch (const std::string& e) {
    return e;
  }
  // Reached only when nothing was thrown. The failure is recorded without ending the test, and the
  // empty string returned lets the caller's own checks still run.
  ADD_FAILURE() << s.type() << " accepted \"" << (text ? text : "(null)") << '"';
  return "";
}

TEST(StateTest, KindsNameThemselves) {
  IntState i;
  FloatState f;
  ComplexState c;
  EnumState e("mode", {"a"});
  IntArrayState ia;
  FloatArrayState fa;
  ComplexArrayState ca;
  const State* all[] = {&i, &f, &c, &e, &ia, &fa, &ca};
  const char* kinds[] = {"INT",      "FLOAT",      "COMPLEX",     "ENUMERATED",
                         "INTARRAY", "FLOATARRAY", "COMPLEXARRAY"};
  for (int k = 0; k < 7; ++k) EXPECT_STREQ(all[k]->type(), kinds[k]);
  EXPECT_EQ(i.size(), 1);
  EXPECT_EQ(e.size(), 1);
  // An array state counts its elements, so a default one has size 0, while a scalar or an
  // enumeration counts as 1.
  EXPECT_EQ(fa.size(), 0);
}

TEST(StateTest, ScalarsReadTheirText) {
  IntState i("n");
  i.setCurrentValue(" 42 ");
  EXPECT_EQ(static_cast<int>(i), 42);
  FloatState f("x");
  f.setCurrentValue("2.5");
  EXPECT_EQ(static_cast<double>(f), 2.5);
  ComplexState c;
  EXPECT_EQ(static_cast<Complex>(c), Complex(0, 0));
  // The texts results arrive as.
  const struct {
    const char* text;
    Complex value;
  } kComplex[] = {{"1+2j", Complex(1, 2)},
                  {"3", Complex(3, 0)},
                  {"2.5j", Complex(0, 2.5)},
                  {"(1, -2)", Complex(1, -2)}};
  for (const auto& k : kComplex) {
    c.setCurrentValue(k.text);
    EXPECT_EQ(static_cast<Complex>(c), k.value) << k.text;
  }
}

TEST(StateTest, RefusalNamesKindAndTextAndKeepsTheOldValue) {
  IntState i("gain", 5);
  EXPECT_EQ(refusal(i, "2.5"), "INT parameter \"gain\": cannot read \"2.5\": not an integer");
  EXPECT_EQ(static_cast<int>(i), 5);
  // A null text has nothing to quote, so the message ends there and carries no reason after it.
  EXPECT_EQ(refusal(i, nullptr), "INT parameter \"gain\": cannot read a null text");

  FloatState f("", 1.5);
  EXPECT_EQ(refusal(f, "abc"), "FLOAT parameter: cannot read \"abc\": not a number");
  EXPECT_EQ(static_cast<double>(f), 1.5);

  ComplexState c("z", Complex(1, 1));
  EXPECT_EQ(refusal(c, "1+2i"),
            "COMPLEX parameter \"z\": cannot read \"1+2i\": not a complex number");
  EXPECT_EQ(static_cast<Complex>(c), Complex(1, 1));
}

TEST(StateTest, EnumByNameOrIndex) {
  // Four names, so the valid indices are 0 to 3. The name "10" sits at index 2 and would be out of
  // range as an index, which lets the test tell the two readings apart.
  EnumState e("shape", {"sine", "square", "10", "saw tooth"}, 1);
  EXPECT_EQ(e.currentIntValue(), 1);
  e.setCurrentValue("sine");
  EXPECT_EQ(e.currentIntValue(), 0);
  e.setCurrentValue("3");
  EXPECT_EQ(e.currentName(), "saw tooth");
  e.setCurrentValue(" square ");
  EXPECT_EQ(e.currentIntValue(), 1);
  e.setCurrentValue("saw tooth");
  EXPECT_EQ(e.currentIntValue(), 3);
  e.setCurrentValue("10");  // a name wins over an index
  EXPECT_EQ(e.currentIntValue(), 2);
  e.setCurrentValue(" 0 ");
  EXPECT_EQ(e.currentIntValue(), 0);

  e.setCurrentValue("square");
  // "4" is one past the last index, and "Sine" differs from a name only by case. The state is set
  // to index 1 first, so any change made by a refusal would show.
  for (const char* bad : {"4", "-1", "Sine", "triangle", ""}) {
    const std::string why = refusal(e, bad);
    EXPECT_NE(why.find("ENUMERATED parameter \"shape\": cannot read \""), std::string::npos) << why;
    EXPECT_NE(why.find("sine, square, 10, saw tooth"), std::string::npos) << why;
    EXPECT_EQ(e.currentIntValue(), 1) << bad;
  }
}

TEST(StateTest, EnumRefusesABadConstruction) {
  EXPECT_THROW(EnumState("e", {}), std::string);
  EXPECT_THROW(EnumState("e", {"a", "b"}, 2), std::string);
  EXPECT_THROW(EnumState("e", {"a", "b"}, -1), std::string);
}

TEST(StateTest, ArraysReplaceAllElements) {
  // Starts with more elements than the new text holds, so leftovers would show in the size.
  IntArrayState ia("ia", {9, 9, 9, 9});
  ia.setCurrentValue("1 2 3 ");
  ASSERT_EQ(ia.size(), 3);
  EXPECT_EQ(ia[0], 1);
  EXPECT_EQ(ia[2], 3);
  ia.setCurrentValue("");
  EXPECT_EQ(ia.size(), 0);

  FloatArrayState fa;
  fa.setCurrentValue("1 2.5 -3 ");
  ASSERT_EQ(fa.size(), 3);
  EXPECT_EQ(fa[1], 2.5);

  ComplexArrayState ca;
  ca.setCurrentValue("1+2j 3-4j ");  // as array results arrive: each element and a blank
  ASSERT_EQ(ca.size(), 2);
  EXPECT_EQ(ca[0], Complex(1, 2));
  EXPECT_EQ(ca[1], Complex(3, -4));
}

TEST(StateTest, ArrayRefusalKeepsEveryOldElement) {
  FloatArrayState fa("v", {1, 2});
  // Elements are counted from 0, so "x" is element 1. The "3" before it is readable and still must
  // not replace the old first element.
  EXPECT_EQ(refusal(fa, "3 x"),
            "FLOATARRAY parameter \"v\": cannot read \"3 x\": element 1 (\"x\"): not a number");
  ASSERT_EQ(fa.size(), 2);
  EXPECT_EQ(fa[0], 1);
  EXPECT_EQ(fa[1], 2);

  IntArrayState ia("", {4});
  // The message is dropped on purpose: the helper itself reports a failure if the text is
  // accepted.
  refusal(ia, "5 6.5");
  ASSERT_EQ(ia.size(), 1);
  EXPECT_EQ(ia[0], 4);

  ComplexArrayState ca("", {Complex(1, 1)});
  refusal(ca, "1+2j 3-4i ");
  ASSERT_EQ(ca.size(), 1);
  EXPECT_EQ(ca[0], Complex(1, 1));
  refusal(ca, nullptr);
  EXPECT_EQ(ca.size(), 1);
}

}  // namespace

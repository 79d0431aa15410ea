/*
 * Passes State parameters into arguments and reads results back into them, checking which
 * conversion row is chosen and what a refusal leaves behind. Input tests create a call for a given
 * argument type and kind, insert a parameter and compare the complete list of recorded writes, so
 * an extra or missing Clear shows up too. Output tests supply a result and look either at the
 * exact text handed to setCurrentValue or at the value a real parameter class reads from it. Error
 * tests also check the flag and whether the input position or the result walk stayed put.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "halvo/testing/thrown.h"
#include "ksinst/testing/conversion_test.h"

namespace {

using halvo::Op;
using halvo::Value;
using halvo::testing::FakeInvocation;
using halvo::testing::FakeServer;
using halvo::testing::Thrown;
using ksinst::testing::ConversionTest;

// Records every text it is given.
class RecordingState : public State {
 public:
  RecordingState() : State("rec") {}
  // The output operator does not ask for type(), so the kind named here has no effect on the
  // recorded texts.
  const char* type() const override { return "FLOAT"; }
  // Stored as a std::string because the pointer refers to a local of operator>> and is invalid
  // once that returns.
  void setCurrentValue(const char* text) override { texts.push_back(text); }
  std::vector<std::string> texts;
};

// Claims to be a FLOATARRAY without being a FloatArrayState.
class ImpostorArray : public State {
 public:
  ImpostorArray() : State("impostor") {}
  // The name alone passes the kind comparison, but the dynamic_cast to FloatArrayState yields
  // null. The row must then fail instead of reading elements through the wrong class.
  const char* type() const override { return "FLOATARRAY"; }
  int size() const override { return 2; }
  void setCurrentValue(const char*) override {}
};

// Choices count from 0, so index 3 selects "d". Tests expect 3 when it is written, and 2 after it
// has read "c".
std::unique_ptr<EnumState> Choice3() {
  return std::make_unique<EnumState>("e", std::vector<std::string>{"a", "b", "c", "d"}, 3);
}

using StateInputTest = ConversionTest;

TEST_F(StateInputTest, ScalarRowsInOrder) {
  struct Case {
    const char* type;
    int kind;
    std::function<std::unique_ptr<State>()> param;
    const char* write;
  };
  // The order of the rows matters: "Int32Double" is tried as Double first. "Bool" and "String"
  // hold no type word, so an enum reaches the last row and is written as its index. The two
  // Complex rows differ only in kind and expect the same write, because scalars do not depend on
  // the native library.
  const Case kCases[] = {
      {"Double", 0, [] { return std::make_unique<FloatState>("f", 2.5); }, "SetValue(double 2.5)"},
      {"Int32", 0, [] { return std::make_unique<IntState>("i", 7); }, "SetValue(int 7)"},
      {"Int32", 0, [] { return Choice3(); }, "SetValue(int 3)"},
      {"Complex", 0, [] { return std::make_unique<ComplexState>("z", Complex(1, -2)); },
       "SetValue(complex 1,-2)"},
      {"Complex", 2, [] { return std::make_unique<ComplexState>("z", Complex(1, -2)); },
       "SetValue(complex 1,-2)"},
      {"Int32Double", 0, [] { return std::make_unique<FloatState>("f", 0.5); },
       "SetValue(double 0.5)"},
      {"Bool", 0, [] { return Choice3(); }, "SetValue(int 3)"},
      {"String", 0, [] { return Choice3(); }, "SetValue(int 3)"},
  };
  for (const Case& c : kCases) {
    auto call = In(c.type, c.kind);
    const std::unique_ptr<State> param = c.param();
    *call << *param;
    // Comparing the whole list also shows that a scalar argument is not cleared first.
    EXPECT_EQ(Writes(Arg(*call)), std::vector<std::string>{c.write})
        << c.type << " k" << c.kind << " " << param->type();
    EXPECT_EQ(call->inputIndex(), 1u);
    EXPECT_EQ(call->errorFlag(), 0);
  }
}

// Refused: the flag set, the argument untouched and still the next one.
TEST_F(StateInputTest, ScalarRefusals) {
  struct Case {
    const char* what;
    const char* type;
    std::function<std::unique_ptr<State>()> param;
  };
  // Once a type word matches and the parameter is not that word's array kind, the choice is final.
  // An EnumState for "Double" therefore fails on the cast to FloatState and does not fall through
  // to the enum row. A FLOATARRAY for "Double" skips its own row and finds no other.
  const Case kCases[] = {
      {"array kind of its own word", "Double",
       [] { return std::make_unique<FloatArrayState>("a", std::vector<double>{1}); }},
      {"INTARRAY for Int32", "Int32",
       [] { return std::make_unique<IntArrayState>("a", std::vector<int>{1}); }},
      {"no row", "Bool", [] { return std::make_unique<IntState>("i", 1); }},
      {"IntState for Double", "Double", [] { return std::make_unique<IntState>("i", 1); }},
      {"EnumState for Double", "Double", [] { return Choice3(); }},
      {"FloatState for Complex", "Complex", [] { return std::make_unique<FloatState>("f", 1); }},
      {"FloatState for Int32", "Int32", [] { return std::make_unique<FloatState>("f", 1); }},
      {"FLOATARRAY for Int32", "Int32",
       [] { return std::make_unique<FloatArrayState>("a", std::vector<double>{1}); }},
  };
  for (const Case& c : kCases) {
    auto call = In(c.type);
    const std::unique_ptr<State> param = c.param();
    EXPECT_EQ(Thrown([&] { *call << *param; }), "string:CM Error: Unknown type of Argument")
        << c.what;
    EXPECT_EQ(call->errorFlag(), 1) << c.what;
    EXPECT_EQ(call->inputIndex(), 0u) << c.what;
    EXPECT_TRUE(Writes(Arg(*call)).empty()) << c.what;
  }
  // A refused parameter must not use up the argument: after the IntState fails, the FloatState
  // goes to the same one.
  auto call = In("Double");
  IntState wrong("i", 1);
  EXPECT_THROW(*call << wrong, std::string);
  *call << FloatState("f", 4.5);  // the next input fills the same argument
  EXPECT_EQ(Arg(*call)->ValueText(), "4.5");
  EXPECT_EQ(call->inputIndex(), 1u);
}

TEST_F(StateInputTest, ArrayRows) {
  struct Case {
    const char* type;
    int kind;
    std::function<std::unique_ptr<State>()> param;
    std::vector<std::string> writes;
  };
  // "Clear" heads each list because the argument is emptied before a row is chosen, so an empty
  // array still erases the old content. Complex elements go through AddComplex for kind 2 and
  // through SetValue for kind 0.
  const Case kCases[] = {
      {"Double[]",
       0,
       [] {
         return std::make_unique<FloatArrayState>("a", std::vector<double>{1, 2.5, 3});
       },
       {"Clear", "SetValue(double 1)", "SetValue(double 2.5)", "SetValue(double 3)"}},
      {"Double[]", 0, [] { return std::make_unique<FloatArrayState>("a"); }, {"Clear"}},
      {"Int32[]",
       2,
       [] {
         return std::make_unique<IntArrayState>("a", std::vector<int>{4, 5});
       },
       {"Clear", "SetValue(int 4)", "SetValue(int 5)"}},
      {"DoubleInt32[]",
       0,  // row 1 has the word but not the kind: row 2 is tried
       [] { return std::make_unique<IntArrayState>("a", std::vector<int>{6}); },
       {"Clear", "SetValue(int 6)"}},
      {"Complex[]",
       2,
       [] {
         return std::make_unique<ComplexArrayState>(
             "a", std::vector<Complex>{Complex(1, 2), Complex(3, -4)});
       },
       {"Clear", "AddComplex(complex 1,2)", "AddComplex(complex 3,-4)"}},
      {"Complex[]",
       0,
       [] {
         return std::make_unique<ComplexArrayState>(
             "a", std::vector<Complex>{Complex(1, 2), Complex(3, -4)});
       },
       {"Clear", "SetValue(complex 1,2)", "SetValue(complex 3,-4)"}},
  };
  for (const Case& c : kCases) {
    auto call = In(c.type, c.kind);
    const std::unique_ptr<State> param = c.param();
    *call << *param;
    EXPECT_EQ(Writes(Arg(*call)), c.writes) << c.type << " k" << c.kind;
    // The library is asked about once, ahead of the element loop, even for an empty array or a row
    // that ignores the answer. For "DoubleInt32[]" the first row fails on the kind before asking,
    // so the count is still 1.
    EXPECT_EQ(server_.Count(Op::kIsKind, Arg(*call)), 1u) << c.type;
    EXPECT_EQ(call->inputIndex(), 1u);
  }
}

TEST_F(StateInputTest, ArrayRefusalsLeaveTheArgumentCleared) {
  struct Case {
    const char* what;
    const char* type;
    std::function<std::unique_ptr<State>()> param;
  };
  const Case kCases[] = {
      {"INTARRAY for Double[]", "Double[]",
       [] { return std::make_unique<IntArrayState>("a", std::vector<int>{1}); }},
      {"scalar for Double[]", "Double[]", [] { return std::make_unique<FloatState>("f", 1); }},
      {"no word", "Bool[]",
       [] { return std::make_unique<FloatArrayState>("a", std::vector<double>{1}); }},
      {"a FLOATARRAY that is no FloatArrayState", "Double[]",
       [] { return std::make_unique<ImpostorArray>(); }},
  };
  for (const Case& c : kCases) {
    auto call = In(c.type);
    // Gives the argument an element to lose. ClearCalls then removes this write from the record,
    // so the refusal alone accounts for the single "Clear" expected below.
    Arg(*call)->SetValue(9.0);
    server_.ClearCalls();
    const std::unique_ptr<State> param = c.param();
    EXPECT_EQ(Thrown([&] { *call << *param; }), "string:CM Error: Unknown array state argument")
        << c.what;
    EXPECT_EQ(call->errorFlag(), 1) << c.what;
    // The argument has lost its content but is still the next one to fill.
    EXPECT_EQ(call->inputIndex(), 0u) << c.what;
    EXPECT_EQ(Writes(Arg(*call)), std::vector<std::string>{"Clear"}) << c.what;
    EXPECT_EQ(Arg(*call)->ElementCount(), 0) << c.what;
  }
}

TEST_F(StateInputTest, TooManyInputs) {
  auto call = In("Double");
  FloatState f("f", 1);
  *call << f;
  // The position is checked before the parameter is examined, so a FloatState that would fit is
  // refused as well.
  EXPECT_EQ(Thrown([&] { *call << f; }), "string:CM Error: Too many input arguments");
  EXPECT_EQ(call->errorFlag(), 1);
  EXPECT_EQ(call->inputIndex(), 1u);
}

TEST_F(StateInputTest, ClientErrorsPassThroughWithoutFlagOrMove) {
  auto call = In("Double[]");
  FloatArrayState a("a", {1, 2, 3});
  // The error comes out of the element loop, past both fail() and the advance of the position.
  // Elements appended before it are not taken back, but the next attempt on this argument clears
  // it first.
  server_.FailOn(Op::kSetValue, FakeServer::String("argument full"), 1);
  EXPECT_EQ(Thrown([&] { *call << a; }), "string:argument full");
  EXPECT_EQ(call->errorFlag(), 0);
  EXPECT_EQ(call->inputIndex(), 0u);
}

using StateOutputTest = ConversionTest;

TEST_F(StateOutputTest, ArrayResultTextIsEachElementAndABlank) {
  struct Case {
    const char* type;
    std::vector<std::string> elements;
    const char* text;
  };
  // The blank follows each element, the last included, and an empty array still hands over one
  // empty text. Rewriting the joined text "1i ii" would change only its final i and give "1i ij";
  // doing it per element gives "1j ij ".
  const Case kCases[] = {
      {"Double[]", {"1", "2.5", "3"}, "1 2.5 3 "},
      {"Double[]", {}, ""},
      {"Complex[]", {"1+2i", "3-4i"}, "1+2j 3-4j "},
      {"Complex[]", {"1i", "ii"}, "1j ij "},  // each element rewritten by itself
  };
  for (const Case& c : kCases) {
    const std::vector<std::string> elements = c.elements;
    auto call = Out(c.type, [elements](FakeInvocation& i) { i.Texts(0, elements); });
    RecordingState rec;
    *call >> rec;
    EXPECT_EQ(rec.texts, std::vector<std::string>{c.text}) << c.type;
    EXPECT_EQ(call->errorFlag(), 0);
  }
}

TEST_F(StateOutputTest, ScalarResultTextHasItsLastLowerCaseIRewritten) {
  struct Case {
    Value value;
    const char* text;
  };
  // Only the last lower-case i changes, so "a_i_b_i" keeps its first one and the capitals of
  // "INFINITY" are left alone. The rewrite also applies to plain texts, since the result's type
  // name is not consulted.
  const Case kCases[] = {
      {Value::Text("a_i_b_i"), "a_i_b_j"},
      {Value::Text("INFINITY"), "INFINITY"},
      {Value::Text("no change"), "no change"},
      {Value::Complex(1, 2), "1+2j"},
      {Value::Double(2.5), "2.5"},
  };
  for (const Case& c : kCases) {
    const Value v = c.value;
    auto call = Out("String", [v](FakeInvocation& i) { i.Scalar(0, v); });
    RecordingState rec;
    *call >> rec;
    EXPECT_EQ(rec.texts, std::vector<std::string>{c.text});
  }
}

TEST_F(StateOutputTest, KernelKindsReadTheTexts) {
  auto z = Out("Complex", [](FakeInvocation& i) { i.Scalar(0, Value::Complex(1, -2)); });
  ComplexState zs;
  *z >> zs;
  EXPECT_EQ(static_cast<Complex>(zs), Complex(1, -2));

  auto a = Out(
      "Complex[]",
      [](FakeInvocation& i) {
        // The numbers are pairs of real and imaginary part, so four of them make two elements, the
        // second being 3-4i.
        i.Complexes(0, {1, 2, 3, -4});
      },
      2);
  ComplexArrayState as;
  *a >> as;
  // Stops the test here if the size is wrong, because as[1] below would otherwise read past the
  // end.
  ASSERT_EQ(as.size(), 2);
  EXPECT_EQ(as[1], Complex(3, -4));

  auto e = Out("String", [](FakeInvocation& i) { i.Scalar(0, Value::Text("c")); });
  std::unique_ptr<EnumState> es = Choice3();
  *e >> *es;
  EXPECT_EQ(es->currentIntValue(), 2);
}

TEST_F(StateOutputTest, KernelRefusalPassesThroughAndTheWalkStays) {
  // The truth value arrives as the text "True", which an integer parameter rejects. That exception
  // leaves operator>> before Next(), so n keeps 5 and the string extraction below gets the same
  // result.
  auto call = Out("Bool", [](FakeInvocation& i) { i.Scalar(0, Value::Bool(true)); });
  IntState n("n", 5);
  EXPECT_EQ(Thrown([&] { *call >> n; }),
            "string:INT parameter \"n\": cannot read \"True\": not an integer");
  EXPECT_EQ(call->errorFlag(), 0);
  EXPECT_EQ(static_cast<int>(n), 5);
  std::string same;
  *call >> same;
  EXPECT_EQ(same, "True");
}

TEST_F(StateOutputTest, NoMoreResults) {
  auto call = Out("Double", [](FakeInvocation& i) { i.Scalar(0, Value::Double(1)); });
  // Starts at 0 so that the 1 read from the only result is a visible change; the second extraction
  // then finds the walk at its end.
  FloatState f("f", 0);
  *call >> f;
  EXPECT_EQ(static_cast<double>(f), 1.0);
  EXPECT_EQ(Thrown([&] { *call >> f; }), "string:CM Error: No more arguments to output");
  EXPECT_EQ(call->errorFlag(), 1);
}

}  // namespace

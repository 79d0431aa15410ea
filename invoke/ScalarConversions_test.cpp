/*
 * Runs the scalar insertions and extractions of KsMethodInterface against a fake server and judges
 * each by the write recorded on the argument or the value left in the destination. Input tests
 * bind a method named after its first argument's type, insert, then compare the recorded write,
 * the input position and the error flag. Output tests first give "Out" its results and values
 * through Deliver, then make the call and extract from the walk. Failure tests make a server
 * operation throw and mostly repeat the insertion or extraction, which shows whether the position
 * or the walk had moved.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/testing/fake_server.h"
#include "halvo/testing/thrown.h"
#include "ksinst/testing/conversion_test.h"

namespace {

using halvo::Op;
using halvo::Value;
using halvo::testing::FakeArg;
using halvo::testing::FakeInvocation;
using halvo::testing::FakeMethod;
using halvo::testing::FakeServer;
using halvo::testing::Thrown;

using Strings = std::vector<std::string>;

// Type names given to the single-argument methods, one method per name, so
// that a Complex input can be tried on each.
const char* const kArgTypes[] = {"Complex",      "Double",        "Int32",  "DoubleComplex",
                                 "Int32Double",  "Bool",          "String", "complex",
                                 "ComplexArray", "MyInt32Handle", "Byte"};

// The shared fixture, with one more method per name in kArgTypes, arguments
// (x: that type, y: "Double"); "Out" delivers one Value per result.
class ScalarConversionsTest : public ksinst::testing::ConversionTest {
 protected:
  ScalarConversionsTest() {
    for (const char* type : kArgTypes) {
      // The type name doubles as the method name, so Bind("Int32") reaches a method whose x is an
      // Int32. The second argument y shows where the input after the tested one lands.
      Declare(FakeMethod{type, {{"x", type}, {"y", "Double"}}, {}, nullptr});
    }
  }

  // Results of "Out" (before the first Bind) and what one Call delivers.
  void Deliver(std::vector<FakeArg> results, std::vector<Value> values) {
    results_ = std::move(results);
    // Value i goes to result i, so both lists must be in the same order, and input-only results
    // need a value too. The closure owns the values because it runs after Deliver has returned.
    deliver_ = [values = std::move(values)](FakeInvocation& call) {
      for (size_t i = 0; i < values.size(); ++i) call.Scalar(i, values[i]);
    };
  }
};

// --- inputs -----------------------------------------------------------------

TEST_F(ScalarConversionsTest, InsertionsPassTheOperandToTheArgumentAtThePosition) {
  // Quantising may shift 0.3, so the expected writes below are built from fix.value() and not from
  // the literal.
  const Fix fix(16, 4, 0.3, ROUND);
  struct Case {
    const char* name;
    const char* method;  // the first argument's type name
    std::function<void(KsMethodInterface&)> insert;
    std::string want;
  };
  // The Fix rows use three unrelated type names and expect the same double, because that operator
  // does not look at the name. The null row shows that a null pointer reaches SetValue and is
  // logged as an empty text.
  const Case cases[] = {
      {"bool", "Bool", [](KsMethodInterface& c) { c << true; }, "SetValue(bool true)"},
      {"int", "Int32", [](KsMethodInterface& c) { c << -3; }, "SetValue(int -3)"},
      {"double", "Double", [](KsMethodInterface& c) { c << 2.5; }, "SetValue(double 2.5)"},
      {"text", "String", [](KsMethodInterface& c) { c << "abc"; }, "SetValue(text abc)"},
      {"null text", "String", [](KsMethodInterface& c) { c << static_cast<const char*>(nullptr); },
       "SetValue(text )"},
      {"Fix as its value", "Double", [&](KsMethodInterface& c) { c << fix; },
       "SetValue(" + halvo::testing::Describe(Value::Double(fix.value())) + ")"},
      {"Fix whatever the type name", "Complex", [&](KsMethodInterface& c) { c << fix; },
       "SetValue(" + halvo::testing::Describe(Value::Double(fix.value())) + ")"},
      {"Fix into a Bool argument", "Bool", [&](KsMethodInterface& c) { c << fix; },
       "SetValue(" + halvo::testing::Describe(Value::Double(fix.value())) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new binding per row starts again at input position 0, so a row does not depend on the one
    // before.
    auto call = Bind(c.method);
    ArgResultInterface* x = call->method()->ArgumentAt(0);
    ArgResultInterface* y = call->method()->ArgumentAt(1);
    c.insert(*call);
    EXPECT_EQ(call->inputIndex(), 1u);
    EXPECT_EQ(Writes(x), Strings{c.want});
    EXPECT_EQ(server_.Count(Op::kTypeName), 0u) << "only the Complex input reads type names";
    *call << 1.0;  // the next input fills the next argument
    // A double in y proves that the position moved by exactly one: had it stayed, x would have
    // been written a second time.
    EXPECT_EQ(Writes(y), Strings{"SetValue(double 1)"});
    EXPECT_EQ(call->errorFlag(), 0);
  }
}

TEST_F(ScalarConversionsTest, ComplexIsClassifiedByTheArgumentsTypeName) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* type;
    Complex value;
    const char* want;  // null: refused
  };
  // For the numeric rows the magnitude is passed, so signs are lost: (-3,-4) gives hypot 5. An
  // Int32 is cut, not rounded: (1.5,2) has magnitude 2.5 and gives 2. (3e9,4e9) has magnitude 5e9,
  // beyond INT_MAX. A type word counts anywhere in the name, which is why "MyInt32Handle" is
  // accepted.
  const Case cases[] = {
      {"Complex", Complex(3, 4), "SetValue(complex 3,4)"},
      {"Double", Complex(-3, -4), "SetValue(double 5)"},
      {"Int32", Complex(3, 4), "SetValue(int 5)"},
      {"Int32", Complex(1.5, 2), "SetValue(int 2)"},
      {"Int32", Complex(-1.5, -2), "SetValue(int 2)"},
      {"DoubleComplex", Complex(3, 4), "SetValue(complex 3,4)"},  // "Complex" tested first
      {"Int32Double", Complex(3, 4), "SetValue(double 5)"},       // then "Double"
      {"ComplexArray", Complex(1, -1), "SetValue(complex 1,-1)"},
      {"MyInt32Handle", Complex(0, 7), "SetValue(int 7)"},
      // Magnitudes outside the int range saturate; NaN gives 0.
      {"Int32", Complex(3e9, 4e9), "SetValue(int 2147483647)"},
      {"Int32", Complex(nan, 0), "SetValue(int 0)"},
      // No type word: refused.
      {"Bool", Complex(3, 4), nullptr},
      {"String", Complex(3, 4), nullptr},
      {"Byte", Complex(3, 4), nullptr},
      {"complex", Complex(3, 4), nullptr},  // case matters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    auto call = Bind(c.type);
    ArgResultInterface* x = call->method()->ArgumentAt(0);
    // Thrown turns the outcome into text: the kind of the thrown object, a colon and its content,
    // or "nothing" when the call returns normally.
    const std::string thrown = Thrown([&] { *call << c.value; });
    if (c.want != nullptr) {
      EXPECT_EQ(thrown, "nothing");
      EXPECT_EQ(Writes(x), Strings{c.want});
      EXPECT_EQ(call->inputIndex(), 1u);
      EXPECT_EQ(call->errorFlag(), 0);
    } else {
      EXPECT_EQ(thrown, "string:CM Error: Wrong type of Argument, Not expecting a Complex");
      EXPECT_EQ(call->errorFlag(), 1);
      // The refusal leaves the operator before it advances the position, so x is still the next
      // argument.
      EXPECT_EQ(call->inputIndex(), 0u);
      EXPECT_EQ(Writes(x), Strings{}) << "argument untouched";
      *call << 9;  // the next input fills that same argument
      // The int insertion ignores the type name, so it succeeds even on the arguments that have
      // just refused a Complex.
      EXPECT_EQ(Writes(x), Strings{"SetValue(int 9)"});
      EXPECT_EQ(call->inputIndex(), 1u);
    }
  }
}

// The position check comes first in each operator, so a surplus input must fail the same way
// whatever its type.
TEST_F(ScalarConversionsTest, EveryInsertionRefusesWhenAllArgumentsAreFilled) {
  const Fix fix(0.5, TRUNCATE);
  const std::function<void(KsMethodInterface&)> inserts[] = {
      [](KsMethodInterface& c) { c << true; }, [](KsMethodInterface& c) { c << 1; },
      [](KsMethodInterface& c) { c << 1.0; },  [](KsMethodInterface& c) { c << "t"; },
      [&](KsMethodInterface& c) { c << fix; }, [](KsMethodInterface& c) { c << Complex(1, 1); },
  };
  for (size_t k = 0; k < std::size(inserts); ++k) {
    SCOPED_TRACE(k);
    auto call = Bind("Complex");
    *call << Complex(1, 2) << 2.0;
    ASSERT_EQ(call->inputIndex(), 2u);
    // Filling the two arguments has already produced calls; clearing them lets the counts below
    // cover the refused insertion alone.
    server_.ClearCalls();
    EXPECT_EQ(Thrown([&] { inserts[k](*call); }), "string:CM Error: Too many input arguments");
    EXPECT_EQ(call->errorFlag(), 1);
    EXPECT_EQ(call->inputIndex(), 2u);
    // No argument may be asked for at position 2, which is one past the last.
    EXPECT_EQ(server_.Count(Op::kArgumentAt), 0u);
    EXPECT_EQ(server_.Count(Op::kSetValue), 0u);
  }
}

TEST_F(ScalarConversionsTest, AFailingSetValueUsesUpThePositionExceptForComplex) {
  {
    // The int insertion advances before it calls SetValue, so the failed 5 has used up x and the
    // following 6.0 goes to y.
    auto call = Bind("Int32");
    server_.FailOn(Op::kSetValue, FakeServer::String("rejected"));
    EXPECT_EQ(Thrown([&] { *call << 5; }), "string:rejected");  // passes unchanged
    EXPECT_EQ(call->inputIndex(), 1u);
    // The flag belongs to refusals raised by KsMethodInterface itself; an exception from the
    // client passes through without setting it.
    EXPECT_EQ(call->errorFlag(), 0);
    *call << 6.0;
    EXPECT_EQ(Writes(call->method()->ArgumentAt(1)), Strings{"SetValue(double 6)"});
  }
  {
    // The Complex insertion advances last. The failed write of magnitude 5 leaves the position at
    // 0, and the repeated insertion fills x.
    auto call = Bind("Int32");
    server_.FailOn(Op::kSetValue, FakeServer::Text("refused text"));
    EXPECT_EQ(Thrown([&] { *call << Complex(3, 4); }), "text:refused text");
    EXPECT_EQ(call->inputIndex(), 0u);
    EXPECT_EQ(call->errorFlag(), 0);
    *call << Complex(3, 4);
    EXPECT_EQ(call->inputIndex(), 1u);
  }
  {
    // Here the failure comes even earlier, while the type name is being read, before a conversion
    // has been chosen.
    auto call = Bind("Complex");
    server_.FailOn(Op::kTypeName, FakeServer::Other());
    EXPECT_EQ(Thrown([&] { *call << Complex(3, 4); }), "int:42");
    EXPECT_EQ(call->inputIndex(), 0u);
    EXPECT_EQ(call->errorFlag(), 0);
  }
}

// --- outputs ----------------------------------------------------------------

TEST_F(ScalarConversionsTest, TextResultsAreReadAsEachDestinationSays) {
  // Each row's text is one result of "Out"; all rows are read in one walk.
  struct Case {
    const char* text;
    bool asBool;
    int asInt;
    double asDouble;
  };
  // Numbers are read from the front as far as they go: "2.5e2" is 2 as an int, which stops at the
  // point, but 250 as a double. Leading blanks are skipped for numbers, as in "  -7x", whereas the
  // truth value compares the whole text, so " true" is false.
  const Case cases[] = {
      {"true", true, 0, 0.0},
      {"TRUE", true, 0, 0.0},
      {"True", true, 0, 0.0},
      {"tRuE", true, 0, 0.0},
      {"1", false, 1, 1.0},
      {"yes", false, 0, 0.0},
      {" true", false, 0, 0.0},
      {"true ", false, 0, 0.0},
      {"truex", false, 0, 0.0},
      {"", false, 0, 0.0},
      {"12abc", false, 12, 12.0},
      {"abc", false, 0, 0.0},
      {"3.9", false, 3, 3.9},
      {"  -7x", false, -7, -7.0},
      {"+15", false, 15, 15.0},
      {"2.5e2", false, 2, 250.0},
      {"99999999999", false, INT_MAX, 99999999999.0},    // saturates
      {"-99999999999", false, INT_MIN, -99999999999.0},  // saturates
  };
  std::vector<FakeArg> results;
  std::vector<Value> values;
  for (const Case& c : cases) {
    // The results may share one name because the walk goes by index.
    results.push_back({"r", "String"});
    values.push_back(Value::Text(c.text));
  }
  Deliver(results, values);
  // Each pass reads one destination type and uses up the whole walk, so it needs a call of its
  // own.
  for (int pass = 0; pass < 4; ++pass) {
    auto call = Called();
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string("text '") + c.text + "', pass " + std::to_string(pass));
      switch (pass) {
        case 0: {
          std::string s = "old";
          *call >> s;
          EXPECT_EQ(s, c.text);
          break;
        }
        case 1: {
          // Starting from the opposite of the expected value exposes an extraction that stores
          // nothing; the odd starting values in the other passes do the same.
          bool b = !c.asBool;
          *call >> b;
          EXPECT_EQ(b, c.asBool);
          break;
        }
        case 2: {
          int i = -12345;
          *call >> i;
          EXPECT_EQ(i, c.asInt);
          break;
        }
        case 3: {
          double d = -12345.0;
          *call >> d;
          EXPECT_EQ(d, c.asDouble);
          break;
        }
      }
    }
    EXPECT_EQ(call->errorFlag(), 0);
  }
}

TEST_F(ScalarConversionsTest, OutputsPassOverInputOnlyResultsAndMoveOnAfterStoring) {
  // The trailing true marks a result as input-only. The walk must skip indexes 0 and 2, so a gets
  // 2.5 from index 1 and b gets 4 from index 3; without the skip a would be 1.
  Deliver({{"in", "Double", false, 0, true},
           {"a", "Double"},
           {"in2", "Int32", false, 0, true},
           {"b", "Int32"}},
          {Value::Double(1), Value::Double(2.5), Value::Int(3), Value::Int(4)});
  auto call = Called();
  double a = 0;
  int b = 0;
  *call >> a >> b;
  EXPECT_EQ(a, 2.5);
  EXPECT_EQ(b, 4);
  EXPECT_EQ(call->errorFlag(), 0);
}

TEST_F(ScalarConversionsTest, EveryOutputRefusesWhenNoResultIsLeft) {
  // The input-only result comes last on purpose: after "a" an entry remains, but none that can be
  // output, and that must count as the end.
  Deliver({{"a", "Complex"}, {"in", "Double", false, 0, true}},
          {Value::Complex(1, 2), Value::Double(1)});
  struct Case {
    const char* name;
    std::function<void(KsMethodInterface&)> extract;
    // Evaluated after the refused extraction, to show that the destination still holds the value
    // set below.
    std::function<bool()> untouched;
  };
  std::string s = "s";
  bool b = true;
  int i = 7;
  double d = 7.5;
  Fix fix(8, 4, 1.5, TRUNCATE);
  Complex c(7, 8);
  const Case cases[] = {
      {"string", [&](KsMethodInterface& k) { k >> s; }, [&] { return s == "s"; }},
      {"bool", [&](KsMethodInterface& k) { k >> b; }, [&] { return b; }},
      {"int", [&](KsMethodInterface& k) { k >> i; }, [&] { return i == 7; }},
      {"double", [&](KsMethodInterface& k) { k >> d; }, [&] { return d == 7.5; }},
      {"Fix", [&](KsMethodInterface& k) { k >> fix; },
       [&] { return fix.value() == 1.5 && fix.wordLength() == 8; }},
      {"Complex", [&](KsMethodInterface& k) { k >> c; }, [&] { return c == Complex(7, 8); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto call = Called();
    std::string first;
    *call >> first;  // the only result that is not input-only
    EXPECT_EQ(Thrown([&] { k.extract(*call); }), "string:CM Error: No more arguments to output");
    EXPECT_EQ(call->errorFlag(), 1);
    EXPECT_TRUE(k.untouched());
    // The walk stays at its end.
    EXPECT_EQ(Thrown([&] { k.extract(*call); }), "string:CM Error: No more arguments to output");
  }
}

TEST_F(ScalarConversionsTest, OutputFailuresOfTheClientPassUnchangedAndKeepTheWalk) {
  Deliver({{"a", "String"}}, {Value::Text("42")});
  auto call = Called();
  // The text is fetched before the destination is assigned and before the walk moves, so this
  // failure must change neither; the second extraction then reads the same "42".
  server_.FailOn(Op::kValueText, FakeServer::String("lost"));
  int i = -1;
  EXPECT_EQ(Thrown([&] { *call >> i; }), "string:lost");
  EXPECT_EQ(i, -1);
  EXPECT_EQ(call->errorFlag(), 0);
  *call >> i;  // same result again
  EXPECT_EQ(i, 42);
}

TEST_F(ScalarConversionsTest, FixKeepsTheDestinationsFormat) {
  // The values are texts even though the results are Doubles, since the Fix extraction parses the
  // result's text. The 100 is too large for 4 integer bits, so it also exercises the overflow side
  // of the destination's mode.
  Deliver({{"a", "Double"}, {"b", "Double"}, {"c", "Double"}},
          {Value::Text("0.3"), Value::Text("0.3"), Value::Text("100")});
  auto call = Called();

  Fix formatted(16, 4, 0.0, ROUND_SATURATE);
  Fix unformatted(5.0, ROUND);  // no format; its mode is not kept
  Fix narrow(8, 4, 0.0, TRUNCATE_SATURATE);
  *call >> formatted >> unformatted >> narrow;

  const Fix want1(16, 4, 0.3, ROUND_SATURATE);
  EXPECT_EQ(formatted.value(), want1.value());
  EXPECT_EQ(formatted.wordLength(), 16);
  EXPECT_EQ(formatted.integerBits(), 4);
  EXPECT_EQ(formatted.arithMode(), ROUND_SATURATE);

  // A word length of 0 selects the branch that replaces the mode, so the ROUND given above must
  // give way to mode 0.
  const Fix want2(0.3, static_cast<arith_type>(0));
  EXPECT_EQ(unformatted.value(), want2.value());
  EXPECT_EQ(unformatted.wordLength(), 0);
  EXPECT_EQ(unformatted.arithMode(), static_cast<arith_type>(0));

  const Fix want3(8, 4, 100.0, TRUNCATE_SATURATE);  // quantised by the kernel
  EXPECT_EQ(narrow.value(), want3.value());
  EXPECT_EQ(narrow.wordLength(), 8);
}

TEST_F(ScalarConversionsTest, ComplexOutputTakesComplexAndNumericResults) {
  // Only a result whose type has "Complex" is asked for its imaginary part; the Double and the
  // Int32 get 0. The last value is a text, so its parts 1 and -4 must come from parsing "1-4i".
  Deliver({{"c", "Complex"}, {"d", "Double"}, {"i", "Int32"}, {"t", "Complex"}},
          {Value::Complex(1.5, -2), Value::Double(2.5), Value::Int(-3), Value::Text("1-4i")});
  auto call = Called();
  Complex c, d, i, t;
  *call >> c >> d >> i >> t;
  EXPECT_EQ(c, Complex(1.5, -2));
  EXPECT_EQ(d, Complex(2.5, 0));
  EXPECT_EQ(i, Complex(-3, 0));
  EXPECT_EQ(t, Complex(1, -4));
  EXPECT_EQ(call->errorFlag(), 0);
}

TEST_F(ScalarConversionsTest, ComplexOutputRefusesOtherResultsAndKeepsTheWalk) {
  for (const char* type : {"Bool", "String", "complex"}) {
    SCOPED_TRACE(type);
    // Deliver must come before the first Bind, and the previous pass has already bound. Dropping
    // the client lets "Out" be set up again with another result type.
    client_.reset();
    Deliver({{"b", type}}, {Value::Text("3")});
    auto call = Called();
    Complex c(7, 8);
    EXPECT_EQ(Thrown([&] { *call >> c; }),
              "string:CM Error: Wrong type of Argument, Not expecting a Complex");
    // The flag records the refusal but does not block later outputs: the string extraction below
    // works with it set, and it does not check the type name.
    EXPECT_EQ(call->errorFlag(), 1);
    EXPECT_EQ(c, Complex(7, 8));
    std::string s;
    *call >> s;  // the walk stayed on that result
    EXPECT_EQ(s, "3");
  }
}

}  // namespace

/*
 * Checks how values travel between a port and the arguments or results of a call object, as
 * scalars or as one-row matrices. The input tests build a call with one argument, insert a port
 * and compare the writes the fake server recorded; the output tests start from a call that has
 * already run and examine what reached the port. Refusals are checked for three things: the error
 * flag, the position and whatever the target held before. Kind 2 marks objects of the native
 * library, which use other element operations than the rest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Matrix.h"
#include "halvo/testing/thrown.h"
#include "ksinst/testing/conversion_test.h"

namespace {

using halvo::Op;
using halvo::Value;
using halvo::testing::FakeInvocation;
using halvo::testing::FakeServer;
using halvo::testing::Thrown;
using ksinst::testing::ConversionTest;

const double kInf = std::numeric_limits<double>::infinity();

// A message of no matrix kind, or one that claims a kind it is not of; counts
// its destructions so tests can see that nothing keeps it alive.
const DataTypeTag kOtherTag{"OTHER"};
// Derives straight from Message, so a dynamic_cast to a matrix class gives null whatever
// identifier it reports. The counter is borrowed and must outlive the message.
class OddMessage : public Message {
 public:
  OddMessage(DataType id, int* deleted) : id_(id), deleted_(deleted) {}
  ~OddMessage() override { ++*deleted_; }
  DataType DataTypeId() const override { return id_; }

 private:
  DataType id_;
  int* deleted_;
};

// The port takes charge of the matrix, and the returned pointer is borrowed: use it only while the
// port still carries that message. Elements may be filled in afterwards, since the port holds this
// very object.
template <class M>
M* WriteMatrix(PortHole& port, int rows, int cols) {
  M* m = new M(rows, cols);
  port.ValueAt(0).WriteMessage(*m);
  return m;
}

// The message a port carries, or null.
const Message* Carried(PortHole& port, Envelope& keep) {
  // The caller supplies the envelope because it is what keeps the message alive; a pointer from an
  // earlier read should not be used once the same envelope has read again.
  port.ValueAt(0).ReadMessage(keep);
  return keep.myData();
}

using PortInputTest = ConversionTest;

TEST_F(PortInputTest, ScalarArgumentsReadThePortAsTheirTypeNameSays) {
  // The port always receives a double, and the argument's type name picks the conversion on the
  // way out: 2.7 becomes 2 for Int32, and 2.5 becomes (2.5, 0) for Complex.
  struct Case {
    const char* type;
    const char* port_type;
    double put;
    const char* write;
  };
  const Case kCases[] = {
      {"Double", "FLOAT", 2.5, "SetValue(double 2.5)"},
      {"Double", "INT", 3, "SetValue(double 3)"},
      {"Int32", "FLOAT", 2.7, "SetValue(int 2)"},
      {"Complex", "FLOAT", 2.5, "SetValue(complex 2.5,0)"},
      {"Int32Double", "FLOAT", 2.5, "SetValue(double 2.5)"},  // "Double" is tested first
  };
  for (const Case& c : kCases) {
    auto call = In(c.type);
    PortHole port("p", c.port_type);
    port.ValueAt(0).PutDouble(c.put);
    *call << port;
    EXPECT_EQ(Writes(Arg(*call)), std::vector<std::string>{c.write}) << c.type;
    EXPECT_EQ(call->inputIndex(), 1u);
    EXPECT_EQ(call->errorFlag(), 0);
  }
  // The table puts only doubles, so an imaginary part needs its own case. Kind 2 makes no
  // difference to a scalar: it is written with SetValue, and AddComplex is kept for array
  // elements.
  auto call = In("Complex", 2);
  PortHole port("p", "COMPLEX");
  port.ValueAt(0).PutComplex(Complex(1, -2));
  *call << port;
  EXPECT_EQ(Writes(Arg(*call)), std::vector<std::string>{"SetValue(complex 1,-2)"});
}

TEST_F(PortInputTest, ScalarArgumentOfNoKnownTypeIsRefusedAndStaysNext) {
  // "Bool" is a type that a plain insertion can fill but the port operator has no word for, so the
  // same argument can show both the refusal and the recovery.
  auto call = In("Bool");
  PortHole port("p", "FLOAT");
  EXPECT_EQ(Thrown([&] { *call << port; }), "string:CM Error: Unknown type of Argument");
  EXPECT_EQ(call->errorFlag(), 1);
  EXPECT_EQ(call->inputIndex(), 0u);
  EXPECT_TRUE(Writes(Arg(*call)).empty());
  *call << true;  // the next insertion fills the same argument
  // The flag may be up from the refusal, yet insertion still works and lands in argument 0.
  EXPECT_EQ(Arg(*call)->ValueText(), "True");
}

TEST_F(PortInputTest, TooManyInputs) {
  auto call = In("Double");
  PortHole port("p", "FLOAT");
  port.ValueAt(0).PutDouble(1.5);
  *call << port;
  // A different value, so that a write slipping through would show as 9 instead of 1.5.
  port.ValueAt(0).PutDouble(9);
  EXPECT_EQ(Thrown([&] { *call << port; }), "string:CM Error: Too many input arguments");
  EXPECT_EQ(call->errorFlag(), 1);
  EXPECT_EQ(call->inputIndex(), 1u);
  EXPECT_EQ(Arg(*call)->ValueText(), "1.5");
}

TEST_F(PortInputTest, MatrixTypeDecidesTheElementOperation) {
  // The matrix on the port chooses the operation, not the argument's type name: an int matrix
  // writes ints into Double[], and a float matrix is accepted even by Bool[]. The kind matters for
  // complex elements only, where 2 selects AddComplex and 0 selects SetValue.
  struct Case {
    const char* type;
    int kind;
    int matrix;  // 0 float, 1 int, 2 complex
    std::vector<std::string> writes;
  };
  const Case kCases[] = {
      {"Double[]",
       0,
       0,
       {"Clear", "SetValue(double 1)", "SetValue(double 2)", "SetValue(double 3)"}},
      {"Double[]",
       2,
       0,
       {"Clear", "SetValue(double 1)", "SetValue(double 2)", "SetValue(double 3)"}},
      {"Double[]", 0, 1, {"Clear", "SetValue(int 1)", "SetValue(int 2)", "SetValue(int 3)"}},
      {"Int32[]", 2, 1, {"Clear", "SetValue(int 1)", "SetValue(int 2)", "SetValue(int 3)"}},
      {"Complex[]",
       2,
       2,
       {"Clear", "AddComplex(complex 1,-1)", "AddComplex(complex 2,-2)",
        "AddComplex(complex 3,-3)"}},
      {"Complex[]",
       0,
       2,
       {"Clear", "SetValue(complex 1,-1)", "SetValue(complex 2,-2)", "SetValue(complex 3,-3)"}},
      {"Bool[]", 0, 0, {"Clear", "SetValue(double 1)", "SetValue(double 2)", "SetValue(double 3)"}},
  };
  for (const Case& c : kCases) {
    auto call = In(c.type, c.kind);
    PortHole port("p", "MESSAGE");
    // 2 x 3, row 1 different from row 0: only row 0 is handed over.
    if (c.matrix == 0) {
      FloatMatrix* m = WriteMatrix<FloatMatrix>(port, 2, 3);
      // Runs through both rows from the start of row 0, relying on the rows lying one after the
      // other: indexes 0 to 2 get 1, 2, 3 and indexes 3 to 5, which are row 1, get 9. A 9 among
      // the writes would mean that row 1 was read.
      for (int i = 0; i < 6; ++i) m->RowData(0)[i] = i < 3 ? i + 1 : 9;
    } else if (c.matrix == 1) {
      IntMatrix* m = WriteMatrix<IntMatrix>(port, 2, 3);
      for (int i = 0; i < 6; ++i) m->RowData(0)[i] = i < 3 ? i + 1 : 9;
    } else {
      ComplexMatrix* m = WriteMatrix<ComplexMatrix>(port, 2, 3);
      // Row 0 becomes 1-1i, 2-2i, 3-3i, with unequal signs so that swapped parts would show.
      for (int i = 0; i < 6; ++i) m->RowData(0)[i] = i < 3 ? Complex(i + 1, -i - 1) : Complex(9, 9);
    }
    *call << port;
    EXPECT_EQ(Writes(Arg(*call)), c.writes) << c.type << " k" << c.kind << " matrix " << c.matrix;
    // The question is an operation on the server, so asking it for each element would cost three
    // here; it is put once even for float and int matrices, which ignore the answer.
    EXPECT_EQ(server_.Count(Op::kIsKind, Arg(*call)), 1u) << "asked once, before the elements";
    EXPECT_EQ(call->inputIndex(), 1u);
  }
}

TEST_F(PortInputTest, MatrixWithoutColumnsOrRowsEmptiesTheArgument) {
  for (int rows : {1, 0}) {
    auto call = In("Double[]");
    // An old element makes the clearing visible: without it an untouched argument would look the
    // same as an emptied one.
    Arg(*call)->SetValue(7.0);
    server_.ClearCalls();
    PortHole port("p", "MESSAGE");
    // Two ways to hand over nothing: with 0 columns the loop ends at once, and with 0 rows the row
    // is never fetched. Both count as a filled argument, so the position moves on.
    WriteMatrix<FloatMatrix>(port, rows, rows == 1 ? 0 : 3);  // 1 x 0, and 0 x 3 (no row 0)
    *call << port;
    EXPECT_EQ(Writes(Arg(*call)), std::vector<std::string>{"Clear"}) << rows;
    EXPECT_EQ(call->inputIndex(), 1u);
  }
}

TEST_F(PortInputTest, NoMessageIsRefusedWithoutTheFlagAndLeavesTheArgument) {
  // A port of another type and a message port with nothing in it look alike to the operator:
  // reading the message leaves the envelope empty.
  for (const char* port_type : {"FLOAT", "MESSAGE"}) {
    auto call = In("Double[]");
    Arg(*call)->SetValue(7.0);
    server_.ClearCalls();
    PortHole port("p", port_type);
    EXPECT_EQ(Thrown([&] { *call << port; }),
              "string:CM Error: Wrong input type, expecting a matrix type");
    EXPECT_EQ(call->errorFlag(), 0) << port_type;
    EXPECT_EQ(call->inputIndex(), 0u);
    // The check for a message comes before Clear(), so the argument keeps its 7. The flag stays
    // down because this error is thrown directly.
    EXPECT_TRUE(Writes(Arg(*call)).empty());
    EXPECT_EQ(Arg(*call)->ValueText(), "7");
  }
}

TEST_F(PortInputTest, UnknownMatrixTypeLeavesTheArgumentEmptied) {
  // A foreign kind, and a message claiming FLOAT_MATRIX that is no FloatMatrix.
  for (DataType id : {static_cast<DataType>(&kOtherTag), FLOAT_MATRIX}) {
    auto call = In("Double[]");
    Arg(*call)->SetValue(7.0);
    server_.ClearCalls();
    // Declared before the port, so the counter is still there when the port lets go of its
    // message.
    int deleted = 0;
    PortHole port("p", "MESSAGE");
    port.ValueAt(0).WriteMessage(*new OddMessage(id, &deleted));
    EXPECT_EQ(Thrown([&] { *call << port; }), "string:CM Error: Unknown matrix type of Argument");
    EXPECT_EQ(call->errorFlag(), 1);
    EXPECT_EQ(call->inputIndex(), 0u);
    // Unlike a missing message, an unknown one is noticed only after Clear(): the 7 is gone,
    // though the argument stays next in line.
    EXPECT_EQ(Writes(Arg(*call)), std::vector<std::string>{"Clear"});
    EXPECT_EQ(Arg(*call)->ElementCount(), 0);
    // The refusal comes before the argument is asked about its library.
    EXPECT_EQ(server_.Count(Op::kIsKind, Arg(*call)), 0u);
    // The insertion's envelope let go of the message: replacing it frees it.
    port.ValueAt(0).WriteMessage(*new FloatMatrix(1, 1));
    EXPECT_EQ(deleted, 1);
  }
}

TEST_F(PortInputTest, FailingElementLeavesThePosition) {
  auto call = In("Double[]");
  PortHole port("p", "MESSAGE");
  WriteMatrix<FloatMatrix>(port, 1, 3);
  // The first element is let through and the second fails, which leaves the argument partly
  // filled.
  server_.FailOn(Op::kSetValue, FakeServer::String("argument full"), 1);
  EXPECT_EQ(Thrown([&] { *call << port; }), "string:argument full");
  EXPECT_EQ(call->errorFlag(), 0);
  EXPECT_EQ(call->inputIndex(), 0u);
  *call << port;  // fills the same argument again
  EXPECT_EQ(call->inputIndex(), 1u);
  // The retry clears first, so the element left by the failed attempt does not add up to a fourth.
  EXPECT_EQ(Arg(*call)->ElementCount(), 3);
}

TEST_F(PortInputTest, InsertionKeepsNoHoldOnTheMessage) {
  int deleted = 0;
  auto call = In("Double[]");
  PortHole port("p", "MESSAGE");
  // A real FloatMatrix that counts its destruction, so the successful path is covered as well as
  // the refusals.
  struct CountedMatrix : FloatMatrix {
    CountedMatrix(int* d) : FloatMatrix(1, 2), deleted(d) {}
    ~CountedMatrix() override { ++*deleted; }
    int* deleted;
  };
  port.ValueAt(0).WriteMessage(*new CountedMatrix(&deleted));
  *call << port;
  // Still held by the port. Replacing the message must then free it at once; a count of 0 after
  // that would mean the insertion had kept a reference.
  EXPECT_EQ(deleted, 0);
  port.ValueAt(0).WriteMessage(*new FloatMatrix(1, 1));
  EXPECT_EQ(deleted, 1);
}

using PortOutputTest = ConversionTest;

TEST_F(PortOutputTest, ScalarResultsReachThePortByTheirTypeName) {
  // A MESSAGE port keeps the kind put, so the reads show which Put was used.
  auto d = Out("Double", [](FakeInvocation& c) { c.Scalar(0, Value::Text("2.5")); });
  PortHole port("p", "MESSAGE");
  *d >> port;
  EXPECT_EQ(port.ValueAt(0).AsDouble(), 2.5);
  EXPECT_EQ(d->errorFlag(), 0);

  // Reading stops at the point, so 42.9 gives 42. Had the value gone through PutDouble, the port
  // would return 42.9.
  auto i = Out("Int32", [](FakeInvocation& c) { c.Scalar(0, Value::Text("42.9")); });
  *i >> port;
  EXPECT_EQ(port.ValueAt(0).AsDouble(), 42.0) << "atoi, then PutInt";

  auto z = Out("Complex", [](FakeInvocation& c) { c.Scalar(0, Value::Complex(1, -2)); });
  *z >> port;
  EXPECT_EQ(port.ValueAt(0).AsComplex(), Complex(1, -2));
  // The parts are fetched from the result one by one rather than parsed from its text.
  EXPECT_GE(server_.Count(Op::kRealPart), 1u);
  EXPECT_GE(server_.Count(Op::kImagPart), 1u);
}

TEST_F(PortOutputTest, ScalarResultOfNoKnownTypeLeavesPortAndWalk) {
  auto call = Out("Bool", [](FakeInvocation& c) { c.Scalar(0, Value::Bool(true)); });
  PortHole port("p", "FLOAT");
  // A known value on the port, so that a write before the refusal would be noticed.
  port.ValueAt(0).PutDouble(1.25);
  EXPECT_EQ(Thrown([&] { *call >> port; }), "string:CM Error: Unknown type of Argument");
  EXPECT_EQ(call->errorFlag(), 1);
  EXPECT_EQ(port.ValueAt(0).AsDouble(), 1.25);
  // Extracting the same result as text shows that the walk did not step over it.
  std::string same;
  *call >> same;
  EXPECT_EQ(same, "True");
}

TEST_F(PortOutputTest, NoMoreResults) {
  auto call = Out("Double", [](FakeInvocation& c) { c.Scalar(0, Value::Double(1)); });
  PortHole port("p", "FLOAT");
  *call >> port;
  // Overwrites the delivered 1, so the final 5 proves that the refused extraction did not store
  // anything.
  port.ValueAt(0).PutDouble(5);
  EXPECT_EQ(Thrown([&] { *call >> port; }), "string:CM Error: No more arguments to output");
  EXPECT_EQ(call->errorFlag(), 1);
  EXPECT_EQ(port.ValueAt(0).AsDouble(), 5.0);
}

TEST_F(PortOutputTest, ArrayResultsBecomeOneRowMatrices) {
  {
    // A text that is no number reads as 0 and keeps its column, so the row stays as long as the
    // result.
    auto call = Out("Double[]", [](FakeInvocation& c) { c.Texts(0, {"1", "2.5", "x"}); });
    PortHole port("p", "MESSAGE");
    *call >> port;
    Envelope e;
    const auto* m = dynamic_cast<const FloatMatrix*>(Carried(port, e));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->numRows(), 1);
    ASSERT_EQ(m->numCols(), 3);
    EXPECT_EQ(std::vector<double>(m->RowData(0), m->RowData(0) + 3),
              (std::vector<double>{1.0, 2.5, 0.0}));
    EXPECT_EQ(server_.Count(Op::kNativeValues), 0u) << "not kind 2: texts only";
  }
  {
    // Integer elements are cut at the point as scalars are: 7.9 becomes 7.
    auto call = Out("Int32[]", [](FakeInvocation& c) { c.Texts(0, {"4", "-2", "7.9"}); });
    PortHole port("p", "MESSAGE");
    *call >> port;
    Envelope e;
    const auto* m = dynamic_cast<const IntMatrix*>(Carried(port, e));
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->numCols(), 3);
    EXPECT_EQ(std::vector<int>(m->RowData(0), m->RowData(0) + 3), (std::vector<int>{4, -2, 7}));
  }
}

TEST_F(PortOutputTest, ComplexElementTextsHaveTheirLastIRewritten) {
  // "-inf+1i" holds two letters i: only the last becomes j.
  auto call = Out("Complex[]", [](FakeInvocation& c) { c.Texts(0, {"1+2i", "3-4j", "-inf+1i"}); });
  PortHole port("p", "MESSAGE");
  *call >> port;
  Envelope e;
  const auto* m = dynamic_cast<const ComplexMatrix*>(Carried(port, e));
  ASSERT_NE(m, nullptr);
  ASSERT_EQ(m->numCols(), 3);
  EXPECT_EQ(m->RowData(0)[0], Complex(1, 2));
  EXPECT_EQ(m->RowData(0)[1], Complex(3, -4));
  EXPECT_EQ(m->RowData(0)[2], Complex(-kInf, 1));
}

TEST_F(PortOutputTest, UnreadableComplexTextPassesTheKernelErrorThrough) {
  auto call = Out("Complex[]", [](FakeInvocation& c) { c.Texts(0, {"1+2i", "x"}); });
  PortHole port("p", "MESSAGE");
  EXPECT_EQ(Thrown([&] { *call >> port; }),
            "string:COMPLEX parameter: cannot read \"x\": not a complex number");
  EXPECT_EQ(call->errorFlag(), 0);
  Envelope e;
  // All elements are read before the port is written, so a bad second element discards the good
  // first one as well.
  EXPECT_EQ(Carried(port, e), nullptr) << "nothing written";
  std::string same;
  *call >> same;  // the walk did not move
  EXPECT_EQ(same, "1+2i,x");
}

TEST_F(PortOutputTest, KindTwoResultsCopyTheirNativeValues) {
  PortHole port("p", "MESSAGE");
  // One port and one envelope serve all four results; each message read replaces the one before,
  // so a matrix is examined before the next extraction.
  Envelope e;
  auto d = Out(
      "Double[]",
      [](FakeInvocation& c) {
        c.Doubles(0, {1.5, -2.5});
      },
      2);
  *d >> port;
  const auto* fm = dynamic_cast<const FloatMatrix*>(Carried(port, e));
  ASSERT_NE(fm, nullptr);
  ASSERT_EQ(fm->numCols(), 2);
  EXPECT_EQ(fm->RowData(0)[1], -2.5);
  EXPECT_EQ(server_.Count(Op::kElementTextAt), 0u) << "kind 2: natives only";

  // Three columns after a row of two: each extraction brings a matrix of its own size instead of
  // refilling the old one.
  auto i = Out(
      "Int32[]",
      [](FakeInvocation& c) {
        c.Ints(0, {7, 8, 9});
      },
      2);
  *i >> port;
  const auto* im = dynamic_cast<const IntMatrix*>(Carried(port, e));
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(std::vector<int>(im->RowData(0), im->RowData(0) + 3), (std::vector<int>{7, 8, 9}));

  auto z = Out(
      "Complex[]",
      [](FakeInvocation& c) {
        // Four doubles make two elements, paired as (1, 2) and (3, -4), hence two columns.
        c.Complexes(0, {1, 2, 3, -4});
      },
      2);
  *z >> port;
  const auto* zm = dynamic_cast<const ComplexMatrix*>(Carried(port, e));
  ASSERT_NE(zm, nullptr);
  ASSERT_EQ(zm->numCols(), 2);
  EXPECT_EQ(zm->RowData(0)[0], Complex(1, 2));
  EXPECT_EQ(zm->RowData(0)[1], Complex(3, -4));

  // An empty result has no native type to compare, so a count of 0 together with that skips the
  // type check; otherwise this would be refused as a mismatch.
  auto none = Out(
      "Double[]", [](FakeInvocation& c) { c.Texts(0, {}); }, 2);
  *none >> port;  // no elements and no native form: an empty row
  const auto* em = dynamic_cast<const FloatMatrix*>(Carried(port, e));
  ASSERT_NE(em, nullptr);
  EXPECT_EQ(em->numCols(), 0);
}

// Refusals of array results: the port keeps its message, the walk stays.
TEST_F(PortOutputTest, ArrayResultRefusals) {
  // The flag column separates the two ways of refusing: the port check throws directly and leaves
  // 0, the others raise the flag first. Each result comes with the kind that leads it to its
  // check.
  struct Case {
    const char* what;
    const char* type;
    int kind;
    std::function<void(FakeInvocation&)> deliver;
    const char* port_type;
    const char* thrown;
    int flag;
  };
  const Case kCases[] = {
      {"no message port", "Double[]", 0, [](FakeInvocation& c) { c.Texts(0, {"1"}); }, "FLOAT",
       "string:CM Error: Wrong output type, expecting a matrix type", 0},
      {"no matrix type word", "Bool[]", 0, [](FakeInvocation& c) { c.Texts(0, {"True"}); },
       "MESSAGE", "string:CM Error: Unknown Array type of Argument", 1},
      {"natives of another type", "Double[]", 2,
       [](FakeInvocation& c) {
         c.Ints(0, {1, 2});
       },
       "MESSAGE",
       "string:CM Error: Native element type of the result does not match its array type", 1},
      {"kind 2 without natives", "Complex[]", 2, [](FakeInvocation& c) { c.Texts(0, {"1+2i"}); },
       "MESSAGE",
       "string:CM Error: Native element type of the result does not match its array type", 1},
      {"negative element count", "Double[]", 0,
       [](FakeInvocation& c) {
         // A count past the int range reads as negative; nothing may be read.
         static const double one = 1.0;
         // The count is 2147483649, which wraps to -2147483647 in a 32-bit int. Only one double
         // lies behind the pointer, so the refusal has to come before a matrix is sized or an
         // element read.
         halvo::ResultValue& r = c.results.at(0);
         r.present = true;
         r.is_array = true;
         r.native_type = halvo::NativeType::kDouble;
         r.native_begin = &one;
         r.native_count = (size_t{1} << 31) + 1;
       },
       "MESSAGE", "string:CM Error: Negative element count of the array result", 1},
  };
  for (const Case& c : kCases) {
    auto call = Out(c.type, c.deliver, c.kind);
    PortHole port("p", c.port_type);
    port.ValueAt(0).PutDouble(1.25);
    // The port holds this matrix beside the 1.25 put above, so both can be checked afterwards.
    // Comparing pointers shows that the message was not replaced, even by an equal one.
    FloatMatrix* before = WriteMatrix<FloatMatrix>(port, 1, 1);
    EXPECT_EQ(Thrown([&] { *call >> port; }), c.thrown) << c.what;
    EXPECT_EQ(call->errorFlag(), c.flag) << c.what;
    Envelope e;
    EXPECT_EQ(Carried(port, e), before) << c.what << ": port untouched";
    EXPECT_EQ(port.ValueAt(0).AsDouble(), 1.25) << c.what;
    // Here the port was at fault, not the result, so a port of the right type must receive that
    // same result.
    if (c.port_type == std::string("FLOAT")) {
      PortHole good("q", "MESSAGE");
      *call >> good;  // the same result, now into a port that takes matrices
      EXPECT_NE(Carried(good, e), nullptr);
    } else {
      // Had the walk moved past the only result, the second attempt would report that there are no
      // more arguments instead of repeating the error.
      EXPECT_EQ(Thrown([&] { *call >> port; }), c.thrown) << c.what << ": the walk stayed";
    }
  }
}

}  // namespace

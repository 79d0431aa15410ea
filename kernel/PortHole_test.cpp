/*
 * Checks that a port converts scalars into its declared kind, and that it owns the messages
 * written to it while sharing them with envelopes. The scalar tests put values of one kind and
 * read them back as another, including saturation, NaN and the MESSAGE port that adopts the kind
 * put. The ownership tests pass heap-allocated messages by reference and let port and envelopes
 * release them. Unknown type names and non-zero delays must throw std::string.
 */
#include "PortHole.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "Matrix.h"

namespace {

// A message that counts its destructions, to check who deletes it.
class CountedMessage : public Message {
 public:
  explicit CountedMessage(int* deleted) : deleted_(deleted) {}
  ~CountedMessage() override { ++*deleted_; }
  DataType DataTypeId() const override { return FLOAT_MATRIX; }

 private:
  // Points to the test's counter, which must outlive the message because the destructor writes to
  // it.
  int* deleted_;
};

TEST(PortHoleTest, ScalarPortsKeepTheirKind) {
  PortHole ip("in", "INT");
  PortValue& i = ip.ValueAt(0);
  EXPECT_STREQ(i.DataTypeName(), "INT");
  EXPECT_EQ(i.AsInt(), 0);
  i.PutDouble(2.7);
  EXPECT_EQ(i.AsInt(), 2);
  EXPECT_EQ(i.AsDouble(), 2.0);  // converted on the way in
  i.PutComplex(Complex(3, 4));
  // The magnitude of 3+4i is 5, and the INT port keeps that, so the complex read gives 5+0i, not
  // the number that was put.
  EXPECT_EQ(i.AsInt(), 5);
  EXPECT_EQ(i.AsComplex(), Complex(5, 0));

  PortHole fp("x", "FLOAT");
  PortValue& f = fp.ValueAt(0);
  f.PutInt(3);
  EXPECT_EQ(f.AsDouble(), 3.0);
  f.PutDouble(-2.5);
  EXPECT_EQ(f.AsInt(), -2);  // toward zero
  EXPECT_EQ(f.AsComplex(), Complex(-2.5, 0));
  f.PutComplex(Complex(3, 4));
  EXPECT_EQ(f.AsDouble(), 5.0);

  PortHole cp("z", "COMPLEX");
  PortValue& c = cp.ValueAt(0);
  c.PutComplex(Complex(1, -2));
  EXPECT_EQ(c.AsComplex(), Complex(1, -2));
  // The magnitude goes through a square root, so the check allows for rounding, unlike the exact
  // ones around it.
  EXPECT_DOUBLE_EQ(c.AsDouble(), std::sqrt(5.0));
  c.PutInt(7);
  EXPECT_EQ(c.AsComplex(), Complex(7, 0));
}

TEST(PortHoleTest, IntReadsSaturateAndNaNIsZero) {
  PortHole fp("x", "FLOAT");
  PortValue& f = fp.ValueAt(0);
  const struct {
    double in;
    int out;
  } kCases[] = {{1e300, INT_MAX},
                {-1e300, INT_MIN},
                {std::numeric_limits<double>::quiet_NaN(), 0},
                {std::numeric_limits<double>::infinity(), INT_MAX},
                {-2147483648.9, INT_MIN},
                {2147483647.9, INT_MAX}};
  // The last two inputs lie just outside the int range by a fraction, so the clamp has to act
  // before truncation.
  for (const auto& k : kCases) {
    f.PutDouble(k.in);
    EXPECT_EQ(f.AsInt(), k.out) << k.in;
  }
}

TEST(PortHoleTest, MessagePortKeepsTheScalarKindPut) {
  PortHole mp("m", "MESSAGE");
  PortValue& m = mp.ValueAt(0);
  EXPECT_EQ(m.AsDouble(), 0.0);
  m.PutDouble(2.5);
  EXPECT_EQ(m.AsDouble(), 2.5);
  m.PutComplex(Complex(1, 2));
  EXPECT_EQ(m.AsComplex(), Complex(1, 2));
  Envelope e;
  // Scalar puts leave the message slot alone, so the envelope stays empty even on a MESSAGE port.
  m.ReadMessage(e);
  EXPECT_TRUE(e.empty());
}

TEST(PortHoleTest, WrittenMessageIsOwnedByThePortAndSharedWithEnvelopes) {
  // Declared before `kept`, so it is destroyed after it and the counter is still there when the
  // last message goes.
  int deleted = 0;
  Envelope kept;
  {
    PortHole mp("m", "MESSAGE");
    PortValue& m = mp.ValueAt(0);
    Message* first = new CountedMessage(&deleted);
    m.WriteMessage(*first);
    // Were the same pointer adopted twice, the first message would be destroyed here while still
    // in use.
    m.WriteMessage(*first);  // the same message again: no second owner
    Envelope e;
    m.ReadMessage(e);
    ASSERT_FALSE(e.empty());
    EXPECT_EQ(e.myData(), first);
    // This copy outlives the port, and keeps the first message alive after the block ends.
    kept = e;

    m.WriteMessage(*new CountedMessage(&deleted));  // replaces the first
    EXPECT_EQ(deleted, 0) << "the envelope still holds the first";
    // Refilling `e` drops its share of the first message, which leaves `kept` as the sole holder.
    m.ReadMessage(e);
    EXPECT_NE(e.myData(), first);
  }
  // At the end of the block `e` and the port release the second message, which brings the count to
  // 1. The first goes only when `kept` is emptied.
  EXPECT_EQ(deleted, 1) << "the port's message goes with the port";
  kept = Envelope();
  EXPECT_EQ(deleted, 2);
}

TEST(PortHoleTest, ScalarPortKeepsAWrittenMessageBesideItsValue) {
  PortHole fp("x", "FLOAT");
  PortValue& f = fp.ValueAt(0);
  f.PutDouble(1.5);
  f.WriteMessage(*new FloatMatrix(1, 2));
  EXPECT_EQ(f.AsDouble(), 1.5);
  Envelope e;
  f.ReadMessage(e);
  ASSERT_NE(e.myData(), nullptr);
  EXPECT_EQ(e.myData()->DataTypeId(), FLOAT_MATRIX);
}

TEST(PortHoleTest, ReadMessageEmptiesAFullEnvelopeWhenThereIsNone) {
  PortHole mp("m", "MESSAGE");
  mp.ValueAt(0).WriteMessage(*new IntMatrix(1, 1));
  Envelope e;
  mp.ValueAt(0).ReadMessage(e);
  ASSERT_FALSE(e.empty());
  // A fresh port has no message, and reading from it must clear the matrix left in `e` from the
  // first port.
  PortHole other("o", "MESSAGE");
  other.ValueAt(0).ReadMessage(e);
  EXPECT_TRUE(e.empty());
}

TEST(PortHoleTest, RefusesUnknownTypesAndDelays) {
  EXPECT_THROW(PortHole("p", "ANYTYPE"), std::string);
  EXPECT_THROW(PortHole("p", nullptr), std::string);
  EXPECT_THROW(PortValue("float"), std::string);
  PortHole p("p", "INT");
  EXPECT_THROW(p.ValueAt(1), std::string);
  EXPECT_EQ(p.name(), "p");
}

}  // namespace

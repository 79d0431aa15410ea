/*
 * Streams Arrays into and out of a KsMethodInterface bound to a fake server, then checks the
 * elements, the error flag and the position of the walk. A test first describes the signature in
 * arguments_ or results_ and the delivered values in deliver_, and only then asks Bind or Called
 * for the call. Input is judged by the writes the fake recorded, output by the buffer the Array
 * holds afterwards. Failure tests also repeat the operation, since a failed step must leave the
 * walk where it was. A buffer obtained from operator>> belongs to the test, which passes it to Own
 * or frees it itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/testing/fake_server.h"
#include "halvo/testing/thrown.h"
#include "ksinst/testing/conversion_test.h"

namespace {

using halvo::NativeType;
using halvo::Op;
using halvo::ResultValue;
using halvo::testing::FakeArg;
using halvo::testing::FakeInvocation;
using halvo::testing::FakeServer;
using halvo::testing::Thrown;

using Strings = std::vector<std::string>;

// Methods "In" (arguments `arguments_`) and "Out" (results `results_`,
// filled by `deliver_`) of the shared fixture; the buffers that the tests'
// arrays receive are freed at the end.
class ArrayConversionsTest : public ksinst::testing::ConversionTest {
 protected:
  ~ArrayConversionsTest() override {
    // The stored Arrays are copies that share the buffer pointer with the test's own Array. A
    // buffer therefore must be registered once only and not freed by the test as well, and an
    // Array over a stack buffer must never be registered.
    for (Array& a : owned_) a.free();
  }

  // Remembers an Array whose buffer the fixture frees at the end.
  void Own(const Array& a) { owned_.push_back(a); }

  std::vector<Array> owned_;
};

// Sources for the input tables: one Array per element type, three elements.
struct Sources {
  // Three different values, so that a skipped, repeated or swapped element shows in the recorded
  // writes.
  int ints[3] = {1, 2, 3};
  // -2.5 tells truncation toward zero (-2) from rounding down (-3), and 0.0 is the one element
  // that must become false as a bool.
  double doubles[3] = {1.5, -2.5, 0.0};
  // The magnitudes are easy to check: sqrt(1 + 4) = 2.236..., sqrt(9 + 16) = 5, and 0.
  Complex complexes[3] = {Complex(1, 2), Complex(-3, 4), Complex(0, 0)};
  bool bools[3] = {true, false, true};
  // 255 would turn into -1 if a byte were handled as signed on the way.
  unsigned char bytes[3] = {7, 255, 0};
};

// --- input ------------------------------------------------------------------

TEST_F(ArrayConversionsTest, InputPassesEachElementAsTheArgumentsRowSays) {
  Sources s;
  // These Arrays only point into `s`, so none of them goes to Own. Counts 0 and -2 both keep the
  // element loop of operator<< from running and make PassAtOnce decline.
  const Array ints(s.ints, 3), doubles(s.doubles, 3), complexes(s.complexes, 3), bools(s.bools, 3),
      bytes(s.bytes, 3), empty(s.ints, 0), negative(s.ints, -2);
  struct Case {
    const char* name;
    // Name, type name, whether it is an array, and the kind. Kind 2 is what IsOfNativeLibrary
    // recognises, so those rows expect AddComplex and the texts True and False.
    FakeArg arg;
    Array source;
    // The complete list of writes in order. Clear leads it even for an empty source, because
    // operator<< clears an array argument before looking at the elements.
    Strings want;
  };
  // The rows named "X before Y" fix which word wins when a type name holds two: "ComplexDouble[]"
  // is a Double row, so Complex(-3, 4) arrives as 5. The kind-2 complex row has the row and
  // element type PassAtOnce asks for, yet one AddComplex per element is wanted, so passing at once
  // must report the same writes as passing singly.
  const Case cases[] = {
      {"ints into Double",
       {"x", "Double[]", true},
       ints,
       {"Clear", "SetValue(double 1)", "SetValue(double 2)", "SetValue(double 3)"}},
      {"complex magnitudes into Double",
       {"x", "Double[]", true},
       complexes,
       {"Clear", "SetValue(double 2.23606797749979)", "SetValue(double 5)", "SetValue(double 0)"}},
      {"doubles into Int32",
       {"x", "Int32[]", true},
       doubles,
       {"Clear", "SetValue(int 1)", "SetValue(int -2)", "SetValue(int 0)"}},
      {"kind-2 Int32",
       {"x", "Int32[]", true, 2},
       bools,
       {"Clear", "SetValue(int 1)", "SetValue(int 0)", "SetValue(int 1)"}},
      {"complex",
       {"x", "Complex[]", true},
       complexes,
       {"Clear", "SetValue(complex 1,2)", "SetValue(complex -3,4)", "SetValue(complex 0,0)"}},
      {"kind-2 complex",
       {"x", "Complex[]", true, 2},
       complexes,
       {"Clear", "AddComplex(complex 1,2)", "AddComplex(complex -3,4)", "AddComplex(complex 0,0)"}},
      {"ints into Complex",
       {"x", "Complex[]", true},
       ints,
       {"Clear", "SetValue(complex 1,0)", "SetValue(complex 2,0)", "SetValue(complex 3,0)"}},
      {"bool",
       {"x", "Bool[]", true},
       bools,
       {"Clear", "SetValue(bool true)", "SetValue(bool false)", "SetValue(bool true)"}},
      {"kind-2 bool as texts",
       {"x", "Bool[]", true, 2},
       bools,
       {"Clear", "SetValue(text True)", "SetValue(text False)", "SetValue(text True)"}},
      {"doubles into Bool",
       {"x", "Bool[]", true},
       doubles,
       {"Clear", "SetValue(bool true)", "SetValue(bool true)", "SetValue(bool false)"}},
      {"bytes into Byte",
       {"x", "Byte[]", true},
       bytes,
       {"Clear", "SetValue(byte 7)", "SetValue(byte 255)", "SetValue(byte 0)"}},
      {"kind-2 bytes",
       {"x", "Byte[]", true, 2},
       ints,
       {"Clear", "SetValue(byte 1)", "SetValue(byte 2)", "SetValue(byte 3)"}},
      {"bytes into Double read -1.0",
       {"x", "Double[]", true},
       bytes,
       {"Clear", "SetValue(double -1)", "SetValue(double -1)", "SetValue(double -1)"}},
      {"bytes into Int32 read -1",
       {"x", "Int32[]", true},
       bytes,
       {"Clear", "SetValue(int -1)", "SetValue(int -1)", "SetValue(int -1)"}},
      {"Double before Complex",
       {"x", "ComplexDouble[]", true},
       complexes,
       {"Clear", "SetValue(double 2.23606797749979)", "SetValue(double 5)", "SetValue(double 0)"}},
      {"Int32 before Bool",
       {"x", "BoolInt32[]", true},
       bools,
       {"Clear", "SetValue(int 1)", "SetValue(int 0)", "SetValue(int 1)"}},
      {"Double before Int32",
       {"x", "Int32Double[]", true},
       ints,
       {"Clear", "SetValue(double 1)", "SetValue(double 2)", "SetValue(double 3)"}},
      {"Complex before Bool",
       {"x", "BoolComplex[]", true},
       ints,
       {"Clear", "SetValue(complex 1,0)", "SetValue(complex 2,0)", "SetValue(complex 3,0)"}},
      {"Bool before Byte",
       {"x", "ByteBool[]", true},
       ints,
       {"Clear", "SetValue(bool true)", "SetValue(bool true)", "SetValue(bool true)"}},
      {"count 0", {"x", "Double[]", true}, empty, {"Clear"}},
      {"negative count", {"x", "Double[]", true}, negative, {"Clear"}},
      {"array of no type", {"x", "Int32[]", true}, Array(), {"Clear"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redefine();
    // The second argument is never filled. It gives the input index a real argument to stop at
    // after the array went into the first.
    arguments_ = {c.arg, {"next", "Double"}};
    auto call = Bind("In");
    ArgResultInterface* x = call->method()->ArgumentAt(0);
    // A copy, because operator<< takes a non-const reference and the table is const. It also
    // leaves c.source as the reference for the type check below.
    Array source = c.source;
    *call << source;
    EXPECT_EQ(Writes(x), c.want);
    // operator<< asks for the kind before its element loop and keeps the answer, so the number of
    // elements has no influence on this count.
    EXPECT_EQ(server_.Count(Op::kIsKind, x), 1u) << "asked once, also for no element";
    // A whole array uses up one argument, however many elements it has.
    EXPECT_EQ(call->inputIndex(), 1u);
    EXPECT_EQ(call->errorFlag(), 0);
    EXPECT_EQ(source.m_elementType, c.source.m_elementType) << "the Array is not changed";
  }
}

TEST_F(ArrayConversionsTest, ObjectArgumentTakesDoublesWithoutBeingCleared) {
  Sources s;
  // The kind is asked for but does not change what is passed, so both kinds must give the same
  // writes.
  for (int kind : {0, 2}) {
    SCOPED_TRACE(kind);
    Redefine();
    arguments_ = {{"o", "SomeObject", false, kind}};
    auto call = Bind("In");
    ArgResultInterface* o = call->method()->ArgumentAt(0);
    // An int source shows the conversion: elements go through getDoubleElement, so 1 and 2 arrive
    // as doubles.
    Array source(s.ints, 2);
    ::testing::internal::CaptureStderr();
    *call << source;
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Found object type\n");
    // No Clear in the list: the object branch of operator<< returns before the line that clears
    // array arguments.
    EXPECT_EQ(Writes(o), (Strings{"SetValue(double 1)", "SetValue(double 2)"}));
    EXPECT_EQ(server_.Count(Op::kIsKind, o), 1u);
    EXPECT_EQ(call->inputIndex(), 1u);
    EXPECT_EQ(call->errorFlag(), 0);
  }
}

TEST_F(ArrayConversionsTest, InputFailures) {
  Sources s;
  // One argument for each way to fail: an array whose type has no known word, a plain value, and a
  // Double array that works until the client fails. Each block binds anew and so starts at the
  // first argument.
  arguments_ = {{"x", "String[]", true}, {"d", "Double"}, {"y", "Double[]", true}};
  {  // array argument, no type word: cleared
    auto call = Bind("In");
    ArgResultInterface* x = call->method()->ArgumentAt(0);
    // An old value makes the clearing visible: operator<< clears the argument before it finds the
    // row unknown, so the value is lost although the call fails.
    x->SetValue("old");
    // Forgets the SetValue above, so that Writes lists only what operator<< did.
    server_.ClearCalls();
    Array source(s.doubles, 3);
    EXPECT_EQ(Thrown([&] { *call << source; }), "string:CM Error: Unknown array type of Argument");
    EXPECT_EQ(call->errorFlag(), 1);
    // The index moves as the last step of operator<<, so a failed argument remains the current
    // one.
    EXPECT_EQ(call->inputIndex(), 0u);
    EXPECT_EQ(Writes(x), Strings{"Clear"});
    EXPECT_EQ(x->ElementCount(), 0);
  }
  {  // non-array argument without "Object": untouched
    auto call = Bind("In");
    *call << 1.0;  // fills x; d is next
    ArgResultInterface* d = call->method()->ArgumentAt(1);
    d->SetValue(4.5);
    server_.ClearCalls();
    Array source(s.doubles, 3);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Thrown([&] { *call << source; }), "string:CM Error: Expect array type of Argument");
    // The object notice is printed only after the type name passed the test for "Object", so a
    // plain Double must fail without it.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(call->errorFlag(), 1);
    EXPECT_EQ(call->inputIndex(), 1u);
    EXPECT_EQ(Writes(d), Strings{});
    EXPECT_EQ(d->ValueText(), "4.5");
  }
  {  // every argument filled: untouched
    auto call = Bind("In");
    *call << 1.0 << 2.0;
    Array first(s.doubles, 3);
    *call << first;
    server_.ClearCalls();
    EXPECT_EQ(Thrown([&] { *call << first; }), "string:CM Error: Too many input arguments");
    EXPECT_EQ(call->errorFlag(), 1);
    EXPECT_EQ(call->inputIndex(), 3u);
    // checkInput fails before the current argument is looked up. This count has to come before the
    // ArgumentAt call below, which would add to it.
    EXPECT_EQ(server_.Count(Op::kArgumentAt), 0u);
    EXPECT_EQ(server_.Count(Op::kClear), 0u);
    EXPECT_EQ(call->method()->ArgumentAt(2)->ElementCount(), 3);
  }
  {  // a client failure in the middle: passes unchanged, keeps what was passed
    auto call = Bind("In");
    *call << 1.0 << 2.0;
    ArgResultInterface* y = call->method()->ArgumentAt(2);
    server_.ClearCalls();
    // The 2 is the number of SetValue calls that still succeed: the first two elements arrive and
    // the third throws.
    server_.FailOn(Op::kSetValue, FakeServer::String("full"), 2);
    Array source(s.doubles, 3);
    EXPECT_EQ(Thrown([&] { *call << source; }), "string:full");
    // The flag is set by the interface's own fail(). An exception from the client passes through
    // operator<< without touching it.
    EXPECT_EQ(call->errorFlag(), 0);
    EXPECT_EQ(call->inputIndex(), 2u);
    EXPECT_EQ(y->ElementCount(), 2);
    *call << source;  // the same argument again
    // 3 and not 5: the second attempt clears the argument first, so the two elements left by the
    // failed one do not add up with the new ones.
    EXPECT_EQ(y->ElementCount(), 3);
    EXPECT_EQ(call->inputIndex(), 3u);
  }
}

// --- output -----------------------------------------------------------------

// What one result delivers.
using Delivery = std::function<void(FakeInvocation&, size_t)>;

Delivery Texts(Strings texts) {
  // The texts are captured by value, since the Delivery runs after the vector passed in may be
  // gone. `r` is the index of the result to fill.
  return [texts](FakeInvocation& c, size_t r) { c.Texts(r, texts); };
}

// The expected elements, compared through the buffer of the expected code.
struct Expected {
  // One of the element type codes of Array. It also decides which of the typed pointers is
  // compared.
  int code;
  std::vector<Complex> elements;  // real part for scalar codes
};

void ExpectElements(const Array& a, const Expected& want) {
  // Type and size are asserted, not just expected, because the loop below would otherwise read
  // through the wrong pointer or past the end. An ASSERT leaves only this function; the calling
  // test goes on.
  ASSERT_EQ(a.m_elementType, want.code);
  ASSERT_EQ(a.m_size, static_cast<int>(want.elements.size()));
  for (size_t k = 0; k < want.elements.size(); ++k) {
    SCOPED_TRACE("element " + std::to_string(k));
    const Complex& e = want.elements[k];
    switch (want.code) {
      case Array::kInt:
        EXPECT_EQ(a.m_intArray[k], static_cast<int>(e.real()));
        break;
      case Array::kDouble:
        // Compared exactly, without tolerance: the expected values are meant to come through
        // conversion or copy unchanged.
        EXPECT_EQ(a.m_doubleArray[k], e.real());
        break;
      case Array::kComplex:
        EXPECT_EQ(a.m_complexArray[k].real(), e.real());
        EXPECT_EQ(a.m_complexArray[k].imag(), e.imag());
        break;
      case Array::kBool:
        // A bool is written as a number in the tables, 1 for true and 0 for false.
        EXPECT_EQ(a.m_boolArray[k], e.real() != 0.0);
        break;
      case Array::kByte:
        EXPECT_EQ(a.m_byteArray[k], static_cast<unsigned char>(e.real()));
        break;
    }
  }
}

std::vector<Complex> Reals(std::vector<double> v) {
  std::vector<Complex> out;
  // Each number becomes a real part with imaginary part 0, so scalar and complex rows can share
  // one Expected type.
  for (double d : v) out.emplace_back(d, 0.0);
  return out;
}

struct OutputCase {
  const char* name;
  FakeArg result;
  // Receives the index of the result under test, which differs between the tests that use this
  // struct: 1 in the first, 0 in the second.
  Delivery deliver;
  Expected want;
};

TEST_F(ArrayConversionsTest, OutputFillsANewBufferAsTheResultsRowSays) {
  // Byte texts keep the low 8 bits: 300 - 256 = 44, and -1 gives 255. In "2-infi" the imaginary
  // text is cut at its last "i", leaving "-inf"; a cut at the first would leave "-" and read 0.
  // "junk" follows "-2.5i" because the part texts are reused between elements, and a leftover
  // would show as -2.5. The row with texts only stays zero since a kind-2 result is filled from
  // its native range, here empty, and never from texts.
  const OutputCase cases[] = {
      // Element texts.
      {"Int32 texts by atoi",
       {"r", "Int32[]", true},
       Texts({"12abc", "abc", "3.9", " -4"}),
       {Array::kInt, Reals({12, 0, 3, -4})}},
      {"Int32 texts saturate",
       {"r", "Int32[]", true},
       Texts({"99999999999", "-99999999999"}),
       {Array::kInt, Reals({INT_MAX, INT_MIN})}},
      {"Double texts by atof",
       {"r", "Double[]", true},
       Texts({"2.5e2", "abc", "-0.5x"}),
       {Array::kDouble, Reals({250, 0, -0.5})}},
      {"Bool texts",
       {"r", "Bool[]", true},
       Texts({"TRUE", "1", "false", "True", " true", "yes"}),
       {Array::kBool, Reals({1, 0, 0, 1, 0, 0})}},
      {"Byte texts, low 8 bits",
       {"r", "Byte[]", true},
       Texts({"7", "300", "-1"}),
       {Array::kByte, Reals({7, 44, 255})}},
      {"Complex texts",
       {"r", "Complex[]", true},
       Texts({"1+2.5i", "4", "i", "(1, 2)", "3-4j", "-2.5i", "junk", "2-infi"}),
       {Array::kComplex,
        {Complex(1, 2.5), Complex(4, 0), Complex(0, 0), Complex(1, 2), Complex(3, -4),
         Complex(0, -2.5), Complex(0, 0), Complex(2, -HUGE_VAL)}}},
      {"Double before Complex",
       {"r", "ComplexDouble[]", true},
       Texts({"1.5"}),
       {Array::kDouble, Reals({1.5})}},
      {"Int32 before Byte",
       {"r", "ByteInt32[]", true},
       Texts({"300"}),
       {Array::kInt, Reals({300})}},
      {"Double before Int32",
       {"r", "Int32Double[]", true},
       Texts({"1.5"}),
       {Array::kDouble, Reals({1.5})}},
      {"Complex before Bool",
       {"r", "BoolComplex[]", true},
       Texts({"1+2i"}),
       {Array::kComplex, {Complex(1, 2)}}},
      {"Bool before Byte", {"r", "ByteBool[]", true}, Texts({"true"}), {Array::kBool, Reals({1})}},
      {"no elements", {"r", "Double[]", true}, Texts({}), {Array::kDouble, {}}},
      // Native buffers of kind-2 results.
      {"kind-2 doubles",
       {"r", "Double[]", true, 2},
       [](FakeInvocation& c, size_t r) {
         c.Doubles(r, {1.5, -2});
       },
       {Array::kDouble, Reals({1.5, -2})}},
      {"kind-2 ints",
       {"r", "Int32[]", true, 2},
       [](FakeInvocation& c, size_t r) {
         c.Ints(r, {7, -8, INT_MIN});
       },
       {Array::kInt, Reals({7, -8, INT_MIN})}},
      {"kind-2 complex pairs",
       {"r", "Complex[]", true, 2},
       [](FakeInvocation& c, size_t r) {
         // Four doubles make two elements, real and imaginary part in turn.
         c.Complexes(r, {1, 2, -3, 4});
       },
       {Array::kComplex, {Complex(1, 2), Complex(-3, 4)}}},
      {"kind-2 bool texts",
       {"r", "Bool[]", true, 2},
       [](FakeInvocation& c, size_t r) {
         // Bools arrive as strings, so they are converted one by one and not copied as a block.
         // Only "true" in any letter case counts, hence "1" reads false.
         c.BoolTexts(r, {"True", "false", "TRUE", "1"});
       },
       {Array::kBool, Reals({1, 0, 1, 0})}},
      {"kind-2 bytes",
       {"r", "Byte[]", true, 2},
       [](FakeInvocation& c, size_t r) {
         c.Bytes(r, {0, 255, 7});
       },
       {Array::kByte, Reals({0, 255, 7})}},
      // A kind-2 result without a native form: the buffer stays zero.
      {"kind-2 texts only",
       {"r", "Double[]", true, 2},
       Texts({"5", "6"}),
       {Array::kDouble, Reals({0, 0})}},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Redefine();
    // The first entry, marked by its last field, is passed over by the output walk. The result
    // under test therefore has index 1, and "after" has index 2.
    results_ = {{"in", "Double[]", true, 0, true}, c.result, {"after", "String"}};
    deliver_ = [&c](FakeInvocation& call) {
      c.deliver(call, 1);
      call.Scalar(2, halvo::Value::Text("after"));
    };
    auto call = Called();
    // The Array starts out over a stack buffer. operator>> must replace the pointer without
    // freeing or filling what it pointed to.
    int old[2] = {5, 6};
    Array array(old, 2);
    *call >> array;
    // Registered only after the read: before it, the Array still points to `old`, which must not
    // be freed.
    Own(array);
    ExpectElements(array, c.want);
    if (array.m_elementType == Array::kInt) {
      EXPECT_NE(array.m_intArray, old);
    }
    EXPECT_EQ(old[0], 5) << "the old buffer stays the caller's, untouched";
    EXPECT_EQ(call->errorFlag(), 0);
    std::string next;
    *call >> next;  // the walk moved on by one result
    EXPECT_EQ(next, "after");
  }
}

TEST_F(ArrayConversionsTest, OutputNeverWritesPastTheElementCount) {
  const OutputCase cases[] = {
      {"kind-2, more native values than the count",
       {"r", "Bool[]", true, 2},
       [](FakeInvocation& c, size_t r) {
         c.BoolTexts(r, {"true", "true", "true"});
         // Three texts but a count of 2: the buffer has room for two elements, so storing the
         // third would write past its end.
         c.results.at(r).native_count = 2;  // ElementCount() answers 2
       },
       {Array::kBool, Reals({1, 1})}},
      {"kind-2, fewer native values than the count",
       {"r", "Bool[]", true, 2},
       [](FakeInvocation& c, size_t r) {
         c.BoolTexts(r, {"true"});
         // One text for a count of 3: elements 1 and 2 have no value to take and must read false
         // from the zeroing before the fill.
         c.results.at(r).native_count = 3;
       },
       {Array::kBool, Reals({1, 0, 0})}},
      {"kind-2 doubles, nothing counted",
       {"r", "Double[]", true, 2},
       [](FakeInvocation& c, size_t r) {
         c.Doubles(r, {1, 2, 3});
         // With n = 0 there is no delivered buffer to take and no element to copy, although three
         // doubles are there.
         c.results.at(r).present = false;  // ElementCount() answers 0
       },
       {Array::kDouble, {}}},
      {"texts, nothing counted",
       {"r", "Int32[]", true},
       [](FakeInvocation& c, size_t r) {
         c.Texts(r, {"1", "2"});
         // The text loop tests its index against the count before it reads, so with count 0
         // neither text is stored.
         c.results.at(r).present = false;
       },
       {Array::kInt, {}}},
  };
  for (const OutputCase& c : cases) {
    SCOPED_TRACE(c.name);
    Redefine();
    results_ = {c.result};
    deliver_ = [&c](FakeInvocation& call) { c.deliver(call, 0); };
    auto call = Called();
    Array array;
    *call >> array;
    Own(array);
    ExpectElements(array, c.want);
    EXPECT_EQ(call->errorFlag(), 0);
  }
}

TEST_F(ArrayConversionsTest, OutputBufferIsReleasedWithFreeEvenWhenEmpty) {
  results_ = {{"r", "Double[]", true}, {"s", "Int32[]", true}};
  deliver_ = [](FakeInvocation& call) {
    call.Texts(0, {});
    call.Texts(1, {"1", "2"});
  };
  auto call = Called();
  Array array;
  *call >> array;
  EXPECT_EQ(array.m_elementType, Array::kDouble);
  EXPECT_EQ(array.getSize(), 0);
  // new[] with zero elements still yields a non-null pointer that has to be released, so an empty
  // result needs free() like a filled one.
  EXPECT_NE(array.m_doubleArray, nullptr);
  // Has to come before the next read, which replaces the pointer without releasing the old buffer.
  array.free();  // the leak checker tells if this were not the buffer's owner
  *call >> array;
  EXPECT_EQ(array.m_elementType, Array::kInt);
  EXPECT_EQ(array.getIntElement(1), 2);
  array.free();
}

// Array fields compared one by one: "untouched" means all seven.
void ExpectSameArray(const Array& a, const Array& b) {
  // Pointers are compared, not what they point to. Tests that care about the contents check the
  // old buffer separately.
  EXPECT_EQ(a.m_elementType, b.m_elementType);
  EXPECT_EQ(a.m_size, b.m_size);
  EXPECT_EQ(a.m_intArray, b.m_intArray);
  EXPECT_EQ(a.m_doubleArray, b.m_doubleArray);
  EXPECT_EQ(a.m_complexArray, b.m_complexArray);
  EXPECT_EQ(a.m_boolArray, b.m_boolArray);
  EXPECT_EQ(a.m_byteArray, b.m_byteArray);
}

TEST_F(ArrayConversionsTest, OutputFailuresLeaveTheArrayAndTheWalk) {
  // Static, so that the captureless delivery functions below can name it and the pointer they
  // store stays valid.
  static const double kNever[1] = {0};
  struct Case {
    const char* name;
    FakeArg result;
    std::function<void(FakeInvocation&)> deliver;
    // The form in which Thrown reports an exception: "string:" and the message for a thrown
    // std::string, "bad_alloc" for a failed allocation.
    std::string thrown;
    // 1 where the interface itself refuses through fail(), 0 where the exception comes from the
    // allocation.
    int flag;
  };
  const Case cases[] = {
      {"result not array-valued",
       {"r", "Double"},
       [](FakeInvocation& c) { c.Scalar(0, halvo::Value::Double(1)); },
       "string:CM Error: Expect array type of Argument",
       1},
      {"no type word",
       {"r", "String[]", true},
       [](FakeInvocation& c) { c.Texts(0, {"a"}); },
       "string:CM Error: Unknown array type of Argument",
       1},
      {"type word in the wrong case",
       {"r", "double[]", true},
       [](FakeInvocation& c) { c.Texts(0, {"1"}); },
       "string:CM Error: Unknown array type of Argument",
       1},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  // A negative ElementCount() in every row.
  for (const char* type : {"Double[]", "Int32[]", "Complex[]", "Bool[]", "Byte[]"}) {
    // NewBuffer throws on the negative count while the argument of setArray is still being
    // computed, so the Array is not touched. This happens before native types are compared, which
    // is why kDouble will do for all five rows.
    all.push_back({type,
                   {"r", type, true, 2},
                   [](FakeInvocation& c) {
                     ResultValue& r = c.results.at(0);
                     r.present = true;
                     r.is_array = true;
                     r.native_type = NativeType::kDouble;
                     r.native_begin = kNever;           // never read
                     r.native_count = size_t{1} << 31;  // ElementCount() answers INT_MIN
                   },
                   "bad_alloc",
                   0});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    Redefine();
    results_ = {c.result};
    deliver_ = c.deliver;
    auto call = Called();
    int old[1] = {9};
    Array array(old, 1);
    // The copy takes over the pointers, not the elements, and so records exactly what the Array
    // referred to before the failure.
    const Array before = array;
    EXPECT_EQ(Thrown([&] { *call >> array; }), c.thrown);
    EXPECT_EQ(call->errorFlag(), c.flag);
    ExpectSameArray(array, before);
    EXPECT_EQ(old[0], 9);
    // The walk stayed on that result: the same failure again.
    EXPECT_EQ(Thrown([&] { *call >> array; }), c.thrown);
    ExpectSameArray(array, before);
  }
}

TEST_F(ArrayConversionsTest, NoOutputLeftLeavesTheArray) {
  // The second result is one the output walk passes over, so after the first read nothing is left
  // although two results are defined.
  results_ = {{"r", "Double[]", true}, {"in", "Double[]", true, 0, true}};
  deliver_ = [](FakeInvocation& call) { call.Texts(0, {"1"}); };
  auto call = Called();
  Array first;
  *call >> first;
  Own(first);
  int old[1] = {9};
  Array array(old, 1);
  const Array before = array;
  EXPECT_EQ(Thrown([&] { *call >> array; }), "string:CM Error: No more arguments to output");
  EXPECT_EQ(call->errorFlag(), 1);
  ExpectSameArray(array, before);
  // Asked twice, since running out must remain an error and not move or reset the walk.
  EXPECT_EQ(Thrown([&] { *call >> array; }), "string:CM Error: No more arguments to output");
}

TEST_F(ArrayConversionsTest, NativeValuesOfTheWrongKindAreRefused) {
  results_ = {{"r", "Double[]", true, 2}, {"after", "String"}};
  deliver_ = [](FakeInvocation& call) {
    // Ints for a Double row: the buffer cannot be taken as it is, so two doubles are allocated
    // first and only then is the type found not to match.
    call.Ints(0, {1, 2});
    call.Scalar(1, halvo::Value::Text("after"));
  };
  auto call = Called();
  Array array;
  EXPECT_EQ(Thrown([&] { *call >> array; }),
            "string:CM Error: Native element type of the result does not match its array type");
  EXPECT_EQ(call->errorFlag(), 1);
  // The buffer was already handed over (zeroed); the caller releases it.
  Own(array);
  // The size is already 2 and the elements are zero, because the handler in operator>> zeroes the
  // new buffer before it throws on.
  ExpectElements(array, {Array::kDouble, Reals({0, 0})});
  Array again;
  // The second attempt allocates a buffer of its own, which is why `again` is registered too.
  EXPECT_EQ(Thrown([&] { *call >> again; }),
            "string:CM Error: Native element type of the result does not match its array type")
      << "the walk stayed on that result";
  Own(again);
}

// The buffer is taken uninitialised and zeroed where nothing is copied:
// memory a block of the same size held just before (non-zero bytes) must
// never show, also when the fill stops early.
TEST_F(ArrayConversionsTest, OutputBuffersNeverShowStaleMemory) {
  struct Case {
    const char* name;
    FakeArg result;
    std::function<void(FakeInvocation&)> deliver;
    // True makes the client throw from NativeValues, after the buffer was handed over and before
    // anything was copied into it.
    bool fails_on_native_values;
  };
  const Case cases[] = {
      {"kind-2 result without a native form",
       {"r", "Double[]", true, 2},
       [](FakeInvocation& c) {
         c.Texts(0, {"5", "6", "7"});
       },
       false},
      {"native values of the wrong kind",
       {"r", "Double[]", true, 2},
       [](FakeInvocation& c) {
         c.Ints(0, {1, 2, 3});
       },
       false},
      {"NativeValues fails",
       {"r", "Double[]", true, 2},
       [](FakeInvocation& c) {
         c.Doubles(0, {1, 2, 3});
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redefine();
    results_ = {c.result};
    deliver_ = c.deliver;
    auto call = Called();
    // Armed only after Called(), so that the failure meets the read under test.
    if (c.fails_on_native_values) server_.FailOn(Op::kNativeValues, FakeServer::String("lost"));
    {
      // Freed right before: the next block of this size is likely this one.
      double* stale = new double[3];
      // -1.0 has non-zero bytes, so an element left without zeroing would differ from the expected
      // 0 if this block is reused.
      std::fill_n(stale, 3, -1.0);
      delete[] stale;
    }
    Array array;
    // Two of the cases throw a std::string and one does not. The elements must be zero either way,
    // so the exception itself is not checked here; another type would still fail the test.
    try {
      *call >> array;
    } catch (const std::string&) {
    }
    Own(array);
    ExpectElements(array, {Array::kDouble, Reals({0, 0, 0})});
  }
}

TEST_F(ArrayConversionsTest, ClientFailuresDuringTheFillPassUnchanged) {
  struct Case {
    const char* name;
    FakeArg result;
    std::function<void(FakeInvocation&)> deliver;
    // The client operation that throws. ElementCount fails before a buffer exists, NativeValues
    // after the allocation, and ParseVal in the middle of the fill.
    Op failing;
  };
  const Case cases[] = {
      {"NativeValues",
       {"r", "Double[]", true, 2},
       [](FakeInvocation& c) {
         c.Doubles(0, {1, 2});
       },
       Op::kNativeValues},
      {"ParseVal",
       {"r", "Complex[]", true},
       [](FakeInvocation& c) {
         c.Texts(0, {"1+2i", "3"});
       },
       Op::kParseVal},
      {"ElementCount",
       {"r", "Double[]", true},
       [](FakeInvocation& c) { c.Texts(0, {"1"}); },
       Op::kElementCount},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Redefine();
    results_ = {c.result};
    deliver_ = c.deliver;
    auto call = Called();
    server_.FailOn(c.failing, FakeServer::String("lost"));
    Array array;
    EXPECT_EQ(Thrown([&] { *call >> array; }), "string:lost");
    // The message is the client's own and did not go through fail(), so the flag stays 0.
    EXPECT_EQ(call->errorFlag(), 0);
    Own(array);  // once handed over, the buffer is the caller's
    Array again;
    *call >> again;  // the walk stayed: the same result reads now
    Own(again);
    // The second read succeeds because the failure was armed for one call only. It delivers 2, 2
    // and 1 elements in the three cases.
    EXPECT_GT(again.getSize(), 0);
  }
}

}  // namespace

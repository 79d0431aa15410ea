// The whole call road over TCP against a real halvod: halvo's object model,
// then KsInstClient and KsMethodInterface, with scalars, arrays of every
// element kind, texts, object instances and a million-element result.
#include <cmath>
#include <cstring>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "Matrix.h"
#include "Message.h"
#include "PortHole.h"
#include "tests/testing/e2e_support.h"

namespace halvod_test {
namespace {

class CallsOverTcp : public SharedServerTest {};

TEST_F(CallsOverTcp, HalvoModelWalksAndInvokes) {
  HalvoClient client;
  client.AddConfigEntry(kLoopback, port());
  EXPECT_EQ(client.AddLibrary(kLoopback, "dsp.dll", port()), "dsp");
  HalvoProxy proxy = client.GetProxy();

  proxy.First();
  ASSERT_FALSE(proxy.IsDone());
  EXPECT_EQ(proxy.Current()->Name(), "127.0.0.1:" + std::to_string(port()));

  MethodInterface* gain = FindMethod(proxy, "dsp", "Dsp", "Gain");
  ASSERT_NE(gain, nullptr);
  ASSERT_EQ(gain->NumArguments(), 2u);
  EXPECT_EQ(gain->ArgumentAt(0)->TypeName(), "Double");
  EXPECT_TRUE(gain->ArgumentAt(0)->IsKind(2, 0));
  gain->ArgumentAt(0)->SetValue(2.5);
  gain->ArgumentAt(1)->SetValue(4.0);
  gain->Invoke("");
  ASSERT_NE(OutputOf(gain), nullptr);
  // 2.5 * 4 is a whole number, and its text carries no decimal point.
  EXPECT_EQ(OutputOf(gain)->ValueText(), "10");

  // Arrays in and a native Double[] out.
  MethodInterface* fir = FindMethod(proxy, "dsp", "Dsp", "Fir");
  ASSERT_NE(fir, nullptr);
  // On an array argument, repeated SetValue calls append: four calls make the four-element signal.
  for (double v : {1.0, 2.0, 3.0, 4.0}) fir->ArgumentAt(0)->SetValue(v);
  for (double v : {0.5, 0.5}) fir->ArgumentAt(1)->SetValue(v);
  fir->Invoke("");
  auto* y = dynamic_cast<ArrayArgResult*>(OutputOf(fir));
  ASSERT_NE(y, nullptr);
  halvo::NativeRange range = y->NativeValues();
  ASSERT_EQ(range.type, halvo::NativeType::kDouble);
  ASSERT_EQ(range.size(), 4u);
  const double* got = static_cast<const double*>(range.begin);
  // With taps {0.5, 0.5} every output is half the sample plus half the one before it, and the
  // sample before the first counts as zero: 0.5 * 1 = 0.5, then 0.5 * 2 + 0.5 * 1 = 1.5. The
  // output is as long as the signal.
  EXPECT_EQ(std::vector<double>(got, got + 4), (std::vector<double>{0.5, 1.5, 2.5, 3.5}));

  // Complex elements through AddComplex, a complex array back.
  MethodInterface* spectrum = FindMethod(proxy, "dsp", "Dsp", "Spectrum");
  ASSERT_NE(spectrum, nullptr);
  spectrum->ArgumentAt(0)->Clear();
  for (int k = 0; k < 4; ++k) spectrum->ArgumentAt(0)->AddComplex(1.0, 0.0);
  spectrum->Invoke("");
  range = dynamic_cast<ArrayArgResult*>(OutputOf(spectrum))->NativeValues();
  ASSERT_EQ(range.type, halvo::NativeType::kComplex);
  ASSERT_EQ(range.size(), 4u);
  // size() counts complex elements, but the memory is read as doubles, real part then imaginary
  // part. Element 1 is therefore pairs[2] and pairs[3]. Four ones add up to 4 in the first bin and
  // cancel in the next, up to rounding, hence the tolerance.
  const double* pairs = static_cast<const double*>(range.begin);
  EXPECT_NEAR(pairs[0], 4.0, 1e-12);  // DC
  EXPECT_NEAR(std::hypot(pairs[2], pairs[3]), 0.0, 1e-12);

  // Truth values as texts; Int32[] back.
  MethodInterface* threshold = FindMethod(proxy, "dsp", "Dsp", "Threshold");
  ASSERT_NE(threshold, nullptr);
  for (double v : {0.1, 0.9, 0.4, 0.7}) threshold->ArgumentAt(0)->SetValue(v);
  threshold->ArgumentAt(1)->SetValue(0.5);
  threshold->Invoke("");
  auto* mask = dynamic_cast<ArrayArgResult*>(OutputOf(threshold));
  ASSERT_NE(mask, nullptr);
  ASSERT_EQ(mask->NumElementTexts(), 4u);
  // With the limit at 0.5, 0.1 lies below it and 0.9 above.
  EXPECT_EQ(mask->ElementTextAt(0), "False");
  EXPECT_EQ(mask->ElementTextAt(1), "True");

  // Byte[] in, an Int32 and an out Byte back; the in-only data is listed
  // among the results as input-only.
  MethodInterface* checksum = FindMethod(proxy, "dsp", "Dsp", "Checksum");
  ASSERT_NE(checksum, nullptr);
  // Four different single bits: their sum, OR and XOR are all 15, so this input shows that both
  // outputs arrive but not how they are computed or which is which.
  for (unsigned char b : {1, 2, 4, 8}) checksum->ArgumentAt(0)->SetValue(b);
  checksum->Invoke("");
  size_t input_only = 0;
  // Input-only entries share the list with real outputs, so an index into ResultAt is not an
  // output number; the outputs have to be filtered out first, as the next loop does.
  for (size_t k = 0; k < checksum->NumResults(); ++k) {
    input_only += checksum->ResultAt(k)->IsInputOnly() ? 1 : 0;
  }
  EXPECT_GE(input_only, 1u);
  std::vector<std::string> outputs;
  for (size_t k = 0; k < checksum->NumResults(); ++k) {
    if (!checksum->ResultAt(k)->IsInputOnly())
      outputs.push_back(checksum->ResultAt(k)->ValueText());
  }
  EXPECT_EQ(outputs, (std::vector<std::string>{"15", "15"}));

  // Texts.
  MethodInterface* describe = FindMethod(proxy, "dsp", "Dsp", "Describe");
  ASSERT_NE(describe, nullptr);
  describe->ArgumentAt(0)->SetValue("abc");
  describe->Invoke("");
  EXPECT_EQ(OutputOf(describe)->ValueText(), "ABC (3 characters)");
}

TEST_F(CallsOverTcp, MillionDoubleResultIsReadInPlace) {
  HalvoClient client;
  client.AddConfigEntry(kLoopback, port());
  client.AddLibrary(kLoopback, "dsp.dll", port());
  HalvoProxy proxy = client.GetProxy();
  MethodInterface* ramp = FindMethod(proxy, "dsp", "Dsp", "Ramp");
  ASSERT_NE(ramp, nullptr);
  // Ramp(n) yields 0, 1, ... n - 1, so element k must equal k and a shifted or cut result shows at
  // once.
  ramp->ArgumentAt(0)->SetValue(1000000);
  ramp->Invoke("");
  auto* out = dynamic_cast<ArrayArgResult*>(OutputOf(ramp));
  ASSERT_NE(out, nullptr);
  halvo::NativeRange range = out->NativeValues();
  ASSERT_EQ(range.type, halvo::NativeType::kDouble);
  ASSERT_EQ(range.size(), 1000000u);
  const double* v = static_cast<const double*>(range.begin);
  // Spot checks at both ends and in the middle stand for the whole million; the last index would
  // expose a short read.
  for (size_t k : {size_t{0}, size_t{1}, size_t{4711}, size_t{999999}}) {
    EXPECT_EQ(v[k], static_cast<double>(k));
  }

  // Through the library: the result lands in an Array the caller frees.
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port());
  KsMethodInterface call;
  dsp.GetKsMethod(call, "Ramp", 1, 0);
  call << 1000000;
  call.Call();
  Array result;
  call >> result;
  ASSERT_EQ(result.getSize(), 1000000);
  EXPECT_EQ(result.getDoubleElement(999999), 999999.0);
  // After >> the elements belong to the caller, so the Array has to be freed here, outside the
  // call object's lifetime rules.
  result.free();
}

// Large Double[], Int32[] and Byte[] results travel as payload; the client
// receives them into buffers of their own that >> Array hands to the caller.
// Each shape twice on one call object, with the Array's earlier buffer left
// to the caller.
TEST_F(CallsOverTcp, LargeNativeResultsReachTheArrayTwice) {
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port());
  KsMethodInterface call;
  double before[] = {7.0, 8.0};
  // The second, smaller size on the same call object would reveal a length or buffer kept from the
  // first round.
  for (int n : {300000, 200000}) {
    dsp.GetKsMethod(call, "Ramp", 1, 0);
    call << n;
    call.Call();
    // The Array starts out on a stack buffer of two doubles. >> must point it at the received
    // elements without freeing or filling that buffer; otherwise free() below would hit stack
    // memory, or the check of before[1] after the loop would fail.
    Array result(before, 2);
    call >> result;
    ASSERT_EQ(result.getSize(), n);
    ASSERT_EQ(result.m_elementType, Array::kDouble);
    for (int k : {0, 1, 4711, n - 1}) EXPECT_EQ(result.m_doubleArray[k], k);
    result.free();
  }
  EXPECT_EQ(before[1], 8.0);

  constexpr int kMask = 50000;  // every other one true: 25000 Int32s, 100 kB
  bool* mask = new bool[kMask];
  // The odd positions are true, so Indices returns 1, 3, 5, ...: element k is 2 * k + 1, and the
  // last one, k = 24999, is 49999.
  for (int k = 0; k < kMask; ++k) mask[k] = k % 2 == 1;
  for (int round = 0; round < 2; ++round) {
    dsp.GetKsMethod(call, "Indices", 1, 0);
    Array in(mask, kMask), out;
    call << in;
    call.Call();
    call >> out;
    ASSERT_EQ(out.getSize(), kMask / 2);
    ASSERT_EQ(out.m_elementType, Array::kInt);
    for (int k : {0, 1, 9999, kMask / 2 - 1}) EXPECT_EQ(out.m_intArray[k], 2 * k + 1);
    // Only the result is freed. The input Array merely wraps mask, which the next round uses again
    // and which is deleted after the loop.
    out.free();
  }
  delete[] mask;

  constexpr int kBytes = 100000;
  unsigned char* data = new unsigned char[kBytes];
  // The cast wraps at 256, so data[255] is 255 and data[256] is 0 again.
  for (int k = 0; k < kBytes; ++k) data[k] = static_cast<unsigned char>(k);
  for (int round = 0; round < 2; ++round) {
    dsp.GetKsMethod(call, "Invert", 1, 0);
    Array in(data, kBytes), out;
    call << in;
    call.Call();
    call >> out;
    ASSERT_EQ(out.getSize(), kBytes);
    ASSERT_EQ(out.m_elementType, Array::kByte);
    // The picks 255 and 256 straddle the wrap: the inverted bytes are 0 and then 255, so a shift
    // by one element cannot pass.
    for (int k : {0, 255, 256, kBytes - 1}) {
      EXPECT_EQ(out.m_byteArray[k], static_cast<unsigned char>(~k)) << k;
    }
    out.free();
  }
  delete[] data;
}

// Such a result hands its buffer over once; before that, and to every other
// reader, NativeValues() shows the elements; after it, an empty range.
TEST_F(CallsOverTcp, LargeResultBufferIsHandedOverOnce) {
  HalvoClient client;
  client.AddConfigEntry(kLoopback, port());
  client.AddLibrary(kLoopback, "dsp.dll", port());
  HalvoProxy proxy = client.GetProxy();
  MethodInterface* ramp = FindMethod(proxy, "dsp", "Dsp", "Ramp");
  ASSERT_NE(ramp, nullptr);
  ramp->ArgumentAt(0)->SetValue(100000);
  ramp->Invoke("");
  auto* out = dynamic_cast<ArrayArgResult*>(OutputOf(ramp));
  ASSERT_NE(out, nullptr);
  halvo::NativeRange range = out->NativeValues();
  ASSERT_EQ(range.size(), 100000u);
  EXPECT_EQ(static_cast<const double*>(range.begin)[99999], 99999.0);

  void* buffer = nullptr;
  size_t count = 0;
  // Asking for the wrong element type must fail without giving up the buffer, or the kDouble
  // request that follows would find nothing.
  EXPECT_FALSE(out->TakeNativeBuffer(halvo::NativeType::kInt32, &buffer, &count));
  EXPECT_FALSE(out->TakeNativeBuffer(halvo::NativeType::kComplex, &buffer, &count));
  ASSERT_TRUE(out->TakeNativeBuffer(halvo::NativeType::kDouble, &buffer, &count));
  ASSERT_EQ(count, 100000u);
  // range was read before the handover. Its pointer still serves for the comparison because the
  // same memory now belongs to the test, which deletes it below.
  EXPECT_EQ(buffer, range.begin) << "the very buffer the elements were received into";
  EXPECT_EQ(static_cast<double*>(buffer)[4711], 4711.0);
  EXPECT_EQ(out->NativeValues().size(), 0u);
  void* again = nullptr;
  // The refused second request also leaves the out pointer alone, so a caller cannot end up
  // deleting the buffer twice.
  EXPECT_FALSE(out->TakeNativeBuffer(halvo::NativeType::kDouble, &again, &count));
  EXPECT_EQ(again, nullptr);
  // The elements are held as an array of double, so they must be deleted as one; a void pointer
  // cannot be deleted.
  delete[] static_cast<double*>(buffer);

  // The next Invoke delivers afresh; a port reads the elements in place and
  // leaves the buffer to the result.
  ramp->Invoke("");
  // out still refers to the result of the same method object, and the new Invoke has filled it
  // again after the handover emptied it.
  EXPECT_EQ(out->NativeValues().size(), 100000u);
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port());
  KsMethodInterface call;
  dsp.GetKsMethod(call, "Ramp", 1, 0);
  call << 100000;
  call.Call();
  PortHole port("p", "MESSAGE");
  call >> port;
  Envelope e;
  port.ValueAt(0).ReadMessage(e);
  const auto* m = dynamic_cast<const FloatMatrix*>(e.myData());
  ASSERT_NE(m, nullptr);
  // The port holds the array as one message with a matrix: the elements lie in row 0, one per
  // column.
  ASSERT_EQ(m->numCols(), 100000);
  EXPECT_EQ(m->RowData(0)[99999], 99999.0);
}

TEST_F(CallsOverTcp, KsInstScalarsArraysTextsAndComplex) {
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port());
  EXPECT_EQ(dsp.type()->Name(), "Dsp");

  KsMethodInterface call;
  dsp.GetKsMethod(call, "Mac", 3, 0);
  double y = 0;
  call << 2.0 << 3.0 << 0.5;
  call.Call();
  call >> y;
  // 2 * 3 + 0.5 = 6.5; the three inputs differ, so arguments in the wrong order would give another
  // value.
  EXPECT_EQ(y, 6.5);

  double x[] = {1, 2, 3, 4}, taps[] = {0.5, 0.5};
  Array signal(x, 4), h(taps, 2), filtered;
  // One call object serves several methods in turn; binding it to the next method starts its
  // inputs and outputs afresh.
  dsp.GetKsMethod(call, "Fir", 2, 0);
  call << signal << h;
  call.Call();
  call >> filtered;
  ASSERT_EQ(filtered.getSize(), 4);
  // The last output is 0.5 * 4 + 0.5 * 3 = 3.5.
  EXPECT_EQ(filtered.getDoubleElement(3), 3.5);
  filtered.free();

  dsp.GetKsMethod(call, "Describe", 1, 0);
  std::string text;
  call << "halvo";
  call.Call();
  call >> text;
  EXPECT_EQ(text, "HALVO (5 characters)");

  dsp.GetKsMethod(call, "Conjugate", 1, 0);
  Complex z;
  call << Complex(1.5, 2.0);
  call.Call();
  call >> z;
  EXPECT_EQ(z.real(), 1.5);
  EXPECT_EQ(z.imag(), -2.0);

  // In-out x comes back clipped, then the Bool result.
  dsp.GetKsMethod(call, "Clip", 3, 0);
  double clipped = 0;
  bool changed = false;
  call << 7.0 << 0.0 << 5.0;
  call.Call();
  // Values must be read in the order the server lists them. 7 lies above the upper bound 5, so x
  // returns as 5 and the flag says that it was changed.
  call >> clipped >> changed;
  EXPECT_EQ(clipped, 5.0);
  EXPECT_TRUE(changed);
}

TEST_F(CallsOverTcp, ServerFailureDetailBecomesLines) {
  KsInstClient dsp("dsp.dll", "Dsp", kLoopback, port());
  KsMethodInterface call;
  dsp.GetKsMethod(call, "Fail", 1, 0);
  // The four asterisks separate lines: the client's error text has a line break in their place,
  // below its own first line.
  call << "first line****second line";
  EXPECT_EQ(Thrown([&] { call.Call(); }),
            "string:CM Error: Method Fail of type Dsp failed\nfirst line\nsecond line");
  // The connection is still good.
  dsp.GetKsMethod(call, "Gain", 2, 0);
  double y = 0;
  call << 3.0 << 3.0;
  call.Call();
  call >> y;
  EXPECT_EQ(y, 9.0);
}

TEST_F(CallsOverTcp, InstancesKeepTheirOwnState) {
  KsInstClient acc("accumulator.dll", "Accumulator", kLoopback, port());
  KsMethodInterface a, b;
  acc.GetKsMethod(a, "Configure", 1, 0);
  acc.GetKsMethod(b, "Configure", 1, 0);
  a.ConstructType();
  b.ConstructType();
  ASSERT_NE(a.instance(), b.instance());
  a << 2.0;
  a.Call();
  b << 10.0;
  b.Call();
  // Binding to another method keeps the instance made by ConstructType, so Add works on the object
  // that Configure set up.
  acc.GetKsMethod(a, "Add", 1, 0);
  acc.GetKsMethod(b, "Add", 1, 0);
  for (double v : {1.0, 2.0}) {
    a << v;
    a.Call();
  }
  b << 5.0;
  b.Call();
  acc.GetKsMethod(a, "Measure", 0, 0);
  acc.GetKsMethod(b, "Measure", 0, 0);
  double ma = 0, mb = 0;
  a.Call();
  a >> ma;
  b.Call();
  b >> mb;
  // a has the factor 2 and adds 1 + 2, which gives 6; b has the factor 10 and adds 5, which gives
  // 50. Shared state would mix the factors or the sums.
  EXPECT_EQ(ma, 6.0);
  EXPECT_EQ(mb, 50.0);
  a.Release();
  b.Release();
  EXPECT_EQ(a.instance(), "");
}

TEST_F(CallsOverTcp, XolAndDriverFilesAreLookedUpInTheRoots) {
  EXPECT_EQ(Thrown([&] { KsInstClient c("panel.xol", "Panel", kLoopback, port()); }),
            "string:CM Error: library not found in the library roots: panel.xol");
  EXPECT_EQ(Thrown([&] { KsInstClient c("scope", "Scope", kLoopback, port()); }),
            "string:CM Error: library not found in the library roots: scope");
}

TEST_F(CallsOverTcp, UnknownLibraryAndTypeAreNamed) {
  EXPECT_EQ(Thrown([&] { KsInstClient c("nothere.dll", "Dsp", kLoopback, port()); }),
            "string:CM Error: library not found in the library roots: nothere.dll");
  // Type names are case-sensitive: the library is found, but "dsp" does not match its type "Dsp".
  EXPECT_EQ(Thrown([&] { KsInstClient c("dsp.dll", "dsp", kLoopback, port()); }),
            "string:CM Error: Type not found. The type name dsp not found in the library dsp.dll");
}

}  // namespace
}  // namespace halvod_test

// The native host over the example libraries and the faulty test library,
// loaded directly (no server, no network).
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "halvo/wire/array_memory.h"
#include "server/library_host.h"
#include "server/native/dynlib.h"
#include "server/native/native_library.h"

namespace halvod {
namespace {

using halvo::NativeType;
using halvo::ResultValue;
using halvo::Value;

// Maps the name through NativeFileNameFor, so a test names a library once, as "dsp.dll", and off
// Windows gets "libdsp.so" in the same folder. The "dir/name.so" fallback of NativeFileCandidates
// is not tried here.
std::string LibrootFile(const std::string& dll_name) {
  return NativeFileNameFor(std::string(HALVOD_TEST_LIBROOT) + "/" + dll_name);
}

// `fault` picks the build of testdata/faulty.c with that FAULT number: 0 gives "faulty0" plus the
// module suffix. These names carry no "lib" prefix, so they do not go through NativeFileNameFor.
std::string FaultyFile(int fault) {
  return std::string(HALVOD_TEST_FAULTY_DIR) + "/faulty" + std::to_string(fault) +
         HALVOD_TEST_MODULE_SUFFIX;
}

// One argument's values.
using Arg = std::vector<Value>;

// Makes one array argument. A scalar argument has the same type with a single element, which is
// why Doubles({1, 2}) can be passed where one value is expected, to provoke an error.
std::vector<Value> Doubles(std::initializer_list<double> xs) {
  std::vector<Value> v;
  for (double x : xs) v.push_back(Value::Double(x));
  return v;
}

// Copies the result's native buffer, so the vector stays valid after the result is gone. T must be
// the element type that native_type stands for, because the cast checks nothing; native_count is
// in elements of T, not bytes.
template <typename T>
std::vector<T> NativeOf(const ResultValue& r) {
  const T* p = static_cast<const T*>(r.native_begin);
  return std::vector<T>(p, p + r.native_count);
}

// Catches only std::string, the type the host throws its errors as; any other exception passes on
// and fails the test. The text for "no throw" matches none of the expected messages, so a call
// that wrongly succeeds shows as a readable mismatch.
std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::string& why) {
    return why;
  }
  return "(nothing thrown)";
}

// Loads the dsp library anew for each test and offers calls by method name on top of
// HostedLibrary's calls by index. Derived fixtures pass libraries of their own to Call, with dsp_
// still loaded beside them.
class HostedLibraryTest : public ::testing::Test {
 protected:
  // Runs `method` of `type` by name; answers the results.
  std::vector<ResultValue> Call(HostedLibrary& lib, const std::string& type,
                                const std::string& method, const std::vector<Arg>& args,
                                const std::string& handle = "") {
    const auto methods = lib.Methods(type);
    // Invoke takes the method's position in Methods(type), so the name is looked up first. An
    // unknown name leaves index at methods.size(): the EXPECT reports it but does not stop, and
    // Invoke then has to refuse the number.
    uint32_t index = 0;
    while (index < methods.size() && methods[index].name != method) ++index;
    EXPECT_LT(index, methods.size()) << method;
    // Invoke gets one pointer per argument, so the values stay in `args`, which must live until
    // the call returns.
    std::vector<const std::vector<Value>*> ptrs;
    for (const Arg& a : args) ptrs.push_back(&a);
    std::vector<ResultValue> results;
    lib.Invoke(type, index, handle, ptrs, results);
    // Input-only parameters have entries too, followed by the return value if there is one. Gain
    // with its two inputs thus gives three entries, and its answer is at index 2.
    EXPECT_EQ(results.size(), index < methods.size() ? methods[index].results.size() : 0);
    return results;
  }
  std::vector<ResultValue> Dsp(const std::string& method, const std::vector<Arg>& args) {
    return Call(*dsp_, "Dsp", method, args);
  }

  // A failed load throws while the fixture is constructed, so no test body runs with a null
  // library.
  std::unique_ptr<HostedLibrary> dsp_ = LoadNativeLibrary(LibrootFile("dsp.dll"));
};

// Compares descriptions as text. Checksum, for instance, has the out parameter parity: it is
// missing from the arguments but stands in the results, while data gives nothing back yet keeps
// its place there, marked "<". Callers rely on these positions when they index results.
TEST_F(HostedLibraryTest, DescribesArgumentsAndResultsWithInputOnlyEntries) {
  EXPECT_EQ(dsp_->TypeNames(), std::vector<std::string>{"Dsp"});
  EXPECT_TRUE(dsp_->Methods("NoSuchType").empty());
  // Arguments are the in and in-out parameters; results every parameter
  // (in-only ones marked "<") and then the return value.
  struct Case {
    const char* method;
    std::string arguments;
    std::string results;
  };
  const Case cases[] = {
      {"Gain", "x:Double g:Double", "<x:Double <g:Double return:Double"},
      {"Fir", "x:Double[] taps:Double[]", "<x:Double[] <taps:Double[] return:Double[]"},
      {"Spectrum", "x:Complex[]", "<x:Complex[] return:Complex[]"},
      {"Threshold", "x:Double[] level:Double", "<x:Double[] <level:Double return:Bool[]"},
      {"Checksum", "data:Byte[]", "<data:Byte[] parity:Byte return:Int32"},
      {"Invert", "data:Byte[]", "data:Byte[]"},
      {"Describe", "text:String", "<text:String return:String"},
      {"Split", "text:String separator:String", "<text:String <separator:String return:String[]"},
      {"Clip", "x:Double lo:Double hi:Double", "x:Double <lo:Double <hi:Double return:Bool"},
      {"Normalize", "x:Double[]", "x:Double[] peak:Double"},
  };
  const auto methods = dsp_->Methods("Dsp");
  // Folds a list into one string, so that a wrong name, type, order or marker shows up in a single
  // comparison. Along the way it requires is_array to agree with the "[]" in the type name.
  auto join = [](const std::vector<halvo::ArgSpec>& entries) {
    std::string s;
    for (const auto& a : entries) {
      EXPECT_EQ(a.kind, 2);
      EXPECT_EQ(a.is_array, a.type_name.find("[]") != std::string::npos);
      s += (s.empty() ? "" : " ") + std::string(a.input_only ? "<" : "") + a.name + ":" +
           a.type_name;
    }
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // Only methods in the table are looked up, so the library may have others, such as Mac or
    // Ramp, without failing here.
    auto it = std::find_if(methods.begin(), methods.end(),
                           [&](const halvo::MethodSpec& m) { return m.name == c.method; });
    // Must be an ASSERT: the lines below dereference `it`, which would be the end iterator for a
    // missing method.
    ASSERT_NE(it, methods.end());
    EXPECT_EQ(join(it->arguments), c.arguments);
    EXPECT_EQ(join(it->results), c.results);
  }
}

// Arguments are converted to the parameter's type: the Int 4 serves as a Double in Gain (2.5 * 4 =
// 10), and the text "4" and the Byte 5 do so in Mac (3 * 4 + 5 = 17).
TEST_F(HostedLibraryTest, ScalarsInAndOut) {
  auto r = Dsp("Gain", {{Value::Double(2.5)}, {Value::Int(4)}});
  EXPECT_FALSE(r[0].present);  // input-only: nothing delivered
  EXPECT_FALSE(r[1].present);
  ASSERT_TRUE(r[2].present);
  EXPECT_EQ(r[2].scalar.tag, halvo::ValueTag::kDouble);
  EXPECT_EQ(r[2].scalar.re, 10.0);

  r = Dsp("Mac", {{Value::Double(3)}, {Value::Text("4")}, {Value::Byte(5)}});
  EXPECT_EQ(r[3].scalar.re, 17.0);

  // In-out scalar and a Bool return.
  r = Dsp("Clip", {{Value::Double(7)}, {Value::Double(0)}, {Value::Double(5)}});
  // Clip limits x in place: 7 within 0 to 5 becomes 5 and the return is true; 3 stays 3 and the
  // return is false. The new x comes back at its own index, 0, and the return after the two
  // input-only bounds, at 3.
  EXPECT_EQ(r[0].scalar.re, 5.0);
  EXPECT_EQ(r[3].scalar.tag, halvo::ValueTag::kBool);
  EXPECT_EQ(r[3].scalar.i, 1);
  r = Dsp("Clip", {{Value::Double(3)}, {Value::Double(0)}, {Value::Double(5)}});
  EXPECT_EQ(r[0].scalar.re, 3.0);
  EXPECT_EQ(r[3].scalar.i, 0);

  r = Dsp("Conjugate", {{Value::Complex(1, 2)}});
  EXPECT_EQ(r[1].scalar.tag, halvo::ValueTag::kComplex);
  EXPECT_EQ(r[1].scalar.re, 1.0);
  EXPECT_EQ(r[1].scalar.im, -2.0);

  r = Dsp("Describe", {{Value::Text("probe")}});
  EXPECT_EQ(r[1].scalar.tag, halvo::ValueTag::kText);
  EXPECT_EQ(r[1].scalar.text, "PROBE (5 characters)");
  // A number given for a text is passed in its text form.
  r = Dsp("Describe", {{Value::Double(0.5)}});
  EXPECT_EQ(r[1].scalar.text, "0.5 (3 characters)");
}

// Covers the forms an array result can take: numbers behind native_begin, Bool[] as std::string
// elements behind native_begin, and String[] in `texts` with native_type kNone. Count() gives the
// number of elements for the native form as well as for `texts`.
TEST_F(HostedLibraryTest, ArrayResultsAreNativeBuffers) {
  auto r = Dsp("Fir", {Doubles({1, 2, 3, 4}), Doubles({0.5, 0.5})});
  EXPECT_FALSE(r[0].present);
  EXPECT_TRUE(r[0].is_array);
  ASSERT_EQ(r[2].native_type, NativeType::kDouble);
  EXPECT_TRUE(r[2].is_array);
  // The taps average each sample with the one before it, starting from zero: 0.5 * 1 + 0 = 0.5,
  // then 0.5 * 2 + 0.5 * 1 = 1.5, 2.5 and 3.5. These values are exact in binary, so they can be
  // compared without a tolerance.
  EXPECT_EQ(NativeOf<double>(r[2]), (std::vector<double>{0.5, 1.5, 2.5, 3.5}));

  // Impulse in, flat spectrum out; the elements are (re, im) pairs.
  r = Dsp("Spectrum",
          {{Value::Complex(1, 0), Value::Complex(0, 0), Value::Double(0), Value::Int(0)}});
  // Count() is 4 complex elements while the buffer holds 8 doubles: element k is at pairs[2 * k]
  // and pairs[2 * k + 1]. The Double and Int inputs also had to become Complex.
  ASSERT_EQ(r[1].native_type, NativeType::kComplex);
  ASSERT_EQ(r[1].Count(), 4u);
  const double* pairs = static_cast<const double*>(r[1].native_begin);
  for (size_t k = 0; k < 4; ++k) {
    EXPECT_NEAR(pairs[2 * k], 1.0, 1e-12);
    EXPECT_NEAR(pairs[2 * k + 1], 0.0, 1e-12);
  }
  // A single tone lands in its bin.
  r = Dsp("Spectrum", {{Value::Complex(1, 0), Value::Complex(0, 1), Value::Complex(-1, 0),
                        Value::Complex(0, -1)}});
  pairs = static_cast<const double*>(r[1].native_begin);
  // The input turns a quarter circle per sample, one full cycle in four, so everything lands in
  // bin 1 (pairs[2] and pairs[3]) with magnitude 4, the number of samples. The other three
  // magnitudes must add up to nearly zero.
  EXPECT_NEAR(std::hypot(pairs[2], pairs[3]), 4.0, 1e-12);
  EXPECT_NEAR(std::hypot(pairs[0], pairs[1]) + std::hypot(pairs[4], pairs[5]) +
                  std::hypot(pairs[6], pairs[7]),
              0.0, 1e-12);

  // Bool[] travels as "True"/"False" texts.
  r = Dsp("Threshold", {Doubles({0.1, 0.9, 0.5}), {Value::Double(0.5)}});
  ASSERT_EQ(r[2].native_type, NativeType::kText);
  // 0.5 against the level 0.5 gives "False": the comparison is strictly greater.
  EXPECT_EQ(NativeOf<std::string>(r[2]), (std::vector<std::string>{"False", "True", "False"}));

  // Bool[] inputs arrive as the same texts.
  r = Dsp("Indices",
          {{Value::Text("True"), Value::Text("False"), Value::Text("true"), Value::Bool(true)}});
  ASSERT_EQ(r[1].native_type, NativeType::kInt32);
  // The positions of the true elements. Lower-case "true" and a real Bool count as well as "True".
  EXPECT_EQ(NativeOf<int32_t>(r[1]), (std::vector<int32_t>{0, 2, 3}));

  r = Dsp("Split", {{Value::Text("a,,bc")}, {Value::Text(",")}});
  EXPECT_EQ(r[2].native_type, NativeType::kNone);
  // The empty piece between the two commas is kept, so there are three texts and not two.
  EXPECT_EQ(r[2].texts, (std::vector<std::string>{"a", "", "bc"}));
  EXPECT_EQ(r[2].Count(), 3u);
}

// An out parameter takes no argument but has a result entry; an in-out one has both. Checksum is
// therefore called with one argument and answers at 1 and 2, while Invert, which returns nothing,
// answers a single entry.
TEST_F(HostedLibraryTest, OutAndInOutParameters) {
  auto r = Dsp("Checksum", {{Value::Byte(1), Value::Byte(2), Value::Int(255)}});
  EXPECT_FALSE(r[0].present);
  EXPECT_EQ(r[1].scalar.tag, halvo::ValueTag::kByte);
  // Parity is the xor of the bytes: 1 ^ 2 = 3 and 3 ^ 255 = 252. The return is their sum, 258,
  // which no longer fits a Byte and so shows that it is added up in a wider type.
  EXPECT_EQ(r[1].scalar.i, 1 ^ 2 ^ 255);
  EXPECT_EQ(r[2].scalar.tag, halvo::ValueTag::kInt);
  EXPECT_EQ(r[2].scalar.i, 258);

  r = Dsp("Invert", {{Value::Byte(0), Value::Byte(0xF0)}});
  ASSERT_EQ(r.size(), 1u);
  ASSERT_EQ(r[0].native_type, NativeType::kByte);
  EXPECT_EQ(NativeOf<unsigned char>(r[0]), (std::vector<unsigned char>{0xFF, 0x0F}));

  r = Dsp("Normalize", {Doubles({-4, 2, 1})});
  // The peak is the largest magnitude whatever its sign, here 4: -4 / 4 = -1, 2 / 4 = 0.5 and 1 /
  // 4 = 0.25.
  EXPECT_EQ(NativeOf<double>(r[0]), (std::vector<double>{-1, 0.5, 0.25}));
  EXPECT_EQ(r[1].scalar.re, 4.0);

  // Empty arrays in and out.
  r = Dsp("Normalize", {{}});
  // An empty array is still a delivered result, present with a count of 0, unlike an input-only
  // entry, which is not present. The peak of no elements is 0.
  EXPECT_TRUE(r[0].present);
  EXPECT_EQ(r[0].Count(), 0u);
  EXPECT_EQ(r[1].scalar.re, 0.0);
}

// `keep` shares ownership of the buffer, so a copy of it is enough to go on reading the data after
// the result list is destroyed at the end of the inner block. The raw pointer alone would dangle
// there.
TEST_F(HostedLibraryTest, LargeArrayOutlivesTheCallAndTheResultList) {
  std::shared_ptr<const void> keep;
  const double* data = nullptr;
  {
    auto r = Dsp("Ramp", {{Value::Int(1000000)}});
    ASSERT_EQ(r[1].Count(), 1000000u);
    keep = r[1].keep;
    data = static_cast<const double*>(r[1].native_begin);
  }
  ASSERT_TRUE(keep);
  EXPECT_EQ(data[0], 0.0);
  // Ramp gives element k the value k, so the last of the million shows that the buffer is still
  // readable to its end.
  EXPECT_EQ(data[999999], 999999.0);
}

// Messages are compared whole. "****" separates their parts, and a newline in a library's own
// failure text turns into one, as the Fail case shows. A bad array element is named by its index
// from 0, a bad scalar by its argument only.
TEST_F(HostedLibraryTest, ErrorsNameTheMethodAndArgument) {
  struct Case {
    const char* method;
    std::vector<Arg> args;
    std::string expected;
  };
  const Case cases[] = {
      {"Gain", {{Value::Double(1)}}, "Method Gain of type Dsp takes 2 arguments, got 1"},
      {"Gain", {{Value::Double(1)}, {}}, "Method Gain of type Dsp: argument g has no value"},
      {"Gain",
       {Doubles({1, 2}), {Value::Double(1)}},
       "Method Gain of type Dsp: argument x expects one value, got 2"},
      {"Gain",
       {{Value::Text("abc")}, {Value::Double(1)}},
       "Method Gain of type Dsp: argument x cannot use the text \"abc\" as a Double"},
      {"Ramp",
       {{Value::Double(3.5)}},
       "Method Ramp of type Dsp: argument n the Double 3.5 is not a whole number, as a Int32 "
       "must be"},
      {"Checksum",
       {{Value::Byte(1), Value::Int(300)}},
       "Method Checksum of type Dsp: argument data element 1: the Int32 300 is outside the Byte "
       "range"},
      {"Indices",
       {{Value::Text("maybe")}},
       "Method Indices of type Dsp: argument mask element 0: cannot use the text \"maybe\" as a "
       "Bool"},
      {"Ramp",
       {{Value::Int(-1)}},
       "Method Ramp of type Dsp failed****Ramp: n must not be negative"},
      {"Fail",
       {{Value::Text("line one\nline two")}},
       "Method Fail of type Dsp failed****line one****line two"},
      // A library gets C strings: a zero byte inside would make text_len
      // and strlen disagree.
      {"Describe",
       {{Value::Text(std::string("ab\0cd", 5))}},
       "Method Describe of type Dsp: argument text holds a zero byte at position 2; library "
       "methods take texts as C strings, which end at the first zero byte"},
      {"Split",
       {{Value::Text("a,b")}, {Value::Text(std::string(1, '\0'))}},
       "Method Split of type Dsp: argument separator holds a zero byte at position 0; library "
       "methods take texts as C strings, which end at the first zero byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    EXPECT_EQ(Thrown([&] { Dsp(c.method, c.args); }), c.expected);
  }
  std::vector<ResultValue> results;
  // A method number beyond the table must give an error and not a read past its end. The test
  // calls Invoke directly because Call looks methods up by name.
  EXPECT_EQ(Thrown([&] { dsp_->Invoke("Dsp", 999, "", {}, results); }),
            "Type Dsp has no method number 999");
  EXPECT_NE(Thrown([&] {
              dsp_->Invoke("Nope", 0, "", {}, results);
            }).find("Type Nope not found in native library"),
            std::string::npos);
  EXPECT_NE(Thrown([&] { dsp_->CreateInstance("Nope"); }).find("Type Nope not found"),
            std::string::npos);
}

// A thread's calls share the memory of their call state: what a failed call
// left (its failure, its texts) never reaches the call after it.
TEST_F(HostedLibraryTest, ACallAfterAFailedOneStartsClean) {
  // The order matters: Fail leaves a failure and a text behind, Mac must then succeed without
  // passing any text, and Describe must answer its own text and not "why". All run on this one
  // thread, which is what makes them share the call state.
  EXPECT_EQ(Thrown([&] { Dsp("Fail", {{Value::Text("why")}}); }),
            "Method Fail of type Dsp failed****why");
  EXPECT_EQ(Dsp("Mac", {{Value::Double(2)}, {Value::Double(3)}, {Value::Double(1)}})[3].scalar.re,
            7.0);
  EXPECT_EQ(Dsp("Describe", {{Value::Text("ok")}})[1].scalar.text, "OK (2 characters)");
}

// Other tests call the same type with an empty handle; here one from CreateInstance works as well,
// so a caller need not know whether a type keeps state.
TEST_F(HostedLibraryTest, StatelessTypesAcceptAnyHandle) {
  const std::string h = dsp_->CreateInstance("Dsp");
  EXPECT_FALSE(h.empty());
  EXPECT_EQ(Call(*dsp_, "Dsp", "Gain", {{Value::Double(2)}, {Value::Double(3)}}, h)[2].scalar.re,
            6.0);
  dsp_->ReleaseInstance("Dsp", h);
  dsp_->ReleaseInstance("Dsp", h);  // twice: ignored
}

// Adds a library whose type keeps state per instance, so its methods need a handle from
// CreateInstance. The helpers go through the inherited Call with acc_ in place of dsp_.
class AccumulatorTest : public HostedLibraryTest {
 protected:
  // Measure has no parameters, so its return value is the first result.
  double Measure(const std::string& h) { return Call(*acc_, kType, "Measure", {}, h)[0].scalar.re; }
  void Add(const std::string& h, double x) { Call(*acc_, kType, "Add", {{Value::Double(x)}}, h); }

  const std::string kType = "Accumulator";
  std::unique_ptr<HostedLibrary> acc_ = LoadNativeLibrary(LibrootFile("accumulator.dll"));
};

TEST_F(AccumulatorTest, InstancesKeepTheirOwnState) {
  const std::string a = acc_->CreateInstance(kType);
  const std::string b = acc_->CreateInstance(kType);
  EXPECT_NE(a, b);
  // The factor applies to `a` alone: (1 + 2) * 10 = 30, while `b` still measures its plain 5.
  // Reset later clears a's sum and leaves b's.
  Call(*acc_, kType, "Configure", {{Value::Double(10)}}, a);
  Add(a, 1);
  Add(a, 2);
  Add(b, 5);
  EXPECT_EQ(Measure(a), 30.0);
  EXPECT_EQ(Measure(b), 5.0);
  EXPECT_EQ(Call(*acc_, kType, "Count", {}, a)[0].scalar.i, 2);
  Call(*acc_, kType, "Reset", {}, a);
  EXPECT_EQ(Measure(a), 0.0);
  EXPECT_EQ(Measure(b), 5.0);

  // Type and handle must both match for a release to take effect, so `b` goes on answering until
  // it is released under its own type.
  acc_->ReleaseInstance("Dsp", b);  // wrong type: ignored
  EXPECT_EQ(Measure(b), 5.0);
  acc_->ReleaseInstance(kType, b);
  // A released handle and an empty one give different messages: the first names the handle, the
  // second says that an instance must be made. Instance `a` is not affected by either.
  EXPECT_EQ(Thrown([&] { Measure(b); }), "Method Measure of type Accumulator: no instance " + b +
                                             "****it was released or never created");
  EXPECT_EQ(Thrown([&] { Measure(""); }),
            "Method Measure of type Accumulator needs an instance****construct one before "
            "calling it");
  EXPECT_EQ(Measure(a), 0.0);
}

// Each thread adds to a shared instance and to one of its own. Overlapping read-modify-write steps
// on the shared sum would lose additions, so it must be exactly 8 * 500 = 4000; the own sums show
// that instances do not mix, thread 3's being 3 * 500 = 1500.
TEST_F(AccumulatorTest, ConcurrentCallsOnOneInstanceAreSerialised) {
  const std::string shared = acc_->CreateInstance(kType);
  constexpr int kThreads = 8;
  constexpr int kAdds = 500;
  std::vector<std::string> own(kThreads);
  // All handles exist before the first thread starts, so the threads only read `own`.
  for (auto& h : own) h = acc_->CreateInstance(kType);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while the thread runs; what is captured
    // by reference outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < kAdds; ++k) {
        Add(shared, 1);
        Add(own[t], t);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(Measure(shared), kThreads * kAdds);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(Measure(own[t]), t * kAdds);
}

// Reads the faulty library's count of destroyed instances through a handle of
// our own, which also keeps the library (and the count) loaded.
class FaultyTest : public HostedLibraryTest {
 protected:
  // The count is a global of the library, shared by all that have it loaded, so tests compare it
  // with an earlier reading and not with zero.
  int Destroyed() const { return *static_cast<int*>(self_->Symbol("faulty_destroyed_count")); }

  // self_ and lib_ open the same file and the loader maps it once, so both see one counter. self_
  // must stay open past lib_.reset(), or the counter would be unmapped before it is read.
  std::unique_ptr<DynamicLibrary> self_ = DynamicLibrary::Open(FaultyFile(0));
  std::unique_ptr<HostedLibrary> lib_ = LoadNativeLibrary(FaultyFile(0));
};

// Loads one build per fault. Each message must begin with the library's path and hold the reason
// somewhere after it. Method numbers count from 0: the added method is number 7 because seven
// others, Silent to Scribble, stand before it.
TEST_F(FaultyTest, RefusesInconsistentLibraries) {
  struct Case {
    int fault;
    std::string expected;
  };
  const Case cases[] = {
      {1, "has no entry point halvo_library_describe"},
      {2, "describes itself inconsistently****interface version 2, expected 1"},
      {3, "describes itself inconsistently****two types named Quirky"},
      {4,
       "describes itself inconsistently****type Quirky method 7 (Bad) parameter 0: unknown "
       "type 42"},
      {5, "does not serve host interface version 1"},
      {6,
       "describes itself inconsistently****type Lopsided: create and destroy must be given "
       "together"},
      {7,
       "describes itself inconsistently****type Quirky method 7 (Twins): two parameters named "
       "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string why = Thrown([&] { LoadNativeLibrary(FaultyFile(c.fault)); });
    EXPECT_NE(why.find(c.expected), std::string::npos) << why;
    EXPECT_EQ(why.find("Native library " + FaultyFile(c.fault)), 0u) << why;
  }
  // A file that cannot be opened has a prefix of its own; only the text up to the separator is
  // compared, and the detail after it is left open.
  const std::string missing = Thrown([] { LoadNativeLibrary("/nonexistent/libnothing.so"); });
  EXPECT_EQ(missing.find("Cannot open native library /nonexistent/libnothing.so****"), 0u)
      << missing;
}

// Covers failures that lack the usual pair of a message and a nonzero answer. Silent gives only
// the code 3, so the code is shown; Sloppy gives a message with the answer 0 and still fails;
// NoData answers 0 with a count of 5 and null data, which has to be caught before the elements are
// read.
TEST_F(FaultyTest, FailuresWithoutMessagesOrWithAZeroAnswer) {
  EXPECT_EQ(Thrown([&] { Call(*lib_, "Quirky", "Silent", {}); }),
            "Method Silent of type Quirky failed****it answered error code 3");
  EXPECT_EQ(Thrown([&] { Call(*lib_, "Quirky", "Sloppy", {}); }),
            "Method Sloppy of type Quirky failed****reported but answered 0");
  EXPECT_EQ(Thrown([&] { Call(*lib_, "Quirky", "NoData", {}); }),
            "Method NoData of type Quirky: output return has 5 elements but no data");
}

// Borrowed points its result at a static table without asking the host for memory, and Shrink
// lowers the count after filling ten elements. The host goes by the pointer and count the method
// leaves, so Shrink delivers its first three: 0, 10, 20.
TEST_F(FaultyTest, OutputArraysFromLibraryMemoryOrShortened) {
  auto r = Call(*lib_, "Quirky", "Borrowed", {});
  EXPECT_EQ(NativeOf<double>(r[0]), (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
  r = Call(*lib_, "Quirky", "Shrink", {});
  EXPECT_EQ(NativeOf<double>(r[0]), (std::vector<double>{0, 10, 20}));
}

TEST_F(FaultyTest, HostServicesRefuseMisuse) {
  auto r = Call(*lib_, "Quirky", "Misuse", {Doubles({1, 2})});
  // Misuse makes six forbidden requests and returns the number refused, so 6 means all of them.
  // Entry 1 is the out scalar, which the method does not write.
  EXPECT_EQ(r[2].scalar.i, 6);
  EXPECT_EQ(r[1].scalar.re, 0.0);  // outputs start zeroed
  r = Call(*lib_, "Quirky", "Scribble", {Doubles({1, 2})});
  // Scribble overwrites its in-only array with -1, yet the entry stays not present, so nothing of
  // it is delivered.
  EXPECT_FALSE(r[0].present);
}

// Output arrays come zeroed also when their block is one a call of the same
// connection filled before, whether or not it was cleared after that call,
// and over elements written before a shrink.
TEST_F(FaultyTest, OutputArraysInReusedBlocksComeZeroed) {
  auto memory = std::make_shared<halvo::wire::ArrayMemory>();
  // While this scope lives, large arrays on this thread come from `memory`, which the test can
  // then ask about its idle blocks.
  halvo::wire::ArrayMemory::Scope scope(memory);
  const int n = 100000;  // 800 kB: taken from the connection's blocks
  // Alternates between blocks that still hold the last round's sevens and blocks cleared in
  // between. Regrow itself fails the call when a new element is not zero.
  for (bool zero_between : {false, true, false, true}) {
    {
      auto r = Call(*lib_, "Quirky", "Regrow", {{Value::Int(n)}});
      ASSERT_TRUE(r[1].present);
      const std::vector<double> v = NativeOf<double>(r[1]);
      ASSERT_EQ(v.size(), static_cast<size_t>(n));
      // Regrow fills all n elements with 7, shrinks to n / 2 and grows back. Indexes up to 49999
      // keep their sevens; from 50000 on the elements must be zero again although they had been
      // written.
      EXPECT_EQ(v[0], 7.0);
      EXPECT_EQ(v[n / 2 - 1], 7.0);
      EXPECT_EQ(v[n / 2], 0.0);
      EXPECT_EQ(v[n - 1], 0.0);
    }
    // The result went out of scope with the inner block, and only then is its memory idle and
    // within Zero's reach.
    ASSERT_GT(memory->idle_bytes(), 0u) << "the block went back when the result went";
    if (zero_between) {
      // The argument is a budget in bytes, far above the block's 800 kB, so the block can be
      // cleared.
      EXPECT_GT(memory->Zero(size_t{64} << 20), 0u);
    }
  }
  // A budget smaller than the block clears nothing.
  { Call(*lib_, "Quirky", "Regrow", {{Value::Int(n)}}); }
  EXPECT_EQ(memory->Zero(1024), 0u);
}

TEST_F(FaultyTest, InstanceLifetimes) {
  const int before = Destroyed();
  // Unbuildable fails without setting an instance, so there is nothing to destroy and the count
  // stays as it was.
  EXPECT_EQ(Thrown([&] { lib_->CreateInstance("Unbuildable"); }),
            "Cannot create an instance of type Unbuildable****no hardware****at address 7");
  EXPECT_EQ(Destroyed(), before);
  // Reported a failure yet answered 0: the half-built instance is destroyed.
  EXPECT_EQ(Thrown([&] { lib_->CreateInstance("HalfBuilt"); }),
            "Cannot create an instance of type HalfBuilt****half built");
  EXPECT_EQ(Destroyed(), before + 1);

  const std::string a = lib_->CreateInstance("Counted");
  // These two handles are dropped, so only the library's end can destroy their instances.
  // Releasing `a` brings the count to before + 2, with HalfBuilt's one included, and lib_.reset()
  // adds the last two.
  lib_->CreateInstance("Counted");
  lib_->CreateInstance("Counted");
  lib_->ReleaseInstance("Counted", a);
  EXPECT_EQ(Destroyed(), before + 2);
  // What was never released goes with the library.
  lib_.reset();
  EXPECT_EQ(Destroyed(), before + 4);
}

}  // namespace
}  // namespace halvod

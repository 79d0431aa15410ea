// The ".xol" host over the example bindings (examples/xol/), loaded and
// called through the HostedLibrary interface directly (no server).
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <thread>

#include "server/testing/temp_dir.h"
#include "server/xol/xol_library.h"

namespace halvod {
namespace {

using halvo::NativeType;
using halvo::ResultValue;
using halvo::Value;

using Arg = std::vector<Value>;

// Answered as non-const so that a test can lower a limit, such as max_array_length, before it
// loads a library of its own with these settings.
std::shared_ptr<XolSettings> Settings() {
  auto s = std::make_shared<XolSettings>();
  s->roots = {HALVOD_TEST_LIBROOT};
  s->allowed_sonames = {"libm.so.6", "libblas.so.3"};
  return s;
}

std::string Libroot(const std::string& file) {
  return std::string(HALVOD_TEST_LIBROOT) + "/" + file;
}

// Every argument of a call is a list of values, a scalar being a list of one: Doubles({3}) serves
// as the scalar 3 and as an array of one element. An empty Arg is an array of length 0, or a
// scalar without a value.
Arg Doubles(std::initializer_list<double> xs) {
  Arg v;
  for (double x : xs) v.push_back(Value::Double(x));
  return v;
}

// Copies the elements out, so the answer stays valid after the result is gone. T must be the C++
// type of r.native_type: the pointer is cast unchecked, and native_count counts elements, not
// bytes.
template <typename T>
std::vector<T> NativeOf(const ResultValue& r) {
  const T* p = static_cast<const T*>(r.native_begin);
  return std::vector<T>(p, p + r.native_count);
}

// The host reports failures by throwing std::string, so only that is caught; an exception of
// another type goes on and fails the test. The fallback text lets a test also assert that nothing
// was thrown.
std::string Thrown(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::string& why) {
    return why;
  }
  return "(nothing thrown)";
}

// Runs `method` of `type` by name; answers the results.
std::vector<ResultValue> Call(HostedLibrary& lib, const std::string& type,
                              const std::string& method, const std::vector<Arg>& args,
                              const std::string& handle = "") {
  // Invoke takes a method's position in Methods(type), not its name. The search stops at the first
  // method of that name, so a later one with the same name cannot be reached through this helper.
  const auto methods = lib.Methods(type);
  uint32_t index = 0;
  while (index < methods.size() && methods[index].name != method) ++index;
  if (index == methods.size()) throw std::string("test: no method " + method);
  // These pointers refer to the caller's args, which outlive the Invoke below; no values are
  // copied.
  std::vector<const std::vector<Value>*> ptrs;
  for (const Arg& a : args) ptrs.push_back(&a);
  std::vector<ResultValue> results;
  lib.Invoke(type, index, handle, ptrs, results);
  // An EXPECT rather than an ASSERT, because gtest's ASSERT macros return without a value and so
  // cannot stand in a function that answers one.
  EXPECT_EQ(results.size(), methods[index].results.size());
  return results;
}

// gtest builds a new fixture for each test, so every test starts with both bindings freshly loaded
// and a Settings object that no other test has changed.
class XolLibraryTest : public ::testing::Test {
 protected:
  std::vector<ResultValue> Stats(const std::string& method, const std::vector<Arg>& args) {
    return Call(*stats_, "Stats", method, args);
  }
  std::vector<ResultValue> Math(const std::string& method, const std::vector<Arg>& args) {
    return Call(*math_, "Math", method, args);
  }
  // The count is kept inside the C library and covers instances made through any load of it in
  // this process. Tests therefore compare it with a value taken at their start, not with 0.
  int32_t LiveObjects() { return static_cast<int32_t>(Stats("LiveObjects", {})[0].scalar.i); }

  // Must stay declared before the two libraries: members are initialised in declaration order, and
  // both loads below use it.
  std::shared_ptr<XolSettings> settings_ = Settings();
  std::unique_ptr<HostedLibrary> stats_ = LoadXolLibrary(Libroot("xolstats.xol"), settings_);
  std::unique_ptr<HostedLibrary> math_ = LoadXolLibrary(Libroot("cmath.xol"), settings_);
};

TEST_F(XolLibraryTest, DescribesTypesArgumentsAndResults) {
  EXPECT_EQ(stats_->TypeNames(), (std::vector<std::string>{"Stats", "Record"}));
  // Asking for the methods of an unknown type gives an empty list, whereas invoking or creating an
  // instance of one throws (see WrongCallsAreRefused).
  EXPECT_TRUE(stats_->Methods("NoSuchType").empty());
  const auto methods = math_->Methods("Math");  // Hypot, Sin, Frexp, Modf
  ASSERT_EQ(methods.size(), 4u);
  const halvo::MethodSpec& frexp = methods[2];
  EXPECT_EQ(frexp.name, "Frexp");
  ASSERT_EQ(frexp.arguments.size(), 1u);
  EXPECT_EQ(frexp.arguments[0].name, "x");
  EXPECT_EQ(frexp.arguments[0].type_name, "Double");
  EXPECT_EQ(frexp.arguments[0].kind, 2);
  ASSERT_EQ(frexp.results.size(), 2u);
  EXPECT_EQ(frexp.results[0].name, "mantissa");
  EXPECT_EQ(frexp.results[1].type_name, "Int32");
  for (const auto& r : frexp.results) EXPECT_FALSE(r.input_only);

  for (const auto& m : stats_->Methods("Stats")) {
    if (m.name != "Scale") continue;
    EXPECT_EQ(m.arguments[0].type_name, "Double[]");
    EXPECT_TRUE(m.arguments[0].is_array);
    EXPECT_EQ(m.results[0].type_name, "Double[]");
    EXPECT_TRUE(m.results[0].is_array);
  }
}

TEST_F(XolLibraryTest, ScalarFunctions) {
  auto r = Math("Hypot", {Doubles({3}), Doubles({4})});
  ASSERT_TRUE(r[0].present);
  EXPECT_EQ(r[0].scalar.tag, halvo::ValueTag::kDouble);
  EXPECT_DOUBLE_EQ(r[0].scalar.re, 5.0);
  // Values of other tags convert as the native host converts them.
  r = Math("Hypot", {{Value::Int(5)}, {Value::Text("12")}});
  // The integer 5 and the text "12" both become doubles, and the square root of 25 + 144 is 13.
  EXPECT_DOUBLE_EQ(r[0].scalar.re, 13.0);
  EXPECT_DOUBLE_EQ(Math("Sin", {Doubles({0.5})})[0].scalar.re, std::sin(0.5));

  r = Stats("Twice16", {{Value::Int(-7)}});
  // The C side works in 16 bits, yet the result comes back under the general integer tag; there is
  // no tag for the narrower width to check here.
  EXPECT_EQ(r[0].scalar.tag, halvo::ValueTag::kInt);
  EXPECT_EQ(r[0].scalar.i, -14);
  EXPECT_DOUBLE_EQ(Stats("Halve", {Doubles({3})})[0].scalar.re, 1.5);
  // 4294967294 is above the largest Int32, 2147483647, so an unsigned 32-bit number travels as a
  // Double in both directions. The answer is the largest uint32.
  EXPECT_DOUBLE_EQ(Stats("Next32", {Doubles({4294967294.0})})[0].scalar.re, 4294967295.0);
  // 40000 squared is 1600000000, which still fits an Int32. The refusal for a 64-bit answer that
  // does not fit is tested with 100000 in ValuesThatDoNotFitTheirCTypeAreRefused.
  EXPECT_EQ(Stats("Square64", {{Value::Int(-40000)}})[0].scalar.i, 1600000000);
  EXPECT_EQ(Stats("Count", {{Value::Text("banana")}, {Value::Text("a")}})[0].scalar.i, 3);
  // A number given for a text parameter passes in its text form.
  EXPECT_EQ(Stats("Count", {{Value::Int(1211)}, {Value::Int(1)}})[0].scalar.i, 3);
  r = Stats("Version", {});
  EXPECT_EQ(r[0].scalar.tag, halvo::ValueTag::kText);
  EXPECT_EQ(r[0].scalar.text, "xolstats 1.0");
}

TEST_F(XolLibraryTest, OutParameters) {
  auto r = Math("Frexp", {Doubles({8})});
  // frexp splits 8 into 0.5 * 2^4, so the two out parameters carry 0.5 and 4, each under the tag
  // of its own result type.
  EXPECT_DOUBLE_EQ(r[0].scalar.re, 0.5);
  EXPECT_EQ(r[1].scalar.tag, halvo::ValueTag::kInt);
  EXPECT_EQ(r[1].scalar.i, 4);
  r = Stats("MinMax", {Doubles({3, -1, 7, 2})});
  EXPECT_DOUBLE_EQ(r[0].scalar.re, -1);
  EXPECT_DOUBLE_EQ(r[1].scalar.re, 7);
}

TEST_F(XolLibraryTest, InputArrays) {
  EXPECT_DOUBLE_EQ(Stats("Mean", {Doubles({1, 2, 3, 4})})[0].scalar.re, 2.5);
  // An empty array is a valid argument: the call goes through with length 0 and the function
  // itself decides on the answer, here 0.
  EXPECT_DOUBLE_EQ(Stats("Mean", {Arg{}})[0].scalar.re, 0.0);
  // One array may mix tags: each element is converted to the C element type separately. The sum is
  // 301, which wraps to 45 in a byte.
  auto r = Stats("Checksum", {{Value::Byte(200), Value::Byte(100), Value::Int(1)}});
  EXPECT_EQ(r[0].scalar.tag, halvo::ValueTag::kByte);
  EXPECT_EQ(r[0].scalar.i, (200 + 100 + 1) % 256);
}

TEST_F(XolLibraryTest, SystemLibraryWithArrays) {
  // The BLAS library is not present on every machine, so its absence skips the test rather than
  // failing it. The probe is closed at once because LoadXolLibrary opens the library for itself.
  void* probe = dlopen("libblas.so.3", RTLD_NOW | RTLD_LOCAL);
  if (probe == nullptr) GTEST_SKIP() << "libblas.so.3 is not installed";
  dlclose(probe);
  auto blas = LoadXolLibrary(Libroot("blas.xol"), settings_);
  // 1*4 + 2*5 + 3*6 = 32.
  auto r = Call(*blas, "Blas", "Ddot", {Doubles({1, 2, 3}), Doubles({4, 5, 6})});
  EXPECT_DOUBLE_EQ(r[0].scalar.re, 32.0);
  // The second array must be as long as the first: the function reads len(x) of it.
  EXPECT_NE(Thrown([&] {
              Call(*blas, "Blas", "Ddot", {Doubles({1, 2, 3}), Doubles({4, 5})});
            }).find("argument y: has 2 elements; the function reads 3"),
            std::string::npos);
}

TEST_F(XolLibraryTest, OutputArraysArriveAsNativeBuffers) {
  // Element k is start + k * step, so a length of 4 from 1 in steps of 0.5 ends at 2.5. The length
  // argument also sizes the buffer that the function fills.
  auto r = Stats("Ramp", {{Value::Int(4)}, Doubles({1}), Doubles({0.5})});
  ASSERT_TRUE(r[0].present);
  EXPECT_TRUE(r[0].is_array);
  EXPECT_EQ(r[0].native_type, NativeType::kDouble);
  EXPECT_NE(r[0].keep, nullptr);
  EXPECT_EQ(NativeOf<double>(r[0]), (std::vector<double>{1, 1.5, 2, 2.5}));

  r = Stats("Scale", {Doubles({1, -2}), Doubles({3})});
  EXPECT_EQ(NativeOf<double>(r[0]), (std::vector<double>{3, -6}));

  // Two bins over 0..1: 0.1 and 0.2 fall in the first, 0.6 and 0.9 in the second, and 5 lies
  // outside the range and is counted in neither.
  r = Stats("Histogram",
            {Doubles({0.1, 0.2, 0.6, 0.9, 5}), Doubles({0}), Doubles({1}), {Value::Int(2)}});
  EXPECT_EQ(r[0].native_type, NativeType::kInt32);
  EXPECT_EQ(NativeOf<int32_t>(r[0]), (std::vector<int32_t>{2, 2}));

  r = Stats("CumSum", {Doubles({1, 2, 3})});  // in-out: the argument's copy, changed in place
  EXPECT_EQ(NativeOf<double>(r[0]), (std::vector<double>{1, 3, 6}));

  // A result of length 0 must still arrive as an array with no elements. Count() is checked
  // instead of reading the buffer, so nothing here depends on what the pointer is for an empty
  // one.
  r = Stats("Ramp", {{Value::Int(0)}, Doubles({1}), Doubles({1})});
  EXPECT_TRUE(r[0].is_array);
  EXPECT_EQ(r[0].Count(), 0u);

  r = Stats("Describe", {Doubles({1, 2, 6})});
  EXPECT_EQ(r[0].scalar.text, "3 samples, mean 3");
}

TEST_F(XolLibraryTest, ABuffersCapacityIsTheBufferMade) {
  // 200 characters into a 16-byte buffer: the function is told 16 and stops there.
  auto r = Stats("Upper", {{Value::Text(std::string(200, 'a'))}});
  // 15 letters and not 16, because the last byte of the buffer holds the zero that ends the text.
  EXPECT_EQ(r[0].scalar.text, std::string(15, 'A'));
  r = Stats("Upper", {{Value::Text("mixed Case 7")}});
  EXPECT_EQ(r[0].scalar.text, "MIXED CASE 7");
}

// Pack drops a byte equal to the one before it, so seven bytes 1 1 2 2 2 3 1 become 1 2 3 1. The
// room argument sizes the buffer, here 16, and the count that comes back, 4, both cuts the first
// result to length and is the second result.
TEST_F(XolLibraryTest, AnOutParameterSaysHowMuchOfTheBufferIsTheResult) {
  auto bytes = [](std::initializer_list<int> xs) {
    Arg v;
    for (int x : xs) v.push_back(Value::Byte(static_cast<uint8_t>(x)));
    return v;
  };
  struct Case {
    Arg data;
    int room;
    std::vector<uint8_t> packed;  // empty with `fails`
    bool fails;
  };
  const Case cases[] = {
      {bytes({1, 1, 2, 2, 2, 3, 1}), 16, {1, 2, 3, 1}, false},
      {bytes({5, 5, 5}), 1, {5}, false},  // exactly room
      {bytes({}), 0, {}, false},
      {bytes({1, 2, 3}), 2, {}, true},  // no room: the function answers 1
  };
  for (const Case& c : cases) {
    // A refused call has no results to compare, so these cases check the message and go on.
    if (c.fails) {
      EXPECT_NE(Thrown([&] {
                  Stats("Pack", {c.data, {Value::Int(c.room)}});
                }).find("xs_pack answered 1 (success is 0)"),
                std::string::npos);
      continue;
    }
    auto r = Stats("Pack", {c.data, {Value::Int(c.room)}});
    EXPECT_EQ(NativeOf<uint8_t>(r[0]), c.packed) << "room " << c.room;
    EXPECT_EQ(r[1].scalar.i, static_cast<int64_t>(c.packed.size()));
  }
  // A negative room cannot size a buffer. The message is the host's own limit check, not a status
  // answered by the function.
  EXPECT_NE(Thrown([&] {
              Stats("Pack", {bytes({1}), {Value::Int(-1)}});
            }).find("outside the limit"),
            std::string::npos);
}

TEST_F(XolLibraryTest, StatusReturnsOtherThanSuccessFail) {
  // The range runs backwards, from 1 to 0, which the function rejects with -1. The whole message
  // is compared to pin its shape: the host's sentence, the "****" separator, then the C function's
  // status as the detail.
  EXPECT_EQ(Thrown([&] {
              Stats("Histogram", {Doubles({1}), Doubles({1}), Doubles({0}), {Value::Int(2)}});
            }),
            "Method Histogram of type Stats failed****xs_histogram answered -1 (success is 0)");
  // An empty array passes the host's checks, since it has a valid length of 0; it is the function
  // that refuses it, having no smallest or largest value to give.
  EXPECT_NE(Thrown([&] { Stats("MinMax", {Arg{}}); }).find("xs_minmax answered 1"),
            std::string::npos);
}

TEST_F(XolLibraryTest, ObjectHandlesKeepTheirOwnState) {
  const int32_t before = LiveObjects();
  const std::string a = stats_->CreateInstance("Record");
  const std::string b = stats_->CreateInstance("Record");
  EXPECT_NE(a, b);
  EXPECT_EQ(LiveObjects(), before + 2);
  Call(*stats_, "Record", "Add", {Doubles({1, 2, 3})}, a);
  Call(*stats_, "Record", "Add", {Doubles({4})}, a);
  Call(*stats_, "Record", "Add", {Doubles({10})}, b);
  EXPECT_EQ(Call(*stats_, "Record", "Count", {}, a)[0].scalar.i, 4);
  // Both Add calls on this handle count: (1 + 2 + 3 + 4) / 4 = 2.5. The 10 given to the other
  // instance must not show here.
  EXPECT_DOUBLE_EQ(Call(*stats_, "Record", "Mean", {}, a)[0].scalar.re, 2.5);
  EXPECT_EQ(Call(*stats_, "Record", "Count", {}, b)[0].scalar.i, 1);

  auto r = Call(*stats_, "Record", "Last", {{Value::Int(3)}}, a);
  EXPECT_EQ(NativeOf<double>(r[0]), (std::vector<double>{2, 3, 4}));
  EXPECT_EQ(r[1].scalar.i, 3);
  r = Call(*stats_, "Record", "Last", {{Value::Int(3)}}, b);  // fewer kept: zeros after
  EXPECT_EQ(NativeOf<double>(r[0]), (std::vector<double>{10, 0, 0}));
  // The second result tells how many of the three places were really filled, which is how a caller
  // tells the padding zeros from samples.
  EXPECT_EQ(r[1].scalar.i, 1);

  Call(*stats_, "Record", "Reset", {}, a);
  EXPECT_EQ(Call(*stats_, "Record", "Count", {}, a)[0].scalar.i, 0);

  // Releasing runs the C destructor at once, so the live count falls by one while the other
  // instance stays usable.
  stats_->ReleaseInstance("Record", a);
  EXPECT_EQ(LiveObjects(), before + 1);
  EXPECT_NE(Thrown([&] { Call(*stats_, "Record", "Count", {}, a); }).find("no instance " + a),
            std::string::npos);
  // A missing handle and a handle that is no longer known are told apart by their messages.
  EXPECT_NE(Thrown([&] { Call(*stats_, "Record", "Count", {}); }).find("needs an instance"),
            std::string::npos);
  stats_->ReleaseInstance("Record", a);  // again: ignored
  stats_->ReleaseInstance("Stats", b);   // wrong type: ignored
  EXPECT_EQ(LiveObjects(), before + 1);
  stats_->ReleaseInstance("Record", b);
  EXPECT_EQ(LiveObjects(), before);
}

TEST_F(XolLibraryTest, DestroyingTheLibraryFreesItsInstances) {
  const int32_t before = LiveObjects();
  {
    // The same C library, loaded a second time: one copy of its code.
    auto other = LoadXolLibrary(Libroot("xolstats.xol"), settings_);
    other->CreateInstance("Record");
    other->CreateInstance("Record");
    EXPECT_EQ(LiveObjects(), before + 2);
  }
  // Leaving the block destroys the second library along with the two instances it still owned. The
  // count is read through stats_, which works because both loads share one copy of the C library's
  // data.
  EXPECT_EQ(LiveObjects(), before);
}

TEST_F(XolLibraryTest, CallsOnOneInstanceFromManyThreadsDoNotOverlap) {
  const std::string h = stats_->CreateInstance("Record");
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      // Each thread uses the same handle without any lock of its own. If the host let two Add
      // calls overlap, updates could be lost and the count below would fall short of 4 * 200 =
      // 800.
      for (int k = 0; k < kCalls; ++k) Call(*stats_, "Record", "Add", {Doubles({1})}, h);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Call(*stats_, "Record", "Count", {}, h)[0].scalar.i, kThreads * kCalls);
  stats_->ReleaseInstance("Record", h);
}

// Calls with each Double array argument sent packed (InvokeNative) give what
// the same calls with values give: read in place, copied for an in-out
// array (the caller's elements stay as they were), the same refusals.
TEST_F(XolLibraryTest, PackedArraysGiveWhatValuesGive) {
  settings_->max_array_length = 8;
  auto lib = LoadXolLibrary(Libroot("xolstats.xol"), settings_);
  // One element past the limit of 8 set above, so that the cases using it compare the refusals of
  // the two routes and not just their results.
  const Arg nine(9, Value::Double(2));
  struct Case {
    const char* method;
    std::vector<Arg> args;
  } cases[] = {
      {"Mean", {Doubles({1, 2, 3, 4})}},
      {"Mean", {Arg{}}},
      {"Mean", {nine}},
      {"Scale", {Doubles({1, -2}), Doubles({3})}},
      {"CumSum", {Doubles({1, 2, 3})}},
      {"CumSum", {nine}},
      {"Histogram",
       {Doubles({0.1, 0.2, 0.6, 0.9, 5}), Doubles({0}), Doubles({1}), {Value::Int(2)}}},
      {"Describe", {Doubles({1, 2, 6})}},
      {"MinMax", {Doubles({4, -1, 7})}},
  };
  const auto methods = lib->Methods("Stats");
  // Flattens a list of results into one text so that the two routes can be compared with a single
  // EXPECT. Array elements are written one by one, while a scalar shows its number, integer and
  // text fields together, whichever of them is in use.
  auto describe = [](const std::vector<ResultValue>& results) {
    std::string d;
    for (const ResultValue& r : results) {
      d += r.is_array ? "[" : "(";
      if (r.is_array && r.native_type == NativeType::kDouble) {
        for (double x : NativeOf<double>(r)) d += std::to_string(x) + " ";
      } else if (r.is_array && r.native_type == NativeType::kInt32) {
        for (int32_t x : NativeOf<int32_t>(r)) d += std::to_string(x) + " ";
      } else {
        d += std::to_string(r.scalar.re) + " " + std::to_string(r.scalar.i) + " " + r.scalar.text;
      }
    }
    return d;
  };
  for (const Case& c : cases) {
    uint32_t index = 0;
    while (index < methods.size() && methods[index].name != c.method) ++index;
    ASSERT_LT(index, methods.size()) << c.method;
    std::vector<const std::vector<Value>*> by_value;
    for (const Arg& a : c.args) by_value.push_back(&a);
    std::vector<ResultValue> expected;
    // Holds the refusal's text, or the fallback text when the call succeeds. The packed call must
    // give the same string in either case.
    const std::string expected_thrown =
        Thrown([&] { lib->Invoke("Stats", index, "", by_value, expected); });

    // Every Double array argument packed; the others as values.
    std::vector<std::vector<double>> packed(c.args.size());
    // One entry for each argument, matching `rest` by position. An argument sent as values leaves
    // its entry here in its default state.
    std::vector<halvo::NativeRange> natives(c.args.size());
    std::vector<const std::vector<Value>*> rest(c.args.size(), nullptr);
    const Arg none;
    for (size_t k = 0; k < c.args.size(); ++k) {
      if (methods[index].arguments[k].is_array) {
        // Reading v.re is right only because every array argument in the cases above is made of
        // Double values; a case with an Int32 or Byte array would need its own conversion.
        for (const Value& v : c.args[k]) packed[k].push_back(v.re);
        natives[k].type = NativeType::kDouble;
        // The range points straight into packed[k], so that vector must be completely filled first
        // and left alone until the call is over.
        natives[k].begin = packed[k].data();
        natives[k].end = packed[k].data() + packed[k].size();
        // A packed argument's place among the values is taken by an empty list rather than a null
        // pointer.
        rest[k] = &none;
      } else {
        rest[k] = &c.args[k];
      }
    }
    // A copy taken before the call. CumSum changes its array in place, so comparing against this
    // shows that it worked on a copy and not on the caller's elements.
    const std::vector<std::vector<double>> sent = packed;
    std::vector<ResultValue> got;
    EXPECT_EQ(Thrown([&] { lib->InvokeNative("Stats", index, "", rest, natives, got); }),
              expected_thrown)
        << c.method;
    EXPECT_EQ(describe(got), describe(expected)) << c.method;
    EXPECT_EQ(packed, sent) << c.method << ": the caller's elements are left as they were";
  }
}

TEST_F(XolLibraryTest, ArrayLengthsAtTheLimitPassAndOnePastFail) {
  settings_->max_array_length = 8;
  auto lib = LoadXolLibrary(Libroot("xolstats.xol"), settings_);
  Arg eight(8, Value::Double(2));
  Arg nine(9, Value::Double(2));
  EXPECT_DOUBLE_EQ(Call(*lib, "Stats", "Mean", {eight})[0].scalar.re, 2.0);
  EXPECT_EQ(
      Thrown([&] { Call(*lib, "Stats", "Mean", {nine}); }),
      "Method Mean of type Stats: argument x: an array length of 9 is outside the limit 0..8");
  // The length of an output array comes from an argument instead of from elements sent, so the
  // same limit is tested here by a different route: 8 passes, and 9 is refused under the result's
  // name.
  EXPECT_EQ(Call(*lib, "Stats", "Ramp", {{Value::Int(8)}, Doubles({0}), Doubles({1})})[0].Count(),
            8u);
  EXPECT_EQ(Thrown([&] {
              Call(*lib, "Stats", "Ramp", {{Value::Int(9)}, Doubles({0}), Doubles({1})});
            }),
            "Method Ramp of type Stats: result ramp: a length of 9 is outside the limit 0..8");
  // A negative length is reported as -1, so it is compared as a signed number and not after
  // wrapping to a huge unsigned one.
  EXPECT_NE(Thrown([&] {
              Call(*lib, "Stats", "Ramp", {{Value::Int(-1)}, Doubles({0}), Doubles({1})});
            }).find("a length of -1 is outside the limit"),
            std::string::npos);
}

TEST_F(XolLibraryTest, ValuesThatDoNotFitTheirCTypeAreRefused) {
  struct Case {
    const char* method;
    std::vector<Arg> args;
    const char* expected;
  };
  // Several values sit just past a limit: -32769 is one below the smallest int16 and 4294967296
  // one above the largest uint32. Element numbers in the messages count from 0, so the 256 in
  // second place is element 1. Square64 differs from the rest: its argument is accepted and the
  // answer, 100000 squared, is refused after the call.
  const Case cases[] = {
      {"Twice16", {{Value::Int(40000)}}, "argument x: 40000 does not fit an int16"},
      {"Twice16", {{Value::Text("-32769")}}, "argument x: \"-32769\" does not fit an int16"},
      {"Next32", {Doubles({-1})}, "argument x: -1 does not fit a uint32"},
      {"Next32", {Doubles({4294967296.0})}, "argument x: 4294967296 does not fit a uint32"},
      {"Next32", {Doubles({1.5})}, "argument x: 1.5 is not a whole number"},
      {"Halve", {Doubles({1e300})}, "argument x: 1e+300 does not fit a float"},
      {"Checksum",
       {{Value::Int(1), Value::Int(256)}},
       "argument bytes: element 1: 256 does not fit a uint8"},
      {"Square64",
       {{Value::Int(100000)}},
       "result y: the C function answered 10000000000, which does not fit an Int32"},
      {"Twice16", {Arg{}}, "argument x: has no value"},
      {"Mean",
       {{Value::Text("x")}},
       "argument x: element 0: cannot use the text \"x\" as a Double"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Thrown([&] { Stats(c.method, c.args); }),
              std::string("Method ") + c.method + " of type Stats: " + c.expected)
        << c.method;
  }
}

TEST_F(XolLibraryTest, TextsWithAZeroByteNeverReachTheFunction) {
  // The explicit length of 5 is needed: built from the literal alone, the string would end at the
  // inner zero and hold just "ba".
  const std::string with_zero("ba\0na", 5);
  EXPECT_EQ(Thrown([&] {
              Stats("Count", {{Value::Text(with_zero)}, {Value::Text("a")}});
            }),
            "Method Count of type Stats: argument text: a text with a zero byte inside cannot pass "
            "to a C function");
}

TEST_F(XolLibraryTest, WrongCallsAreRefused) {
  std::vector<ResultValue> results;
  EXPECT_NE(Thrown([&] { stats_->Invoke("Nope", 0, "", {}, results); }).find("Type Nope not found"),
            std::string::npos);
  EXPECT_NE(
      Thrown([&] { stats_->Invoke("Stats", 999, "", {}, results); }).find("no method number 999"),
      std::string::npos);
  EXPECT_EQ(Thrown([&] { Math("Hypot", {Doubles({1})}); }),
            "Method Hypot of type Math takes 2 arguments, got 1");
  EXPECT_NE(Thrown([&] { stats_->CreateInstance("Nope"); }).find("Type Nope not found"),
            std::string::npos);
  // A stateless type still answers a handle, and its methods ignore it.
  const std::string h = stats_->CreateInstance("Stats");
  EXPECT_FALSE(h.empty());
  EXPECT_DOUBLE_EQ(Call(*stats_, "Stats", "Mean", {Doubles({4})}, h)[0].scalar.re, 4.0);
  stats_->ReleaseInstance("Stats", h);
}

// A binding reaches only what the library it names defines itself, or what
// a library on the allow list defines: the platform's lookup also searches
// the named library's dependencies (the C runtime among them).
TEST(XolSymbolOrigin, SymbolsComeOnlyFromTheNamedOrAnAllowedLibrary) {
  struct Case {
    const char* library;  // as the binding names it
    std::vector<std::string> allowed;
    const char* symbol;
    const char* refusal;  // empty: bound
  } cases[] = {
      {"libxolstats.so", {}, "xs_version", ""},
      {"libxolstats.so",
       {},
       "system",
       "symbol system is defined by libc.so.6, not by libxolstats.so"},
      {"libxolstats.so",
       {},
       "getpid",
       "symbol getpid is defined by libc.so.6, not by libxolstats.so"},
      {"libxolstats.so", {"libc.so.6"}, "getpid", ""},  // its definer is allowed
      {"libm.so.6", {"libm.so.6"}, "cos", ""},
      {"libm.so.6",
       {"libm.so.6"},
       "system",
       "symbol system is defined by libc.so.6, not by libm.so.6"},
      {"libm.so.6", {"libm.so.6", "libc.so.6"}, "system", ""},
  };
  halvod::testing::TempDir dir("xol-origin");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.library) + " " + c.symbol);
    // The example library is named by its path under a library root, while a system library keeps
    // its bare soname so that it is looked up on the allow list.
    const std::string named =
        std::string(c.library) == "libxolstats.so" ? Libroot(c.library) : c.library;
    const std::filesystem::path file = dir.path() / "origin.xol";
    // The same file is written anew for each case. The stream is a temporary, so it is closed at
    // the end of this statement and the file is complete before it is loaded.
    std::ofstream(file) << "library: " << named << "\n"
                        << "types:\n"
                           "  - name: T\n"
                           "    methods:\n"
                           "      - name: M\n"
                           "        symbol: "
                        << c.symbol << "\n"
                        << "        results:\n"
                           "          - {name: r, type: Int32}\n"
                           "        return: {c: int32, result: r}\n";
    auto settings = std::make_shared<XolSettings>();
    settings->roots = {dir.path(), HALVOD_TEST_LIBROOT};
    settings->allowed_sonames = c.allowed;
    // Loading binds the symbol without calling it, which is why "system" and "getpid" can serve as
    // examples here.
    const std::string why = Thrown([&] { LoadXolLibrary(file.string(), settings); });
    if (*c.refusal == '\0') {
      EXPECT_EQ(why, "(nothing thrown)");
    } else {
      EXPECT_EQ(why.rfind(file.string() + ":6: " + c.refusal, 0), 0u) << why;
    }
  }
}

}  // namespace
}  // namespace halvod

// ".xol" bindings end to end: a component's KsInstClient and
// KsMethodInterface → halvod's ".xol" host → functions of the C maths library
// and of the plain C example library xolstats, called through libffi.
// Scalars, an out parameter, arrays in and out, per-object state, import
// errors as the component sees them, and the server's array-length limit.
#include <gtest/gtest.h>

#include <functional>

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/testing/thrown.h"
#include "server/testing/halvod_process.h"
#include "server/testing/temp_dir.h"

namespace {

using halvo::testing::Thrown;

constexpr const char* kLoopback = "127.0.0.1";
// The server's --max-array: small, so that the limit is cheap to reach.
constexpr int kMaxArray = 1000;

// A halvod with the example root and the broken bindings of testing/.
class XolEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    halvod::testing::HalvodOptions options;
    options.program = HALVOD_PATH;
    options.roots = {HALVOD_LIBROOT, TEST_DATA_DIR};
    options.extra_args = {"--allow-system-library", "libm.so.6", "--max-array",
                          std::to_string(kMaxArray)};
    server_ = new halvod::testing::HalvodProcess(options);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(server_->port(), 0) << server_->failure(); }
  void TearDown() override {
    const std::string log = server_->Log();
    for (const char* fault : {"Sanitizer", "runtime error:"}) {
      EXPECT_EQ(log.find(fault), std::string::npos) << log;
    }
  }
  static int port() { return server_->port(); }

 private:
  static inline halvod::testing::HalvodProcess* server_ = nullptr;
};

std::vector<double> Values(Array& a) {
  std::vector<double> v;
  for (int k = 0; k < a.getSize(); ++k) v.push_back(a.getDoubleElement(k));
  a.free();
  return v;
}

TEST_F(XolEndToEnd, ScalarsAndAnOutParameterOfTheMathsLibrary) {
  KsInstClient math("cmath.xol", "Math", kLoopback, port());
  std::unique_ptr<KsMethodInterface> hypot(math.GetKsMethod("Hypot", 2, 0));
  ASSERT_NE(hypot, nullptr);
  double r = 0;
  *hypot << 3.0 << 4.0;
  hypot->Call();
  *hypot >> r;
  EXPECT_EQ(r, 5.0);

  std::unique_ptr<KsMethodInterface> sine(math.GetKsMethod("Sin", 1, 0));
  ASSERT_NE(sine, nullptr);
  for (double x : {0.0, 0.5, -2.0}) {
    double y = 1;
    *sine << x;
    sine->Call();
    *sine >> y;
    EXPECT_EQ(y, std::sin(x));
  }

  // double frexp(double x, int* exp): the mantissa returned, the exponent out.
  std::unique_ptr<KsMethodInterface> frexp(math.GetKsMethod("Frexp", 1, 0));
  ASSERT_NE(frexp, nullptr);
  double mantissa = 0;
  int exponent = 0;
  *frexp << 48.0;
  frexp->Call();
  *frexp >> mantissa >> exponent;
  EXPECT_EQ(mantissa, 0.75);
  EXPECT_EQ(exponent, 6);
}

TEST_F(XolEndToEnd, ArraysInAndOutOfAPlainCLibrary) {
  KsInstClient stats("xolstats.xol", "Stats", kLoopback, port());
  KsMethodInterface call;

  double samples[] = {1, 2, 3, 4, 10};
  Array x(samples, 5);
  double mean = 0;
  stats.GetKsMethod(call, "Mean", 1, 0);
  call << x;
  call.Call();
  call >> mean;
  EXPECT_EQ(mean, 4.0);

  Array y;
  stats.GetKsMethod(call, "Scale", 2, 0);
  call << x << 0.5;
  call.Call();
  call >> y;
  EXPECT_EQ(Values(y), (std::vector<double>{0.5, 1, 1.5, 2, 5}));

  // An output array sized by an argument.
  Array ramp;
  stats.GetKsMethod(call, "Ramp", 3, 0);
  call << 4 << 1.0 << 0.25;
  call.Call();
  call >> ramp;
  EXPECT_EQ(Values(ramp), (std::vector<double>{1, 1.25, 1.5, 1.75}));

  // In place, and two out parameters with a status return.
  Array sums;
  stats.GetKsMethod(call, "CumSum", 1, 0);
  call << x;
  call.Call();
  call >> sums;
  EXPECT_EQ(Values(sums), (std::vector<double>{1, 3, 6, 10, 20}));
  double lo = 0, hi = 0;
  stats.GetKsMethod(call, "MinMax", 1, 0);
  call << x;
  call.Call();
  call >> lo >> hi;
  EXPECT_EQ(lo, 1.0);
  EXPECT_EQ(hi, 10.0);
}

// What docs/xol.md promises of conversions: the component's Array converts
// first (300 becomes 44 in a Byte[] argument, a byte Array is -1 to a
// Double[] argument), then the server checks what arrives.
TEST_F(XolEndToEnd, ArraysConvertInTheClientBeforeTheServerChecks) {
  KsInstClient stats("xolstats.xol", "Stats", kLoopback, port());
  KsMethodInterface call;
  struct Case {
    const char* what;
    std::function<Array()> make;
    const char* method;
    double expected;
  };
  static int ints[] = {1, 2, 300};
  static unsigned char bytes[] = {1, 2, 250};
  static double doubles[] = {1.9, 2.5};
  const Case cases[] = {
      {"int Array into Byte[]: low 8 bits", [] { return Array(ints, 3); }, "Checksum", 47},
      {"byte Array into Byte[]", [] { return Array(bytes, 3); }, "Checksum", 253},
      {"byte Array into Double[]: -1.0 each", [] { return Array(bytes, 3); }, "Mean", -1},
      {"double Array into Byte[]: truncated", [] { return Array(doubles, 2); }, "Checksum", 3},
  };
  for (const Case& c : cases) {
    Array a = c.make();
    stats.GetKsMethod(call, c.method, 1, 0);
    call << a;
    call.Call();
    double got = 0;
    call >> got;
    EXPECT_EQ(got, c.expected) << c.what;
  }

  // A text buffer whose capacity is the buffer: a long text is cut, not written past.
  std::string upper;
  stats.GetKsMethod(call, "Upper", 1, 0);
  call << std::string(200, 'q').c_str();
  call.Call();
  call >> upper;
  EXPECT_EQ(upper, std::string(15, 'Q'));
}

TEST_F(XolEndToEnd, ObjectHandlesKeepTheirOwnState) {
  KsInstClient records("xolstats.xol", "Record", kLoopback, port());
  KsMethodInterface a, b;
  records.GetKsMethod(a, "Add", 1, 0);
  a.ConstructType();
  records.GetKsMethod(b, "Add", 1, 0);
  b.ConstructType();
  EXPECT_NE(a.instance(), b.instance());

  double first[] = {1, 2, 3};
  double second[] = {10};
  Array xa(first, 3), xb(second, 1);
  a << xa;
  a.Call();
  b << xb;
  b.Call();
  a << xa;
  a.Call();

  int count = 0;
  double mean = 0;
  records.GetKsMethod(a, "Count", 0, 0);
  a.Call();
  a >> count;
  EXPECT_EQ(count, 6);
  records.GetKsMethod(a, "Mean", 0, 0);
  a.Call();
  a >> mean;
  EXPECT_EQ(mean, 2.0);
  records.GetKsMethod(b, "Mean", 0, 0);
  b.Call();
  b >> mean;
  EXPECT_EQ(mean, 10.0);

  // Last(n): the newest samples, and how many were written.
  Array last;
  int written = 0;
  records.GetKsMethod(a, "Last", 1, 0);
  a << 4;
  a.Call();
  a >> last >> written;
  EXPECT_EQ(written, 4);
  EXPECT_EQ(Values(last), (std::vector<double>{3, 1, 2, 3}));

  a.Release();
  EXPECT_TRUE(a.instance().empty());
  records.GetKsMethod(b, "Count", 0, 0);
  b.Call();
  b >> count;
  EXPECT_EQ(count, 1);  // the other object is untouched
}

TEST_F(XolEndToEnd, ImportErrorsReachTheComponentWithFileAndLine) {
  struct Case {
    std::string where;  // file:line:
    const char* says;
  } cases[] = {
      {"missing_symbol.xol:7: ", "symbol no_such_function_anywhere not found in libm.so.6"},
      {"outside_roots.xol:2: ", "libc.so.6 resolves outside the library roots"},
      {"unfed_parameter.xol:14: ", "C parameter 2: nothing feeds this parameter"},
      {"array_without_length.xol:13: ", "array argument x reaches the function without its length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    const std::string file = c.where.substr(0, c.where.find(':'));
    const std::string why =
        Thrown([&] { KsInstClient client(file.c_str(), "Math", kLoopback, port()); });
    EXPECT_EQ(why.rfind("string:CM Error: ", 0), 0u) << why;
    // Named relative to the library root, never by the server's own path.
    EXPECT_EQ(why.rfind("string:CM Error: " + c.where, 0), 0u) << why;
    EXPECT_NE(why.find(c.says), std::string::npos) << why;
  }
}

TEST_F(XolEndToEnd, ArraysAtTheLengthLimitPassAndOnePastItIsRefused) {
  KsInstClient stats("xolstats.xol", "Stats", kLoopback, port());
  KsMethodInterface call;

  // In: a mean of kMaxArray ones, then of one more.
  std::vector<double> ones(kMaxArray + 1, 1.0);
  Array at(ones.data(), kMaxArray), past(ones.data(), kMaxArray + 1);
  double mean = 0;
  stats.GetKsMethod(call, "Mean", 1, 0);
  call << at;
  call.Call();
  call >> mean;
  EXPECT_EQ(mean, 1.0);
  stats.GetKsMethod(call, "Mean", 1, 0);
  call << past;
  EXPECT_EQ(Thrown([&] { call.Call(); }),
            "string:CM Error: argument 0 of xolstats.Stats.Mean: 1001 elements exceed the array "
            "limit of 1000");

  // Out: a ramp sized by its argument.
  Array ramp;
  stats.GetKsMethod(call, "Ramp", 3, 0);
  call << kMaxArray << 0.0 << 1.0;
  call.Call();
  call >> ramp;
  EXPECT_EQ(ramp.getSize(), kMaxArray);
  EXPECT_EQ(ramp.getDoubleElement(kMaxArray - 1), kMaxArray - 1);
  ramp.free();
  stats.GetKsMethod(call, "Ramp", 3, 0);
  call << kMaxArray + 1 << 0.0 << 1.0;
  EXPECT_EQ(Thrown([&] { call.Call(); }),
            "string:CM Error: Method Ramp of type Stats: result ramp: a length of 1001 is outside "
            "the limit 0..1000");

  // The connection and the library serve on.
  stats.GetKsMethod(call, "Mean", 1, 0);
  call << at;
  call.Call();
  call >> mean;
  EXPECT_EQ(mean, 1.0);
}

TEST(XolEndToEndSafety, SystemLibraryNeedsTheAllowList) {
  halvod::testing::HalvodOptions options;
  options.program = HALVOD_PATH;
  options.roots = {HALVOD_LIBROOT};
  halvod::testing::HalvodProcess server(options);
  ASSERT_NE(server.port(), 0) << server.failure();
  const std::string why =
      Thrown([&] { KsInstClient math("cmath.xol", "Math", kLoopback, server.port()); });
  EXPECT_EQ(why.rfind("string:CM Error: ", 0), 0u) << why;
  EXPECT_NE(why.find("libm.so.6"), std::string::npos) << why;
  // The plain C library beside its binding needs no allow list.
  KsInstClient stats("xolstats.xol", "Stats", kLoopback, server.port());
}

// The attack: a binding that names the plain C library (or an allowed
// system library) and the C runtime's `system`, which the platform's lookup
// finds among that library's dependencies. Refused at import, naming the
// library that really defines it; the library's own functions still bind.
TEST(XolEndToEndSafety, SymbolsOfADependencyAreRefused) {
  halvod::testing::TempDir dir("xol-system");
  const std::string stats = std::string(HALVOD_LIBROOT) + "/libxolstats.so";
  struct Case {
    const char* file;
    std::string library;
    const char* symbol;
    const char* says;  // empty: imports
  } cases[] = {
      {"via_stats.xol", stats, "system",
       "symbol system is defined by libc.so.6, not by libxolstats.so"},
      {"via_libm.xol", "libm.so.6", "system",
       "symbol system is defined by libc.so.6, not by libm.so.6"},
      {"own_stats.xol", stats, "xs_live_objects", ""},
      {"own_libm.xol", "libm.so.6", "ilogb", ""},
  };
  for (const Case& c : cases) {
    std::ofstream(dir.path() / c.file) << "library: " << c.library << "\n"
                                       << "types:\n"
                                          "  - name: Shell\n"
                                          "    methods:\n"
                                          "      - name: Run\n"
                                          "        symbol: "
                                       << c.symbol << "\n"
                                       << "        results:\n"
                                          "          - {name: r, type: Int32}\n"
                                          "        return: {c: int32, result: r}\n";
  }
  halvod::testing::HalvodOptions options;
  options.program = HALVOD_PATH;
  options.roots = {dir.path().string(), HALVOD_LIBROOT};
  options.extra_args = {"--allow-system-library", "libm.so.6"};
  halvod::testing::HalvodProcess server(options);
  ASSERT_NE(server.port(), 0) << server.failure();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string why =
        Thrown([&] { KsInstClient shell(c.file, "Shell", kLoopback, server.port()); });
    if (*c.says == '\0') {
      EXPECT_EQ(why, "nothing");
    } else {
      EXPECT_EQ(why.rfind(std::string("string:CM Error: ") + c.file + ":6: " + c.says, 0), 0u)
          << why;
    }
  }
}

}  // namespace

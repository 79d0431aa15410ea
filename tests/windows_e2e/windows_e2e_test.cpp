// End to end across Linux and Windows, on loopback: the cross-built client
// (ksinst.dll over halvo.dll), run under Wine, calls a Linux halvod and a
// Windows halvod (halvod.exe under Wine); built for Linux
// (linux_client_e2e_tests), the same cases call the Windows halvod.
// scripts/windows-tests.sh starts the servers with the example libraries and
// passes an address in KSINST_E2E_HOST and KSINST_E2E_PORT; without
// KSINST_E2E_PORT every test here is skipped.
//
// The servers also host the ".xol" binding of the example C library
// (libxolstats.so / xolstats.dll) and the multimeter driver, whose instrument
// is a Linux instsim on loopback: KSINST_E2E_INSTRUMENTS lists the resources
// (comma-separated) each server reaches it by; without it the driver cases
// are skipped.
//
// What it guards: Winsock through Asio on both ends (connect, accept, large
// frames in both directions, a refused connection), arrays read in place from
// a received frame, native libraries loaded by either server, exceptions
// thrown in one DLL and caught in another, libffi calls in the Windows and
// the Linux calling conventions (arrays, out parameters, object handles), and
// instrument sessions from the Windows halvod to a Linux instrument.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Array.h"
#include "KsInstClient.h"
#include "KsMethodInterface.h"

namespace {

// What `f` threw: "string:<text>", "text:<text>", "other", or "nothing".
template <typename F>
std::string Thrown(F f) {
  try {
    f();
  } catch (const std::string& s) {
    return "string:" + s;
  } catch (const char* t) {
    return std::string("text:") + t;
  } catch (...) {
    return "other";
  }
  return "nothing";
}

class WindowsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* port = std::getenv("KSINST_E2E_PORT");
    if (port == nullptr || *port == '\0') {
      GTEST_SKIP() << "KSINST_E2E_PORT unset: no halvod to call (scripts/windows-tests.sh "
                      "starts one)";
    }
    const char* host = std::getenv("KSINST_E2E_HOST");
    host_ = host != nullptr && *host != '\0' ? host : "127.0.0.1";
    port_ = std::atoi(port);
    ASSERT_GT(port_, 0) << "KSINST_E2E_PORT=" << port;
  }

  std::string host_;
  int port_ = 0;
};

TEST_F(WindowsE2E, ScalarsAndTextsRoundTrip) {
  KsInstClient dsp("dsp.dll", "Dsp", host_.c_str(), port_);
  KsMethodInterface* gain = dsp.GetKsMethod("Gain", 2, 0);
  ASSERT_NE(gain, nullptr);
  double y = 0;
  *gain << 2.5 << 4.0;
  gain->Call();
  *gain >> y;
  EXPECT_EQ(y, 10.0);
  delete gain;

  KsMethodInterface describe;
  dsp.GetKsMethod(describe, "Describe", 1, 0);
  std::string text;
  describe << "wine";
  describe.Call();
  describe >> text;
  EXPECT_EQ(text, "WINE (4 characters)");
}

// A result of 8 MiB arrives in many socket reads and is read in place.
TEST_F(WindowsE2E, LargeArrayResult) {
  const int n = 1 << 20;
  KsInstClient dsp("dsp.dll", "Dsp", host_.c_str(), port_);
  KsMethodInterface ramp;
  dsp.GetKsMethod(ramp, "Ramp", 1, 0);
  Array result;
  ramp << n;
  ramp.Call();
  ramp >> result;
  ASSERT_EQ(result.getSize(), n);
  for (int i : {0, 1, 4095, 4096, n / 2, n - 1}) EXPECT_EQ(result.getDoubleElement(i), i) << i;
  result.free();
}

// An argument of 2.4 MiB leaves in many socket writes; a one-tap filter
// answers it unchanged.
TEST_F(WindowsE2E, LargeArrayArgument) {
  const int n = 300000;
  std::vector<double> x(n);
  for (int i = 0; i < n; ++i) x[i] = 0.25 * i - 1000.0;
  double one = 1.0;
  Array signal(x.data(), n), taps(&one, 1), result;

  KsInstClient dsp("dsp.dll", "Dsp", host_.c_str(), port_);
  KsMethodInterface fir;
  dsp.GetKsMethod(fir, "Fir", 2, 0);
  fir << signal << taps;
  fir.Call();
  fir >> result;
  ASSERT_EQ(result.getSize(), n);
  int mismatches = 0;
  for (int i = 0; i < n; ++i) mismatches += result.getDoubleElement(i) != x[i];
  EXPECT_EQ(mismatches, 0);
  result.free();
}

TEST_F(WindowsE2E, InstanceKeepsStateUntilReleased) {
  KsInstClient acc("accumulator.dll", "Accumulator", host_.c_str(), port_);
  KsMethodInterface meter;
  acc.GetKsMethod(meter, "Configure", 1, 0);
  meter.ConstructType();
  ASSERT_FALSE(meter.instance().empty());
  meter << 2.0;
  meter.Call();
  acc.GetKsMethod(meter, "Add", 1, 0);
  for (double v : {1.5, 2.0}) {
    meter << v;
    meter.Call();
  }
  acc.GetKsMethod(meter, "Measure", 0, 0);
  meter.Call();
  double total = 0;
  meter >> total;
  EXPECT_EQ(total, 7.0);
  meter.Release();
  EXPECT_TRUE(meter.instance().empty());
}

// The library's failure text travels from the server through the client
// libraries to the caller, its "****" joints made line breaks.
TEST_F(WindowsE2E, ServerFailureReachesTheCallerAsText) {
  KsInstClient dsp("dsp.dll", "Dsp", host_.c_str(), port_);
  KsMethodInterface fail;
  dsp.GetKsMethod(fail, "Fail", 1, 0);
  fail << "broken on purpose";
  const std::string thrown = Thrown([&] { fail.Call(); });
  EXPECT_EQ(thrown.rfind("string:CM Error: ", 0), 0u) << thrown;
  EXPECT_NE(thrown.find("\nbroken on purpose"), std::string::npos) << thrown;
  EXPECT_EQ(thrown.find("****"), std::string::npos) << thrown;
}

// Construction against a port nobody listens on (1: no service runs there)
// throws the character text unchanged.
TEST_F(WindowsE2E, RefusedConnectionThrowsTheCharacterText) {
  const std::string thrown = Thrown([&] { KsInstClient dsp("dsp.dll", "Dsp", host_.c_str(), 1); });
  EXPECT_EQ(thrown.rfind("text:", 0), 0u) << thrown;
  EXPECT_NE(thrown.find("Connection refused"), std::string::npos) << thrown;
}

// Clients on several threads at once, each with its own connection.
TEST_F(WindowsE2E, ClientsOnSeveralThreads) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 200;
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      failures[t] = Thrown([&] {
        KsInstClient dsp("dsp.dll", "Dsp", host_.c_str(), port_);
        KsMethodInterface gain;
        dsp.GetKsMethod(gain, "Gain", 2, 0);
        for (int i = 0; i < kCalls; ++i) {
          double y = 0;
          gain << static_cast<double>(i) << static_cast<double>(t + 1);
          gain.Call();
          gain >> y;
          if (y != i * (t + 1.0)) throw std::string("wrong product");
        }
      });
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "nothing") << "thread " << t;
}

std::vector<double> Values(Array& a) {
  std::vector<double> out;
  for (int i = 0; i < a.getSize(); ++i) out.push_back(a.getDoubleElement(i));
  return out;
}

// Functions of an ordinary C library through its ".xol" binding: a scalar
// return, an output array, two out parameters behind a status return, and an
// object handle whose state lasts between calls.
TEST_F(WindowsE2E, XolBindingCallsTheCLibrary) {
  KsInstClient stats("xolstats.xol", "Stats", host_.c_str(), port_);
  KsMethodInterface call;
  double samples[] = {1, -2, 3, 4, 10};
  Array x(samples, 5), y;

  double mean = 0;
  stats.GetKsMethod(call, "Mean", 1, 0);
  call << x;
  call.Call();
  call >> mean;
  EXPECT_DOUBLE_EQ(mean, 3.2);

  stats.GetKsMethod(call, "Scale", 2, 0);
  call << x << 0.5;
  call.Call();
  call >> y;
  EXPECT_EQ(Values(y), (std::vector<double>{0.5, -1, 1.5, 2, 5}));
  y.free();

  double lo = 0, hi = 0;
  stats.GetKsMethod(call, "MinMax", 1, 0);
  call << x;
  call.Call();
  call >> lo >> hi;
  EXPECT_EQ(lo, -2.0);
  EXPECT_EQ(hi, 10.0);

  KsInstClient records("xolstats.xol", "Record", host_.c_str(), port_);
  KsMethodInterface record;
  records.GetKsMethod(record, "Add", 1, 0);
  record.ConstructType();
  for (int k = 0; k < 2; ++k) {
    record << x;
    record.Call();
  }
  int count = 0;
  records.GetKsMethod(record, "Count", 0, 0);
  record.Call();
  record >> count;
  EXPECT_EQ(count, 10);
  record.Release();
  EXPECT_TRUE(record.instance().empty());
}

// The multimeter driver, opened on every resource the server reaches the
// Linux instsim by: a text query, a number written and read back, and the
// instrument's own error reaching the caller.
TEST_F(WindowsE2E, DriverSessionReachesTheInstrument) {
  const char* list = std::getenv("KSINST_E2E_INSTRUMENTS");
  if (list == nullptr || *list == '\0') {
    GTEST_SKIP() << "KSINST_E2E_INSTRUMENTS unset: no instrument behind the server";
  }
  std::stringstream resources(list);
  std::string resource;
  while (std::getline(resources, resource, ',')) {
    SCOPED_TRACE(resource);
    KsInstClient dmm("dmm.drv", "Dmm", host_.c_str(), port_);
    KsMethodInterface call;
    dmm.GetKsMethod(call, "Open", 1, 0);
    call.ConstructType();
    call << resource.c_str();
    call.Call();

    std::string id;
    dmm.GetKsMethod(call, "Identify", 0, 0);
    call.Call();
    call >> id;
    EXPECT_EQ(id, "KSINST,DMM100,000001,1.0");

    double range = 0;
    for (double set : {100.0, 0.5}) {
      dmm.GetKsMethod(call, "SetRange", 1, 0);
      call << set;
      call.Call();
      dmm.GetKsMethod(call, "GetRange", 0, 0);
      call.Call();
      call >> range;
      EXPECT_EQ(range, set);
    }
    dmm.GetKsMethod(call, "SetRange", 1, 0);
    call << 5000.0;
    const std::string refused = Thrown([&] { call.Call(); });
    EXPECT_EQ(refused.rfind("string:CM Error: ", 0), 0u) << refused;
    EXPECT_NE(refused.find("-222,\"Data out of range\""), std::string::npos) << refused;

    call.Release();
  }
}

}  // namespace

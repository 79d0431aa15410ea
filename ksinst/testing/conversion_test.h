// ConversionTest: the fixture of the conversion tests. A scripted server
// offers one type "Probe" (library "lib", imported as "probe.dll") whose
// methods let a test bind exactly the argument or result it examines:
//   "in <type>" / "out <type>"  one argument or result x of that type name
//                               (" k2" appended: of a native library); a type
//                               name ending in "[]" is array-valued;
//   "In" / "Out"                arguments `arguments_` / results `results_`,
//                               read at the first Bind (again after Redefine);
//   whatever Declare() adds before the first Bind.
// Every "out" method and "Out" deliver what the test puts in `deliver_`.
//
// Owns the server and the client; the server outlives the client. Not
// thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "halvo/testing/fake_server.h"

namespace ksinst {
namespace testing {

class ConversionTest : public ::testing::Test {
 protected:
  ConversionTest();
  ~ConversionTest() override;

  // Adds a method to "Probe". REQUIRES: before the first Bind.
  void Declare(halvo::testing::FakeMethod method);

  // A call object bound to `name`, the client made first if there is none;
  // the calls recorded so far are dropped. A missing method fails the test
  // and answers null.
  std::unique_ptr<KsMethodInterface> Bind(const std::string& name);
  // A call object on `name` that has been called once, its calls dropped.
  std::unique_ptr<KsMethodInterface> Called(const std::string& name = "Out");
  // Starts over with other `arguments_` or `results_`: the next Bind makes a
  // new client.
  void Redefine() { client_.reset(); }

  // A call object bound to "in <type>".
  std::unique_ptr<KsMethodInterface> In(const std::string& type, int kind = 0);
  // A call object bound to "out <type>" after a Call() that ran `what`.
  std::unique_ptr<KsMethodInterface> Out(const std::string& type,
                                         std::function<void(halvo::testing::FakeInvocation&)> what,
                                         int kind = 0);

  // The first argument of the bound method.
  static ArgResultInterface* Arg(KsMethodInterface& call) { return call.method()->ArgumentAt(0); }

  // The calls that change `object`'s value, in order: "Clear",
  // "SetValue(double 2.5)", "AddComplex(complex 1,2)", ...
  std::vector<std::string> Writes(const void* object) const;

  halvo::testing::FakeServer server_;
  std::unique_ptr<KsInstClient> client_;
  std::vector<halvo::testing::FakeArg> arguments_;
  std::vector<halvo::testing::FakeArg> results_;
  std::function<void(halvo::testing::FakeInvocation&)> deliver_;

 private:
  std::vector<halvo::testing::FakeMethod>& Methods();
};

}  // namespace testing
}  // namespace ksinst

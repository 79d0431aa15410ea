// Test support for the conversion tests: a fake server type "Probe" whose
// methods each take one argument or give one result of a chosen type name and
// kind, so that a test binds exactly the argument or result it examines.
// "in <type>" / "out <type>" (" k2" appended for kind 2); a type name ending
// in "[]" is array-valued. Results deliver what the test puts in `deliver`.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KsInstClient.h"
#include "KsMethodInterface.h"
#include "fake_server.h"

namespace ksinst {
namespace testing {

class ConversionTest : public ::testing::Test {
 protected:
  ConversionTest() {
    static const char* const kTypes[] = {
        "Double",   "Int32",   "Complex",   "Bool",   "Int32Double",   "String",
        "Double[]", "Int32[]", "Complex[]", "Bool[]", "DoubleInt32[]", "Int32Complex[]"};
    std::vector<halvo::testing::FakeMethod> methods;
    for (const char* type : kTypes) {
      for (int kind : {0, 2}) {
        const std::string t = type;
        const bool array = t.size() > 2 && t.compare(t.size() - 2, 2, "[]") == 0;
        const std::string suffix = kind == 2 ? " k2" : "";
        methods.push_back({"in " + t + suffix, {{"x", t, array, kind}}, {}, nullptr});
        methods.push_back({"out " + t + suffix,
                           {},
                           {{"x", t, array, kind}},
                           [this](halvo::testing::FakeInvocation& call) {
                             if (deliver) deliver(call);
                           }});
      }
    }
    server.AddType("lib", "Probe").methods = methods;
    client = std::make_unique<KsInstClient>("probe.dll", "Probe", "fake-server", 4790);
  }

  // A call object bound to "in <type>"; the calls recorded so far are dropped.
  std::unique_ptr<KsMethodInterface> In(const std::string& type, int kind = 0) {
    std::unique_ptr<KsMethodInterface> call(Bind("in " + type, kind));
    server.ClearCalls();
    return call;
  }

  // A call object bound to "out <type>" after a Call() that ran `what`.
  std::unique_ptr<KsMethodInterface> Out(const std::string& type,
                                         std::function<void(halvo::testing::FakeInvocation&)> what,
                                         int kind = 0) {
    std::unique_ptr<KsMethodInterface> call(Bind("out " + type, kind));
    deliver = std::move(what);
    call->Call();
    server.ClearCalls();
    return call;
  }

  static ArgResultInterface* Arg(KsMethodInterface& call) { return call.method()->ArgumentAt(0); }

  // The calls that change `object`'s value, as "Clear", "SetValue(double 2.5)", ...
  std::vector<std::string> Writes(const void* object) const {
    std::vector<std::string> out;
    for (const std::string& line : server.Trace(object)) {
      if (line.rfind("Clear", 0) == 0 || line.rfind("SetValue", 0) == 0 ||
          line.rfind("AddComplex", 0) == 0) {
        out.push_back(line);
      }
    }
    return out;
  }

  halvo::testing::FakeServer server;
  std::unique_ptr<KsInstClient> client;
  std::function<void(halvo::testing::FakeInvocation&)> deliver;

 private:
  KsMethodInterface* Bind(const std::string& name, int kind) {
    KsMethodInterface* call = client->GetKsMethod((kind == 2 ? name + " k2" : name).c_str(), -1, 0);
    if (call == nullptr) ADD_FAILURE() << "no method " << name;
    return call;
  }
};

}  // namespace testing
}  // namespace ksinst

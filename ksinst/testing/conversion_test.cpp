/*
 * Sets up a fake server whose one type offers an "in" and an "out" method for each probe type and
 * argument kind, and gives tests ready-bound calls to them. Bind creates the client on first use
 * and looks a method up by name; In and Out build that name, and Out also installs the delivery
 * and makes the call. The server's trace is cleared after binding and after calling, so a test
 * sees just what its own conversion did.
 */
#include "ksinst/testing/conversion_test.h"

#include <utility>

namespace ksinst {
namespace testing {

using halvo::testing::FakeInvocation;
using halvo::testing::FakeMethod;

namespace {

// The type names of the "in <type>" / "out <type>" methods.
const char* const kProbeTypes[] = {"Double",      "Int32",  "Complex",       "Bool",
                                   "Int32Double", "String", "Double[]",      "Int32[]",
                                   "Complex[]",   "Bool[]", "DoubleInt32[]", "Int32Complex[]"};

// The length test keeps a bare "[]", with no element type before it, from counting as an array.
bool IsArrayType(const std::string& type) {
  return type.size() > 2 && type.compare(type.size() - 2, 2, "[]") == 0;
}

}  // namespace

ConversionTest::ConversionTest() {
  // Looks deliver_ up at each call rather than copying it, so a delivery set after the methods
  // were declared still takes effect.
  const auto deliver = [this](FakeInvocation& call) {
    if (deliver_) deliver_(call);
  };
  std::vector<FakeMethod> methods;
  for (const char* type : kProbeTypes) {
    for (int kind : {0, 2}) {
      const std::string t = type;
      const bool array = IsArrayType(t);
      const std::string suffix = kind == 2 ? " k2" : "";
      methods.push_back({"in " + t + suffix, {{"x", t, array, kind}}, {}, nullptr});
      methods.push_back({"out " + t + suffix, {}, {{"x", t, array, kind}}, deliver});
    }
  }
  methods.push_back({"In", {}, {}, nullptr});
  methods.push_back({"Out", {}, {}, deliver});
  server_.AddType("lib", "Probe").methods = std::move(methods);
}

ConversionTest::~ConversionTest() = default;

std::vector<FakeMethod>& ConversionTest::Methods() {
  // Relies on the type added by the constructor being the first one in the first library of the
  // first configuration.
  return server_.configs[0].libraries[0].types[0].methods;
}

void ConversionTest::Declare(FakeMethod method) { Methods().push_back(std::move(method)); }

std::unique_ptr<KsMethodInterface> ConversionTest::Bind(const std::string& name) {
  // The arguments and results of "In" and "Out" are filled in just before the client is created,
  // so a test must set them before its first Bind; later changes are not copied.
  if (client_ == nullptr) {
    for (FakeMethod& method : Methods()) {
      if (method.name == "In") method.arguments = arguments_;
      if (method.name == "Out") method.results = results_;
    }
    client_ = std::make_unique<KsInstClient>("probe.dll", "Probe", "fake-server", 4790);
  }
  std::unique_ptr<KsMethodInterface> call(client_->GetKsMethod(name.c_str(), -1, 0));
  EXPECT_NE(call, nullptr) << "no method " << name;
  server_.ClearCalls();
  return call;
}

std::unique_ptr<KsMethodInterface> ConversionTest::Called(const std::string& name) {
  std::unique_ptr<KsMethodInterface> call = Bind(name);
  call->Call();
  server_.ClearCalls();
  return call;
}

std::unique_ptr<KsMethodInterface> ConversionTest::In(const std::string& type, int kind) {
  return Bind("in " + type + (kind == 2 ? " k2" : ""));
}

std::unique_ptr<KsMethodInterface> ConversionTest::Out(const std::string& type,
                                                       std::function<void(FakeInvocation&)> what,
                                                       int kind) {
  // Must be stored before Called runs, because the call is what invokes it.
  deliver_ = std::move(what);
  return Called("out " + type + (kind == 2 ? " k2" : ""));
}

std::vector<std::string> ConversionTest::Writes(const void* object) const {
  std::vector<std::string> out;
  for (const std::string& line : server_.Trace(object)) {
    // rfind with position 0 tests for a prefix, so other traced lines, such as reads, are left out
    // and the order is kept.
    if (line.rfind("Clear", 0) == 0 || line.rfind("SetValue", 0) == 0 ||
        line.rfind("AddComplex", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

}  // namespace testing
}  // namespace ksinst

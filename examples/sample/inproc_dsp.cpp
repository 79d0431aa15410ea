/*
 * Builds a scripted server whose two types do their arithmetic in lambdas. Each handler reads its
 * inputs by position through c.Arg, turns them into doubles with AsDouble or Doubles, and stores
 * its result at the position "return" has in the method's second argument list. Gain and Fir keep
 * no state, while the accumulator's methods share scale_ and sum_, keyed by c.instance.
 */
#include "inproc_dsp.h"

#include <cstdlib>
#include <vector>

using halvo::Value;
using halvo::testing::FakeArg;
using halvo::testing::FakeInvocation;
using halvo::testing::FakeMethod;

namespace {

FakeArg In(const char* name, const char* type, bool array = false) {
  return FakeArg{name, type, array, 2, false};
}
FakeArg InOnly(const char* name, const char* type, bool array = false) {
  return FakeArg{name, type, array, 2, true};
}
FakeArg Out(const char* name, const char* type, bool array = false) {
  return FakeArg{name, type, array, 2, false};
}

// A value as a double, as a component would read it: numbers as themselves,
// truth values 0/1, complex as its real part, text by strtod.
double AsDouble(const Value& v) {
  // Text that doesn't start with a number gives 0, and "2.5x" gives 2.5; a tag without a case also
  // ends as 0.
  switch (v.tag) {
    case halvo::ValueTag::kText:
      return std::strtod(v.text.c_str(), nullptr);
    case halvo::ValueTag::kDouble:
    case halvo::ValueTag::kComplex:
      return v.re;
    case halvo::ValueTag::kInt:
    case halvo::ValueTag::kByte:
    case halvo::ValueTag::kBool:
      return static_cast<double>(v.i);
  }
  return 0.0;
}

std::vector<double> Doubles(const std::vector<Value>& values) {
  std::vector<double> out;
  for (const Value& v : values) out.push_back(AsDouble(v));
  return out;
}

}  // namespace

InprocDsp::InprocDsp(const std::string& host, uint16_t port) : server_(host, port) {
  server_.AddType("dsp", "Dsp").methods = {
      FakeMethod{"Gain",
                 {In("x", "Double"), In("g", "Double")},
                 {InOnly("x", "Double"), InOnly("g", "Double"), Out("return", "Double")},
                 [](FakeInvocation& c) {
                   // Slot 2 is "return", after x and g; at(0) throws std::out_of_range on an empty
                   // argument.
                   c.Scalar(2, Value::Double(AsDouble(c.Arg(0).at(0)) * AsDouble(c.Arg(1).at(0))));
                 }},
      FakeMethod{"Fir",
                 {In("x", "Double[]", true), In("taps", "Double[]", true)},
                 {InOnly("x", "Double[]", true), InOnly("taps", "Double[]", true),
                  Out("return", "Double[]", true)},
                 [](FakeInvocation& c) {
                   std::vector<double> x = Doubles(c.Arg(0)), h = Doubles(c.Arg(1)), y(x.size());
                   for (size_t n = 0; n < x.size(); ++n) {
                     // k <= n keeps the unsigned n - k from wrapping and treats samples before the
                     // first as zero: x = 1 2 3 4 with taps 0.5 0.5 gives 0.5 1.5 2.5 3.5.
                     for (size_t k = 0; k < h.size() && k <= n; ++k) y[n] += h[k] * x[n - k];
                   }
                   c.Doubles(2, y);
                 }},
  };
  server_.AddType("accumulator", "Accumulator").methods = {
      FakeMethod{"Configure",
                 {In("scale", "Double")},
                 {InOnly("scale", "Double")},
                 [this](FakeInvocation& c) { scale_[c.instance] = AsDouble(c.Arg(0).at(0)); }},
      FakeMethod{"Add",
                 {In("x", "Double")},
                 {InOnly("x", "Double")},
                 [this](FakeInvocation& c) { sum_[c.instance] += AsDouble(c.Arg(0).at(0)); }},
      FakeMethod{"Measure",
                 {},
                 {Out("return", "Double")},
                 [this](FakeInvocation& c) {
                   // An instance without an entry reads as 0, so Measure before Configure gives 0.
                   // Scale 2 with 1.5 and 2 added gives 7.
                   c.Scalar(0, Value::Double(sum_[c.instance] * scale_[c.instance]));
                 }},
  };
  // Each import answers its library's name, as a real server does.
  server_.import_names = {{"dsp.dll", "dsp"}, {"accumulator.dll", "accumulator"}};
}

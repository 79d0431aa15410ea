// Connection streams as halvo clients send them to a server hosting the
// example libraries: a greeting, then imports, catalog and method requests,
// calls of dsp's methods with well-typed and ill-typed arguments, and the
// life of an accumulator instance. Method references use the libraries'
// real method order, so the calls reach the libraries.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/frame_bytes.h"
#include "fuzz/seeds.h"
#include "halvo/wire/messages.h"

namespace fuzz {
namespace {

namespace wire = halvo::wire;
using halvo::Value;
using Values = std::vector<Value>;

// Carries the index as well as the name, and the two have to agree in a call meant to succeed; one
// seed below pairs them wrongly on purpose.
halvo::MethodRef Ref(const char* library, const char* type, uint32_t index, const char* name) {
  halvo::MethodRef ref;
  ref.library = library;
  ref.type = type;
  ref.index = index;
  ref.name = name;
  return ref;
}

// dsp.Dsp's methods, in the library's order.
halvo::MethodRef Dsp(uint32_t index, const char* name) { return Ref("dsp", "Dsp", index, name); }
halvo::MethodRef Acc(uint32_t index, const char* name) {
  return Ref("accumulator", "Accumulator", index, name);
}

// Each inner list is one argument and holds its elements: a scalar is a list of one, {x, {}}
// passes a second argument with no elements, and {} passes no arguments at all.
std::string Invoke(const halvo::MethodRef& ref, const std::vector<Values>& args,
                   const std::string& instance = "") {
  // Holds addresses of the lists in args, so the loop must take each by reference; a copy would be
  // gone before BuildInvokeRequest reads it.
  wire::Arguments pointers;
  for (const Values& a : args) pointers.push_back(&a);
  return Frame([&](wire::OutFrame& f) { wire::BuildInvokeRequest(f, ref, instance, pointers); });
}

std::string Hello() {
  return Frame([](wire::OutFrame& f) { wire::BuildHello(f, {"fuzz", ""}); });
}

}  // namespace

std::vector<Seed> DispatcherSeeds() {
  const std::string hello = Hello();
  const std::string import_dsp = Frame([](wire::OutFrame& f) {
    wire::BuildImportRequest(f, {halvo::ImportKind::kNative, "dsp.dll"});
  });
  const std::string import_outside = Frame([](wire::OutFrame& f) {
    wire::BuildImportRequest(f, {halvo::ImportKind::kNative, "../dsp.dll"});
  });
  const std::string catalog = Frame([](wire::OutFrame& f) { wire::BuildCatalogRequest(f); });
  const std::string methods = Frame([](wire::OutFrame& f) {
    wire::BuildMethodsRequest(f, {"127.0.0.1:4790", "dsp", "Dsp"});
  });
  // By name, with roomy and with tight asker's limits (the whole type then).
  auto by_name = [](const char* name, uint64_t frame_bytes) {
    // Starts from the default limits and changes the frame size alone. asked is passed by address,
    // which works because Frame has finished with it before by_name returns.
    wire::MethodsByName asked{name, wire::Limits()};
    asked.asker.max_frame_bytes = frame_bytes;
    return Frame([&](wire::OutFrame& f) {
      wire::BuildMethodsRequest(f, {"127.0.0.1:4790", "dsp", "Dsp"}, &asked);
    });
  };
  // 1 << 20 is 1,048,576 bytes, against 64 in the last request. Fir is among the methods called
  // below, Nope is not.
  const std::string named = by_name("Fir", 1 << 20) + by_name("Nope", 1 << 20) + by_name("", 64);
  const std::string create =
      Frame([](wire::OutFrame& f) { wire::BuildCreateRequest(f, Acc(0, "Configure")); });
  // The instance name is written out because the stream is made before any server has answered the
  // create request.
  const std::string release = Frame([](wire::OutFrame& f) {
    wire::BuildReleaseRequest(f, {Acc(0, "Configure"), "Accumulator-1-x"});
  });
  const Values x = {Value::Double(1), Value::Double(2), Value::Double(3)};
  const Values bytes = {Value::Byte(1), Value::Byte(2), Value::Byte(255)};
  const Values mask = {Value::Bool(true), Value::Bool(false), Value::Bool(true)};
  const Values z = {Value::Complex(1, -1), Value::Complex(0, 2)};
  // Calls indexes 0 to 14 once each, in order, so a method inserted into the library shifts those
  // after it and the numbers here must follow. Mac mixes a double, an int and a text, and the text
  // for Split has an empty field between two commas.
  const std::string calls =
      Invoke(Dsp(0, "Gain"), {{Value::Double(2.5)}, {Value::Double(-2)}}) +
      Invoke(Dsp(1, "Mac"), {{Value::Double(1)}, {Value::Int(2)}, {Value::Text("3")}}) +
      Invoke(Dsp(2, "Fir"), {x, {Value::Double(0.5), Value::Double(0.5)}}) +
      Invoke(Dsp(3, "Spectrum"), {z}) + Invoke(Dsp(4, "Threshold"), {x, {Value::Double(1.5)}}) +
      Invoke(Dsp(5, "Indices"), {mask}) + Invoke(Dsp(6, "Checksum"), {bytes, {}}) +
      Invoke(Dsp(7, "Invert"), {bytes}) + Invoke(Dsp(8, "Describe"), {{Value::Text("probe")}}) +
      Invoke(Dsp(9, "Split"), {{Value::Text("a,b,,c")}, {Value::Text(",")}}) +
      Invoke(Dsp(10, "Clip"), {{Value::Double(5)}, {Value::Double(0)}, {Value::Double(1)}}) +
      Invoke(Dsp(11, "Conjugate"), {{Value::Complex(1, 2)}}) +
      Invoke(Dsp(12, "Normalize"), {x, {}}) + Invoke(Dsp(13, "Ramp"), {{Value::Int(9000)}}) +
      Invoke(Dsp(14, "Fail"), {{Value::Text("on purpose")}});
  const std::string wrong =
      Invoke(Dsp(0, "Mac"), {{Value::Double(1)}}) +  // name differs from index
      Invoke(Dsp(2, "Fir"), {x}) +                   // an argument short
      Invoke(Dsp(0, "Gain"), {{Value::Text("x")}, {Value::Bool(true)}}) +  // texts for doubles
      Invoke(Dsp(2, "Fir"), {x, {}}) +                                     // no taps
      Invoke(Acc(1, "Add"), {{Value::Double(1)}}, "Accumulator-9-none");   // unknown instance
  const std::string accumulator = Invoke(Acc(1, "Add"), {{Value::Double(2)}}) +
                                  Invoke(Acc(2, "Measure"), {}) + Invoke(Acc(3, "Count"), {});
  // Each stream starts with the greeting except not_hello_first, which sends the catalog request
  // ahead of it. instances_left creates three instances and releases none. cut_call keeps the
  // first third of the bytes, not of the calls, so the stream can end inside a frame.
  return {
      {"hello_only", hello},
      {"not_hello_first", catalog + hello},
      {"catalog", hello + import_dsp + catalog + methods},
      {"methods_by_name", hello + import_dsp + named},
      {"import_outside", hello + import_outside},
      {"dsp_calls", hello + calls},
      {"wrong_calls", hello + wrong},
      {"accumulator", hello + create + accumulator + release},
      {"instances_left", hello + create + create + create},
      {"cut_call", hello + calls.substr(0, calls.size() / 3)},
  };
}

}  // namespace fuzz

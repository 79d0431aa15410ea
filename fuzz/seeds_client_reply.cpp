// What servers answer each operation of the TCP transport: byte 0 the
// operation (0 Invoke of dsp.Dsp.Fir, 1 catalog, 2 methods, 3 create,
// 4 release), byte 1 how many results the Invoke expects, then a HelloReply
// and the reply, built with the wire codec: the right answer, an Error, a
// closing Error, the wrong message, a reply whose array travels as payload,
// and streams cut short.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/frame_bytes.h"
#include "fuzz/seeds.h"
#include "halvo/wire/messages.h"

namespace fuzz {
namespace {

namespace wire = halvo::wire;

std::string Head(uint8_t op, uint8_t results) {
  // The braces pick the constructor that takes a list of characters. With parentheses op would be
  // a repeat count, so Head(0, 3) would give an empty string instead of the two bytes 0 and 3.
  return std::string{static_cast<char>(op), static_cast<char>(results)};
}

std::string Greeting(const char* instance = "run-1") {
  return Frame([&](wire::OutFrame& f) { wire::BuildHelloReply(f, {"halvod", instance}); });
}

// Puts three results in a fixed order, a double array, a text array and a complex scalar; samples
// sets the length of the first alone. Seeds that want the counts to agree therefore start with
// Head(0, 3).
std::string InvokeReply(size_t samples) {
  static std::vector<double> data;
  data.assign(samples, 0.25);
  halvo::ResultValue array;
  array.present = true;
  array.is_array = true;
  array.native_type = halvo::NativeType::kDouble;
  // Only the address goes into the result, so data must stay unchanged until Frame has turned the
  // reply into a string. After that the next call may refill it.
  array.native_begin = data.data();
  array.native_count = data.size();
  halvo::ResultValue texts;
  texts.present = true;
  texts.is_array = true;
  texts.native_type = halvo::NativeType::kText;
  texts.native_texts = {"True", "False"};
  texts.native_count = 2;
  halvo::ResultValue scalar;
  scalar.present = true;
  scalar.scalar = halvo::Value::Complex(1, -1);
  return Frame([&](wire::OutFrame& f) { wire::BuildInvokeReply(f, {array, texts, scalar}); });
}

}  // namespace

std::vector<Seed> ClientReplySeeds() {
  const std::string hello = Greeting();
  halvo::MethodSpec fir;
  fir.name = "Fir";
  fir.arguments = {{"x", "Double[]", true, 2, 0, false, ""},
                   {"taps", "Double[]", true, 2, 0, false, ""}};
  fir.results = {{"", "Double[]", true, 2, 0, false, ""}};
  halvo::ConfigSpec config{"127.0.0.1:4790", {{"dsp", {"Dsp"}}, {"accumulator", {"Accumulator"}}}};
  const std::string error = Frame([](wire::OutFrame& f) {
    wire::BuildError(f, "Fir needs at least one tap****detail", false);
  });
  const std::string closing =
      Frame([](wire::OutFrame& f) { wire::BuildError(f, "malformed frame: bad union", true); });
  const std::string small = InvokeReply(3);
  const std::string large = InvokeReply(9000);  // 72 KB: sent as payload
  // invoke_count_differs announces one result and then sends the three of InvokeReply.
  // wrong_message answers a create with an Invoke reply, and refused_greeting puts the closing
  // Error where a greeting would stand. greeting_cut drops the last three bytes of the greeting
  // and has no reply after it.
  return {
      {"invoke", Head(0, 3) + hello + small},
      {"invoke_payload", Head(0, 3) + hello + large},
      {"invoke_count_differs", Head(0, 1) + hello + small},
      {"invoke_error", Head(0, 1) + hello + error},
      {"invoke_closing", Head(0, 1) + hello + closing},
      {"invoke_cut", Head(0, 3) + hello + large.substr(0, large.size() / 2)},
      {"catalog", Head(1, 0) + hello +
                      Frame([&](wire::OutFrame& f) { wire::BuildCatalogReply(f, {config}); })},
      {"methods",
       Head(2, 0) + hello + Frame([&](wire::OutFrame& f) { wire::BuildMethodsReply(f, {fir}); })},
      {"create", Head(3, 0) + hello + Frame([](wire::OutFrame& f) {
                   wire::BuildCreateReply(f, "Accumulator-1-a");
                 })},
      {"release",
       Head(4, 0) + hello + Frame([](wire::OutFrame& f) { wire::BuildReleaseReply(f); })},
      {"methods_by_name", Head(5, 0) + hello + Frame([&](wire::OutFrame& f) {
                            // Both entries point to the one fir, which lives until the list is
                            // returned. The seed after this one answers the same operation with a
                            // plain methods reply.
                            wire::BuildNamedMethodsReply(f, {&fir, &fir}, {3, 7}, {2, 5}, 9);
                          })},
      {"methods_by_name_whole",
       Head(5, 0) + hello + Frame([&](wire::OutFrame& f) { wire::BuildMethodsReply(f, {fir}); })},
      {"wrong_message", Head(3, 0) + hello + small},
      {"refused_greeting", Head(1, 0) + closing},
      {"greeting_cut", Head(1, 0) + hello.substr(0, hello.size() - 3)},
      {"two_replies", Head(4, 0) + hello + error + error},
  };
}

}  // namespace fuzz

// FakeServer: a scripted, in-process method server for tests and samples.
// Registered under host:port on construction (and removed on destruction), it
// stands in for a real server wherever halvo would connect there. Tests
// describe its catalog, script what each method delivers, make any client
// operation throw (a std::string, a character text, anything else), and read
// the calls made, in order.
//
// Keep the FakeServer alive longer than every client that talks to it. Not
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvo/observer.h"
#include "halvo/transport.h"

namespace halvo {
namespace testing {

// One argument or result. `array` marks array-valued entries, `kind`
// kNativeArgKind (2) the arguments of native libraries.
struct FakeArg {
  std::string name;
  std::string type_name;
  bool array = false;
  int kind = 0;
  bool input_only = false;
};

// What a method sees when invoked, and where it writes its results.
struct FakeInvocation {
  const std::string& instance;
  const std::vector<const std::vector<Value>*>& args;
  std::vector<ResultValue>& results;

  // Argument i's values (one per element).
  const std::vector<Value>& Arg(size_t i) const { return *args.at(i); }
  void Scalar(size_t result, Value v);
  void Texts(size_t result, std::vector<std::string> texts);
  void Doubles(size_t result, std::vector<double> values);   // native kDouble
  void Ints(size_t result, std::vector<int32_t> values);     // native kInt32
  void Complexes(size_t result, std::vector<double> pairs);  // native kComplex: re, im, re, im...
  void Bytes(size_t result, std::vector<uint8_t> values);    // native kByte
  void BoolTexts(size_t result, std::vector<std::string> texts);  // native kText
};

using FakeHandler = std::function<void(FakeInvocation&)>;

struct FakeMethod {
  std::string name;
  std::vector<FakeArg> arguments;
  std::vector<FakeArg> results;
  FakeHandler run;  // null: delivers nothing
};

struct FakeType {
  std::string name;
  std::vector<FakeMethod> methods;
};

struct FakeLibrary {
  std::string name;
  std::vector<FakeType> types;
};

struct FakeConfig {
  std::string name;
  std::vector<FakeLibrary> libraries;
};

// One recorded call: which object, which operation, the value passed.
struct FakeCall {
  const void* object;
  Op op;
  std::optional<Value> value;
};

class FakeServer : public Transport, public Observer {
 public:
  explicit FakeServer(std::string host = "fake-server", uint16_t port = 4790);
  ~FakeServer() override;
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }

  // The catalog. Edit before the client walks it.
  std::vector<FakeConfig> configs;
  // The name an import answers: per path, else `import_name` (default "lib").
  std::map<std::string, std::string> import_names;
  std::string import_name = "lib";
  // Imports received, in order.
  std::vector<std::pair<ImportKind, std::string>> imports;
  // Instances created and released, in order (handles "inst-1", "inst-2", ...).
  std::vector<std::string> created;
  std::vector<std::string> released;

  // Convenience: one config "cfg" with one library `library` holding one type.
  FakeType& AddType(const std::string& library, const std::string& type);

  // Faults. The `skip`-th matching call (counting from 0) and the `times` - 1
  // after it run `raise` instead of the operation (times < 0: every one from
  // then on). `object` null matches every object. ParseVal, being static,
  // reports object null.
  void FailOn(Op op, std::function<void()> raise, int skip = 0, int times = 1,
              const void* object = nullptr);
  void ClearFaults() { faults_.clear(); }
  static std::function<void()> String(std::string text);
  static std::function<void()> Text(const char* text);  // REQUIRES: static storage
  static std::function<void()> Other();                 // throws an int

  // Recorded calls (every operation on objects of this server).
  std::vector<FakeCall> calls;
  void ClearCalls() { calls.clear(); }
  std::vector<FakeCall> CallsOn(const void* object) const;
  size_t Count(Op op, const void* object = nullptr) const;
  // "Clear", "SetValue(double 2.5)", ... for calls on `object`, in order.
  std::vector<std::string> Trace(const void* object) const;

  // False: the model gets no observer (as with the real transport), so
  // operations are neither recorded nor faulted. Read when a session starts.
  bool observed = true;

  // Transport
  Observer* observer() const override { return observed ? const_cast<FakeServer*>(this) : nullptr; }
  std::string Import(ImportKind kind, const std::string& path) override;
  std::vector<ConfigSpec> FetchCatalog() override;
  std::vector<MethodSpec> FetchMethods(const std::string& config, const std::string& library,
                                       const std::string& type) override;
  std::vector<MethodSpec> FetchMethodsOf(const std::string& config, const std::string& library,
                                         const std::string& type, uint32_t occurrence) override;
  std::string CreateInstance(const MethodRef& method) override;
  void Invoke(const MethodRef& method, const std::string& instance,
              const std::vector<const std::vector<Value>*>& args,
              std::vector<ResultValue>& results) override;
  void ReleaseInstance(const MethodRef& method, const std::string& instance) override;

  // Observer
  void Before(const void* object, Op op, const Value* value) override;

 private:
  struct Fault {
    Op op;
    const void* object;
    int skip;
    int times;
    std::function<void()> raise;
  };
  const FakeMethod& Find(const MethodRef& ref) const;
  const FakeType* FindType(const std::string& config, const std::string& library,
                           const std::string& type, uint32_t occurrence) const;

  std::string host_;
  uint16_t port_;
  std::vector<Fault> faults_;
  int next_instance_ = 1;
};

// Text of a value for traces: "double 2.5", "int 3", "text True", ...
std::string Describe(const Value& v);

}  // namespace testing
}  // namespace halvo

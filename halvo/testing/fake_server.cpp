/*
 * Plays a method server inside the process, answering catalog, instance and invoke requests from
 * vectors the test fills. FetchMethodsOf and Invoke both resolve a type through FindType; Invoke
 * then hands the method's handler a FakeInvocation whose setters write straight into the caller's
 * results. Separately, Before receives observed operations, appends each to calls and throws if a
 * scripted fault is due. CallsOn, Count and Trace read that same log.
 */
#include "halvo/testing/fake_server.h"

#include "halvo/value_format.h"

namespace halvo {
namespace testing {

namespace {

// Moves the values into shared storage and points native_begin at them; r.keep owns that storage,
// so the pointer needs it to stay alive. count is passed apart from the vector's size because a
// complex element takes two entries.
template <class T>
void SetNative(ResultValue& r, NativeType type, std::vector<T> values, size_t count) {
  auto owned = std::make_shared<std::vector<T>>(std::move(values));
  r.present = true;
  r.is_array = true;
  r.native_type = type;
  r.native_begin = owned->data();
  r.native_count = count;
  r.keep = owned;
}

}  // namespace

void FakeInvocation::Scalar(size_t result, Value v) {
  ResultValue& r = results.at(result);
  // Starting from a fresh ResultValue keeps an array written earlier to this slot from lingering
  // beside the scalar. An index past the results throws std::out_of_range in at() above.
  r = ResultValue();
  r.present = true;
  r.scalar = std::move(v);
}

void FakeInvocation::Texts(size_t result, std::vector<std::string> texts) {
  ResultValue& r = results.at(result);
  r = ResultValue();
  r.present = true;
  r.is_array = true;
  r.texts = std::move(texts);
}

void FakeInvocation::Doubles(size_t result, std::vector<double> values) {
  // Read before the call because SetNative takes the vector by value: argument evaluation order is
  // unspecified, so values.size() inside the call could see an emptied vector.
  size_t n = values.size();
  SetNative(results.at(result), NativeType::kDouble, std::move(values), n);
}

void FakeInvocation::Ints(size_t result, std::vector<int32_t> values) {
  size_t n = values.size();
  SetNative(results.at(result), NativeType::kInt32, std::move(values), n);
}

void FakeInvocation::Complexes(size_t result, std::vector<double> pairs) {
  // Two doubles make one element: {1, 2, 3, 4} gives a count of 2. An odd last double is left out
  // of the count.
  size_t n = pairs.size() / 2;
  SetNative(results.at(result), NativeType::kComplex, std::move(pairs), n);
}

void FakeInvocation::Bytes(size_t result, std::vector<uint8_t> values) {
  size_t n = values.size();
  SetNative(results.at(result), NativeType::kByte, std::move(values), n);
}

void FakeInvocation::BoolTexts(size_t result, std::vector<std::string> texts) {
  ResultValue& r = results.at(result);
  r = ResultValue();
  r.present = true;
  r.is_array = true;
  r.native_type = NativeType::kText;
  r.native_count = texts.size();
  r.native_texts = std::move(texts);
}

FakeServer::FakeServer(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {
  // Registered without ownership: the test owns the server.
  RegisterTransport(host_, port_, std::shared_ptr<Transport>(this, [](Transport*) {}));
  SetStaticObserver(this);
}

FakeServer::~FakeServer() {
  UnregisterTransport(host_, port_);
  // A server constructed later may have taken over as static observer; the test leaves that one in
  // place.
  if (StaticObserver() == this) SetStaticObserver(nullptr);
}

// Works on the first config whatever its name, and adds "cfg" only when there is none. A type name
// that already exists is appended again, giving FindType a second occurrence. The reference points
// into the library's types vector, so finish with it before adding another type there.
FakeType& FakeServer::AddType(const std::string& library, const std::string& type) {
  if (configs.empty()) configs.push_back(FakeConfig{"cfg", {}});
  FakeConfig& config = configs.front();
  FakeLibrary* lib = nullptr;
  for (FakeLibrary& l : config.libraries) {
    if (l.name == library) lib = &l;
  }
  if (lib == nullptr) {
    config.libraries.push_back(FakeLibrary{library, {}});
    lib = &config.libraries.back();
  }
  lib->types.push_back(FakeType{type, {}});
  return lib->types.back();
}

void FakeServer::FailOn(Op op, std::function<void()> raise, int skip, int times,
                        const void* object) {
  faults_.push_back(Fault{op, object, skip, times, std::move(raise)});
}

std::function<void()> FakeServer::String(std::string text) {
  return [text] { throw text; };
}

std::function<void()> FakeServer::Text(const char* text) {
  return [text] { throw text; };
}

std::function<void()> FakeServer::Other() {
  return [] { throw 42; };
}

std::vector<FakeCall> FakeServer::CallsOn(const void* object) const {
  std::vector<FakeCall> out;
  for (const FakeCall& c : calls) {
    if (c.object == object) out.push_back(c);
  }
  return out;
}

// A null object counts calls on every object, whereas CallsOn and Trace take null literally and
// return just the calls recorded without an object.
size_t FakeServer::Count(Op op, const void* object) const {
  size_t n = 0;
  for (const FakeCall& c : calls) {
    if (c.op == op && (object == nullptr || c.object == object)) ++n;
  }
  return n;
}

std::string Describe(const Value& v) {
  switch (v.tag) {
    case ValueTag::kText:
      return "text " + v.text;
    case ValueTag::kDouble:
      return "double " + FormatDouble(v.re);
    case ValueTag::kInt:
      return "int " + std::to_string(v.i);
    case ValueTag::kByte:
      return "byte " + std::to_string(v.i);
    case ValueTag::kBool:
      return std::string("bool ") + (v.i != 0 ? "true" : "false");
    case ValueTag::kComplex:
      return "complex " + FormatDouble(v.re) + "," + FormatDouble(v.im);
  }
  return "?";
}

std::vector<std::string> FakeServer::Trace(const void* object) const {
  std::vector<std::string> out;
  for (const FakeCall& c : calls) {
    if (c.object != object) continue;
    std::string line = OpName(c.op);
    if (c.value && (c.op == Op::kSetValue || c.op == Op::kAddComplex)) {
      line += "(" + Describe(*c.value) + ")";
    }
    out.push_back(line);
  }
  return out;
}

// Logs the call before looking at faults, so one that throws still appears in calls. A matching
// fault uses up skip first, then times: with skip 1 and times 2, the first match passes, the
// second and third raise, and the fourth passes. A negative times is not decremented, so it does
// not run out.
void FakeServer::Before(const void* object, Op op, const Value* value) {
  calls.push_back(FakeCall{object, op, value ? std::optional<Value>(*value) : std::nullopt});
  for (Fault& f : faults_) {
    if (f.op != op || (f.object != nullptr && f.object != object)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times == 0) continue;
    // Must precede raise, which normally leaves by throwing. The throw also ends the loop, so
    // faults later in the list do not count this call against their skip.
    if (f.times > 0) --f.times;
    f.raise();
  }
}

std::string FakeServer::Import(ImportKind kind, const std::string& path) {
  imports.emplace_back(kind, path);
  auto it = import_names.find(path);
  return it != import_names.end() ? it->second : import_name;
}

std::vector<ConfigSpec> FakeServer::FetchCatalog() {
  std::vector<ConfigSpec> out;
  for (const FakeConfig& c : configs) {
    ConfigSpec entry;
    entry.name = c.name;
    for (const FakeLibrary& l : c.libraries) {
      LibrarySpec lib;
      lib.name = l.name;
      for (const FakeType& t : l.types) lib.types.push_back(t.name);
      entry.libraries.push_back(std::move(lib));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

ArgSpec ToEntry(const FakeArg& a) {
  ArgSpec s;
  s.name = a.name;
  s.type_name = a.type_name;
  s.is_array = a.array;
  s.kind = a.kind;
  s.input_only = a.input_only;
  return s;
}

}  // namespace

const FakeType* FakeServer::FindType(const std::string& config, const std::string& library,
                                     const std::string& type, uint32_t occurrence) const {
  for (const FakeConfig& c : configs) {
    if (c.name != config) continue;
    for (const FakeLibrary& l : c.libraries) {
      if (l.name != library) continue;
      uint32_t seen = 0;
      for (const FakeType& t : l.types) {
        // seen advances only on a name match, because && stops before it otherwise. For types A,
        // B, A and occurrence 1, the first A compares 0, B is skipped, and the second A compares 1
        // and is returned.
        if (t.name == type && seen++ == occurrence) return &t;
      }
    }
  }
  return nullptr;
}

std::vector<MethodSpec> FakeServer::FetchMethods(const std::string& config,
                                                 const std::string& library,
                                                 const std::string& type) {
  return FetchMethodsOf(config, library, type, 0);
}

std::vector<MethodSpec> FakeServer::FetchMethodsOf(const std::string& config,
                                                   const std::string& library,
                                                   const std::string& type, uint32_t occurrence) {
  const FakeType* t = FindType(config, library, type, occurrence);
  if (t == nullptr) throw std::string("Unknown type ") + type;
  std::vector<MethodSpec> out;
  for (const FakeMethod& m : t->methods) {
    MethodSpec entry;
    entry.name = m.name;
    for (const FakeArg& a : m.arguments) entry.arguments.push_back(ToEntry(a));
    for (const FakeArg& r : m.results) entry.results.push_back(ToEntry(r));
    out.push_back(std::move(entry));
  }
  return out;
}

// Goes by type occurrence and index; ref.name serves only the error text. The reference points
// into configs, so a handler run by Invoke must not reshape the catalog.
const FakeMethod& FakeServer::Find(const MethodRef& ref) const {
  const FakeType* t = FindType(ref.config, ref.library, ref.type, ref.type_occurrence);
  if (t == nullptr || ref.index >= t->methods.size()) {
    throw std::string("Unknown method ") + ref.name;
  }
  return t->methods[ref.index];
}

std::string FakeServer::CreateInstance(const MethodRef&) {
  // The number only grows, so a released handle is not issued again.
  created.push_back("inst-" + std::to_string(next_instance_++));
  return created.back();
}

void FakeServer::Invoke(const MethodRef& method, const std::string& instance,
                        const std::vector<const std::vector<Value>*>& args,
                        std::vector<ResultValue>& results) {
  const FakeMethod& m = Find(method);
  // Tested after Find, so an unknown method still throws, while a known one without a handler
  // leaves results as they were passed in.
  if (!m.run) return;
  FakeInvocation call{instance, args, results};
  m.run(call);
}

void FakeServer::ReleaseInstance(const MethodRef&, const std::string& instance) {
  released.push_back(instance);
}

}  // namespace testing
}  // namespace halvo

// HostedLibrary over a native library (include/halvo_native.h), loaded
// through the DynamicLibrary seam.
//
// A call: the client's argument values are converted into one halvo_value
// per parameter (arrays into host buffers), the method runs, and the output
// values become results. Output arrays the library filled through
// alloc_array are handed to the result as they are (the buffer becomes the
// result's `keep`), so a large array is written once and never copied here.
#include <algorithm>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <random>
#include <set>
#include <unordered_map>

#include "dynlib.h"
#include "library_host.h"
#include "native_coerce.h"

namespace halvod {

namespace {

// Bounds on what a description may declare; far above any real library.
constexpr size_t kMaxTypes = 1024;
constexpr size_t kMaxMethods = 4096;
constexpr size_t kMaxParams = 256;
constexpr size_t kMaxNameLength = 256;
// Largest array a library may ask the host for, in elements.
constexpr size_t kMaxArrayElements = size_t{1} << 28;

static_assert(sizeof(halvo_complex) == 2 * sizeof(double), "complex pairs are two doubles");

const char kEmptyText[] = "";

struct ParamInfo {
  std::string name;
  int type = HALVO_NONE;
  bool is_array = false;
  int direction = HALVO_IN;
  const halvo_param* decl = nullptr;

  bool IsInput() const { return direction == HALVO_IN || direction == HALVO_INOUT; }
  bool IsOutput() const { return direction == HALVO_OUT || direction == HALVO_INOUT; }
};

struct MethodInfo {
  std::string name;
  halvo_method_fn fn = nullptr;
  std::vector<ParamInfo> params;
  bool has_ret = false;
  ParamInfo ret;                  // direction HALVO_OUT when has_ret
  std::vector<size_t> arg_param;  // argument position -> parameter index
  halvo::MethodSpec entry;
};

struct TypeInfo {
  std::string name;
  int (*create)(halvo_call*) = nullptr;
  void (*destroy)(void*) = nullptr;
  std::vector<MethodInfo> methods;
};

// Growable element storage of one array value; shared with the result that
// delivers it.
class ArrayStore {
 public:
  virtual ~ArrayStore() = default;
  // Resizes, keeping the leading elements and zeroing new ones. Answers the data.
  virtual void* Resize(size_t count) = 0;
  virtual void* Data() = 0;
  virtual size_t Size() const = 0;
};

template <typename T>
class TypedStore : public ArrayStore {
 public:
  explicit TypedStore(size_t count) : v_(count) {}
  void* Resize(size_t count) override {
    v_.resize(count);
    return Data();
  }
  void* Data() override { return v_.empty() ? nullptr : v_.data(); }
  size_t Size() const override { return v_.size(); }
  std::vector<T>& vec() { return v_; }

 private:
  std::vector<T> v_;
};

std::shared_ptr<ArrayStore> MakeStore(int type, size_t count) {
  switch (type) {
    case HALVO_DOUBLE:
      return std::make_shared<TypedStore<double>>(count);
    case HALVO_INT32:
      return std::make_shared<TypedStore<int32_t>>(count);
    case HALVO_COMPLEX:
      return std::make_shared<TypedStore<halvo_complex>>(count);
    case HALVO_BOOL:
    case HALVO_BYTE:
      return std::make_shared<TypedStore<unsigned char>>(count);
    case HALVO_STRING: {
      auto s = std::make_shared<TypedStore<const char*>>(count);
      std::fill(s->vec().begin(), s->vec().end(), kEmptyText);
      return s;
    }
    default:
      return nullptr;
  }
}

size_t ElementSize(int type) {
  switch (type) {
    case HALVO_DOUBLE:
      return sizeof(double);
    case HALVO_INT32:
      return sizeof(int32_t);
    case HALVO_COMPLEX:
      return sizeof(halvo_complex);
    case HALVO_BOOL:
    case HALVO_BYTE:
      return 1;
    case HALVO_STRING:
      return sizeof(const char*);
    default:
      return 0;
  }
}

// Everything one call owns; reached from the callbacks through host_private.
struct CallState {
  const MethodInfo* method = nullptr;  // null: no values (a constructor)
  std::vector<halvo_value> values;
  std::vector<std::shared_ptr<ArrayStore>> stores;  // per value; arrays only
  std::list<std::string> texts;  // copies behind text pointers (stable addresses)
  std::string failure;           // detail lines joined by "****"

  // What value k is: a parameter, or (after them) the return value.
  // REQUIRES: k < values.size().
  const ParamInfo* Info(size_t k) const {
    return k < method->params.size() ? &method->params[k] : &method->ret;
  }
  // The index of `v` among the values, or -1 when it is not one of them.
  long IndexOf(const halvo_value* v) const {
    if (v < values.data() || v >= values.data() + values.size()) return -1;
    return static_cast<long>(v - values.data());
  }
  const char* Keep(const char* text) {
    texts.emplace_back(text != nullptr ? text : "");
    return texts.back().c_str();
  }
};

CallState* StateOf(halvo_call* call) { return static_cast<CallState*>(call->host_private); }

void* HostAllocArray(halvo_call* call, halvo_value* value, size_t count) {
  CallState* s = StateOf(call);
  long k = s->IndexOf(value);
  if (k < 0) return nullptr;
  const ParamInfo* info = s->Info(static_cast<size_t>(k));
  if (!info->is_array || !info->IsOutput() || count > kMaxArrayElements) return nullptr;
  try {
    auto& store = s->stores[static_cast<size_t>(k)];
    if (!store) store = MakeStore(info->type, 0);
    const size_t old = store->Size();
    void* data = store->Resize(count);
    if (info->type == HALVO_STRING) {
      auto* p = static_cast<const char**>(data);
      for (size_t j = old; j < count; ++j) p[j] = kEmptyText;
    }
    value->data = data;
    value->count = count;
    return data != nullptr ? data : value;  // count 0: non-null means success
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

int HostSetText(halvo_call* call, halvo_value* value, const char* text) {
  CallState* s = StateOf(call);
  long k = s->IndexOf(value);
  if (k < 0) return 1;
  const ParamInfo* info = s->Info(static_cast<size_t>(k));
  if (info->is_array || info->type != HALVO_STRING || !info->IsOutput()) return 1;
  try {
    value->text = s->Keep(text);
    value->text_len = s->texts.back().size();
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

int HostSetElementText(halvo_call* call, halvo_value* value, size_t index, const char* text) {
  CallState* s = StateOf(call);
  long k = s->IndexOf(value);
  if (k < 0) return 1;
  const ParamInfo* info = s->Info(static_cast<size_t>(k));
  const auto& store = s->stores[static_cast<size_t>(k)];
  if (!info->is_array || info->type != HALVO_STRING || !info->IsOutput() || !store) return 1;
  // Only the host buffer can be written; the library may have pointed elsewhere.
  if (value->data != store->Data() || index >= value->count || index >= store->Size()) return 1;
  try {
    static_cast<const char**>(store->Data())[index] = s->Keep(text);
    return 0;
  } catch (const std::bad_alloc&) {
    return 1;
  }
}

// Newlines inside one message become detail-line separators too.
void HostFail(halvo_call* call, const char* message) {
  CallState* s = StateOf(call);
  std::string line = message != nullptr ? message : "";
  std::string joined;
  for (char c : line) {
    if (c == '\n') {
      joined += "****";
    } else if (c != '\r') {
      joined += c;
    }
  }
  if (!s->failure.empty()) s->failure += "****";
  s->failure += joined;
}

void InitCall(halvo_call* call, CallState* state) {
  std::memset(call, 0, sizeof(*call));
  call->alloc_array = HostAllocArray;
  call->set_text = HostSetText;
  call->set_element_text = HostSetElementText;
  call->fail = HostFail;
  call->host_private = state;
}

// Fills one input value from the client's values. Throws std::string.
void FillInput(const ParamInfo& info, const std::vector<halvo::Value>& in, CallState& s, size_t k) {
  halvo_value& v = s.values[k];
  if (!info.is_array) {
    if (in.size() != 1) {
      throw std::string(in.empty() ? "has no value"
                                   : "expects one value, got " + std::to_string(in.size()));
    }
    const halvo::Value& x = in.front();
    switch (info.type) {
      case HALVO_DOUBLE:
        v.d = native::ToDouble(x);
        break;
      case HALVO_INT32:
        v.i = native::ToInt32(x);
        break;
      case HALVO_COMPLEX:
        v.c = native::ToComplex(x);
        break;
      case HALVO_BOOL:
        v.flag = native::ToBool(x) ? 1 : 0;
        break;
      case HALVO_BYTE:
        v.byte = native::ToByte(x);
        break;
      case HALVO_STRING:
        s.texts.push_back(native::ToText(x));
        v.text = s.texts.back().c_str();
        v.text_len = s.texts.back().size();
        break;
    }
    return;
  }
  if (in.size() > kMaxArrayElements) throw std::string("has too many elements");
  auto store = MakeStore(info.type, in.size());
  void* data = store->Data();
  size_t j = 0;
  try {
    switch (info.type) {
      case HALVO_DOUBLE: {
        auto* p = static_cast<double*>(data);
        for (; j < in.size(); ++j) p[j] = native::ToDouble(in[j]);
        break;
      }
      case HALVO_INT32: {
        auto* p = static_cast<int32_t*>(data);
        for (; j < in.size(); ++j) p[j] = native::ToInt32(in[j]);
        break;
      }
      case HALVO_COMPLEX: {
        auto* p = static_cast<halvo_complex*>(data);
        for (; j < in.size(); ++j) p[j] = native::ToComplex(in[j]);
        break;
      }
      case HALVO_BOOL: {
        auto* p = static_cast<unsigned char*>(data);
        for (; j < in.size(); ++j) p[j] = native::ToBool(in[j]) ? 1 : 0;
        break;
      }
      case HALVO_BYTE: {
        auto* p = static_cast<unsigned char*>(data);
        for (; j < in.size(); ++j) p[j] = native::ToByte(in[j]);
        break;
      }
      case HALVO_STRING: {
        auto* p = static_cast<const char**>(data);
        for (; j < in.size(); ++j) {
          s.texts.push_back(native::ToText(in[j]));
          p[j] = s.texts.back().c_str();
        }
        break;
      }
    }
  } catch (const std::string& why) {
    throw std::string("element " + std::to_string(j) + ": " + why);
  }
  v.data = data;
  v.count = in.size();
  s.stores[k] = std::move(store);
}

// Turns one output value into a result. Throws std::string.
void TakeOutput(const ParamInfo& info, CallState& s, size_t k, halvo::ResultValue& r) {
  const halvo_value& v = s.values[k];
  r.present = true;
  r.is_array = info.is_array;
  if (!info.is_array) {
    switch (info.type) {
      case HALVO_DOUBLE:
        r.scalar = halvo::Value::Double(v.d);
        break;
      case HALVO_INT32:
        r.scalar = halvo::Value::Int(v.i);
        break;
      case HALVO_COMPLEX:
        r.scalar = halvo::Value::Complex(v.c.re, v.c.im);
        break;
      case HALVO_BOOL:
        r.scalar = halvo::Value::Bool(v.flag != 0);
        break;
      case HALVO_BYTE:
        r.scalar = halvo::Value::Byte(v.byte);
        break;
      case HALVO_STRING:
        r.scalar = halvo::Value::Text(v.text != nullptr ? v.text : "");
        break;
    }
    return;
  }
  // Adopt the host buffer when the value still points at it; otherwise copy
  // what the library pointed at.
  std::shared_ptr<ArrayStore> store = s.stores[k];
  const size_t count = v.count;
  if (store && v.data == store->Data() && count <= store->Size()) {
    // adopted as is
  } else if (count == 0) {
    store = MakeStore(info.type, 0);
  } else if (v.data == nullptr) {
    throw std::string("has " + std::to_string(count) + " elements but no data");
  } else if (count > kMaxArrayElements) {
    throw std::string("has too many elements");
  } else {
    store = MakeStore(info.type, count);
    std::memcpy(store->Data(), v.data, count * ElementSize(info.type));
  }
  switch (info.type) {
    case HALVO_DOUBLE:
      r.native_type = halvo::NativeType::kDouble;
      break;
    case HALVO_INT32:
      r.native_type = halvo::NativeType::kInt32;
      break;
    case HALVO_COMPLEX:
      r.native_type = halvo::NativeType::kComplex;
      break;
    case HALVO_BYTE:
      r.native_type = halvo::NativeType::kByte;
      break;
    case HALVO_BOOL: {
      const auto* p = static_cast<const unsigned char*>(store->Data());
      r.native_texts.reserve(count);
      for (size_t j = 0; j < count; ++j) r.native_texts.emplace_back(p[j] ? "True" : "False");
      r.native_type = halvo::NativeType::kText;
      r.native_begin = r.native_texts.data();
      r.native_count = count;
      return;
    }
    case HALVO_STRING: {
      const auto* p = static_cast<const char* const*>(store->Data());
      r.texts.reserve(count);
      for (size_t j = 0; j < count; ++j) r.texts.emplace_back(p[j] != nullptr ? p[j] : "");
      return;
    }
  }
  r.native_begin = store->Data();
  r.native_count = count;
  r.keep = std::shared_ptr<const void>(store, store->Data());
}

// Runs a library function that reports through `call`; the message on failure.
template <typename Fn>
bool RunGuarded(Fn fn, halvo_call* call, CallState& state, int* code) {
  try {
    *code = fn(call);
  } catch (...) {
    HostFail(call, "the library raised an exception");
    *code = -1;
  }
  return *code == 0 && state.failure.empty();
}

std::string FailureText(const std::string& head, const CallState& state, int code) {
  if (!state.failure.empty()) return head + "****" + state.failure;
  return head + "****it answered error code " + std::to_string(code);
}

struct Instance {
  size_t type = 0;
  void* ptr = nullptr;
  void (*destroy)(void*) = nullptr;
  std::mutex mu;  // serialises calls on this instance

  ~Instance() {
    if (destroy != nullptr) destroy(ptr);
  }
};

class NativeLibrary : public HostedLibrary {
 public:
  NativeLibrary(std::unique_ptr<DynamicLibrary> lib, std::string path, std::vector<TypeInfo> types)
      : lib_(std::move(lib)),
        path_(std::move(path)),
        types_(std::move(types)),
        rng_(std::random_device{}()) {
    for (size_t t = 0; t < types_.size(); ++t) type_index_[types_[t].name] = t;
  }

  ~NativeLibrary() override {
    // Instances go before the code that destroys them is unloaded.
    instances_.clear();
  }

  std::vector<std::string> TypeNames() const override {
    std::vector<std::string> names;
    for (const auto& t : types_) names.push_back(t.name);
    return names;
  }

  std::vector<halvo::MethodSpec> Methods(const std::string& type) const override {
    std::vector<halvo::MethodSpec> entries;
    auto it = type_index_.find(type);
    if (it == type_index_.end()) return entries;
    for (const auto& m : types_[it->second].methods) entries.push_back(m.entry);
    return entries;
  }

  std::string CreateInstance(const std::string& type) override {
    const size_t t = FindType(type);
    const TypeInfo& info = types_[t];
    auto inst = std::make_shared<Instance>();
    inst->type = t;
    if (info.create != nullptr) {
      CallState state;
      halvo_call call;
      InitCall(&call, &state);
      int code = 0;
      if (!RunGuarded(info.create, &call, state, &code)) {
        if (code == 0 && info.destroy != nullptr) info.destroy(call.instance);
        throw FailureText("Cannot create an instance of type " + type, state, code);
      }
      inst->ptr = call.instance;
      inst->destroy = info.destroy;
    }
    std::lock_guard<std::mutex> lock(mu_);
    std::string handle = type + "-" + std::to_string(++next_) + "-" + RandomTag();
    instances_.emplace(handle, std::move(inst));
    return handle;
  }

  void ReleaseInstance(const std::string& type, const std::string& handle) override {
    std::shared_ptr<Instance> doomed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = instances_.find(handle);
      if (it == instances_.end()) return;
      auto t = type_index_.find(type);
      if (t == type_index_.end() || t->second != it->second->type) return;
      doomed = std::move(it->second);
      instances_.erase(it);
    }
    // A call still running on it keeps it alive; the last owner destroys it.
  }

  void Invoke(const std::string& type, uint32_t method_index, const std::string& handle,
              const std::vector<const std::vector<halvo::Value>*>& args,
              std::vector<halvo::ResultValue>& results) override {
    const size_t t = FindType(type);
    const TypeInfo& tinfo = types_[t];
    if (method_index >= tinfo.methods.size()) {
      throw std::string("Type " + type + " has no method number " + std::to_string(method_index));
    }
    const MethodInfo& m = tinfo.methods[method_index];
    // Built only when something fails: calls are the hot path.
    auto head = [&] { return "Method " + m.name + " of type " + type; };

    std::shared_ptr<Instance> inst;
    std::unique_lock<std::mutex> inst_lock;
    if (tinfo.create != nullptr) {
      if (handle.empty()) {
        throw head() + " needs an instance****construct one before calling it";
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = instances_.find(handle);
        if (it != instances_.end() && it->second->type == t) inst = it->second;
      }
      if (!inst) throw head() + ": no instance " + handle + "****it was released or never created";
      inst_lock = std::unique_lock<std::mutex>(inst->mu);
    }

    if (args.size() != m.arg_param.size()) {
      throw head() + " takes " + std::to_string(m.arg_param.size()) + " arguments, got " +
          std::to_string(args.size());
    }
    const size_t n = m.params.size() + (m.has_ret ? 1 : 0);
    CallState state;
    state.method = &m;
    state.values.assign(n, halvo_value{});
    state.stores.resize(n);
    for (size_t k = 0; k < n; ++k) {
      state.values[k].text = kEmptyText;
      state.values[k].param = state.Info(k)->decl;
    }
    for (size_t a = 0; a < args.size(); ++a) {
      const size_t k = m.arg_param[a];
      static const std::vector<halvo::Value> kNone;
      try {
        FillInput(m.params[k], args[a] != nullptr ? *args[a] : kNone, state, k);
      } catch (const std::string& why) {
        throw head() + ": argument " + m.params[k].name + " " + why;
      }
    }

    halvo_call call;
    InitCall(&call, &state);
    call.instance = inst ? inst->ptr : nullptr;
    call.params = state.values.data();
    call.param_count = m.params.size();
    call.ret = m.has_ret ? &state.values[m.params.size()] : nullptr;
    int code = 0;
    if (!RunGuarded(m.fn, &call, state, &code)) throw FailureText(head() + " failed", state, code);

    results.resize(m.entry.results.size());
    for (halvo::ResultValue& r : results) r = halvo::ResultValue();  // moved in, not copied
    for (size_t k = 0; k < n; ++k) {
      const ParamInfo& info = *state.Info(k);
      if (!info.IsOutput()) {
        results[k].is_array = info.is_array;  // input-only: nothing delivered
        continue;
      }
      try {
        TakeOutput(info, state, k, results[k]);
      } catch (const std::string& why) {
        results.clear();
        throw head() + ": output " + info.name + " " + why;
      }
    }
  }

 private:
  size_t FindType(const std::string& type) const {
    auto it = type_index_.find(type);
    if (it == type_index_.end()) {
      throw std::string("Type " + type + " not found in native library " + path_);
    }
    return it->second;
  }

  // REQUIRES: mu_ held.
  std::string RandomTag() {
    static const char kHex[] = "0123456789abcdef";
    uint64_t r = rng_();
    std::string tag(16, '0');
    for (size_t k = 0; k < 16; ++k, r >>= 4) tag[k] = kHex[r & 15];
    return tag;
  }

  // Declared first: unloaded last, after every instance is gone.
  std::unique_ptr<DynamicLibrary> lib_;
  const std::string path_;
  const std::vector<TypeInfo> types_;
  std::unordered_map<std::string, size_t> type_index_;

  std::mutex mu_;  // guards the members below
  std::unordered_map<std::string, std::shared_ptr<Instance>> instances_;
  uint64_t next_ = 0;
  std::mt19937_64 rng_;
};

// Reads a text the library promised; refuses null, empty and overlong names.
std::string Name(const char* text, const std::string& where) {
  if (text == nullptr || text[0] == '\0') throw where + ": missing name";
  size_t len = strnlen(text, kMaxNameLength + 1);
  if (len > kMaxNameLength) throw where + ": name longer than " + std::to_string(kMaxNameLength);
  return std::string(text, len);
}

ParamInfo ReadParam(const halvo_param& p, const std::string& where, bool is_ret) {
  ParamInfo info;
  info.decl = &p;
  info.type = p.type;
  info.is_array = p.is_array != 0;
  if (p.is_array != 0 && p.is_array != 1) throw where + ": is_array must be 0 or 1";
  if (is_ret) {
    info.name = "return";
    info.direction = HALVO_OUT;
    if (p.type < HALVO_NONE || p.type > HALVO_STRING) throw where + ": unknown type";
    if (p.type == HALVO_NONE && info.is_array) throw where + ": an array of nothing";
    return info;
  }
  info.name = Name(p.name, where);
  info.direction = p.direction;
  if (p.type < HALVO_DOUBLE || p.type > HALVO_STRING) {
    throw where + ": unknown type " + std::to_string(p.type);
  }
  if (p.direction < HALVO_IN || p.direction > HALVO_INOUT) {
    throw where + ": unknown direction " + std::to_string(p.direction);
  }
  return info;
}

halvo::ArgSpec SpecOf(const ParamInfo& p, bool input_only) {
  halvo::ArgSpec a;
  a.name = p.name;
  a.type_name = native::TypeName(p.type, p.is_array);
  a.is_array = p.is_array;
  a.kind = 2;
  a.variant = 0;
  a.input_only = input_only;
  return a;
}

MethodInfo ReadMethod(const halvo_method& md, const std::string& where) {
  MethodInfo m;
  m.name = Name(md.name, where);
  const std::string here = where + " (" + m.name + ")";
  if (md.fn == nullptr) throw here + ": no function";
  if (md.param_count > kMaxParams) throw here + ": too many parameters";
  if (md.param_count > 0 && md.params == nullptr) throw here + ": parameters missing";
  std::set<std::string> seen;
  for (size_t k = 0; k < md.param_count; ++k) {
    m.params.push_back(ReadParam(md.params[k], here + " parameter " + std::to_string(k), false));
    if (!seen.insert(m.params.back().name).second) {
      throw here + ": two parameters named " + m.params.back().name;
    }
  }
  m.ret = ReadParam(md.ret, here + " return value", true);
  m.has_ret = m.ret.type != HALVO_NONE;
  m.fn = md.fn;
  m.entry.name = m.name;
  for (size_t k = 0; k < m.params.size(); ++k) {
    const ParamInfo& p = m.params[k];
    if (p.IsInput()) {
      m.arg_param.push_back(k);
      m.entry.arguments.push_back(SpecOf(p, false));
    }
    m.entry.results.push_back(SpecOf(p, !p.IsOutput()));
  }
  if (m.has_ret) m.entry.results.push_back(SpecOf(m.ret, false));
  return m;
}

std::vector<TypeInfo> ReadDescription(const halvo_library* lib) {
  if (lib->abi_version != HALVO_NATIVE_ABI_VERSION) {
    throw "interface version " + std::to_string(lib->abi_version) + ", expected " +
        std::to_string(HALVO_NATIVE_ABI_VERSION);
  }
  if (lib->type_count > kMaxTypes) throw std::string("too many types");
  if (lib->type_count > 0 && lib->types == nullptr) throw std::string("types missing");
  std::vector<TypeInfo> types;
  std::set<std::string> seen;
  for (size_t t = 0; t < lib->type_count; ++t) {
    const halvo_type_desc& td = lib->types[t];
    TypeInfo info;
    const std::string where = "type " + std::to_string(t);
    info.name = Name(td.name, where);
    const std::string here = "type " + info.name;
    if (!seen.insert(info.name).second) throw "two types named " + info.name;
    if ((td.create == nullptr) != (td.destroy == nullptr)) {
      throw here + ": create and destroy must be given together";
    }
    info.create = td.create;
    info.destroy = td.destroy;
    if (td.method_count > kMaxMethods) throw here + ": too many methods";
    if (td.method_count > 0 && td.methods == nullptr) throw here + ": methods missing";
    for (size_t k = 0; k < td.method_count; ++k) {
      info.methods.push_back(ReadMethod(td.methods[k], here + " method " + std::to_string(k)));
    }
    types.push_back(std::move(info));
  }
  return types;
}

}  // namespace

std::unique_ptr<HostedLibrary> LoadNativeLibrary(const std::string& resolved_path) {
  std::unique_ptr<DynamicLibrary> lib = DynamicLibrary::Open(resolved_path);
  void* symbol = lib->Symbol(HALVO_LIBRARY_DESCRIBE_SYMBOL);
  if (symbol == nullptr) {
    throw std::string("Native library " + resolved_path + " has no entry point " +
                      HALVO_LIBRARY_DESCRIBE_SYMBOL);
  }
  auto describe = reinterpret_cast<halvo_library_describe_fn>(symbol);
  const halvo_library* desc = describe(HALVO_NATIVE_ABI_VERSION);
  if (desc == nullptr) {
    throw std::string("Native library " + resolved_path +
                      " does not serve host interface version " +
                      std::to_string(HALVO_NATIVE_ABI_VERSION));
  }
  std::vector<TypeInfo> types;
  try {
    types = ReadDescription(desc);
  } catch (const std::string& why) {
    throw "Native library " + resolved_path + " describes itself inconsistently****" + why;
  }
  return std::make_unique<NativeLibrary>(std::move(lib), resolved_path, std::move(types));
}

}  // namespace halvod

#include "server/native/native_call.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <new>

#include "halvo/wire/array_memory.h"
#include "halvo/wire/detail_lines.h"
#include "halvo/wire/messages.h"
#include "server/native/native_coerce.h"
#include "server/output_arena.h"

namespace halvod {
namespace native {

namespace {

// Largest array a library may ask the host for, in elements.
constexpr size_t kMaxArrayElements = size_t{1} << 28;

static_assert(sizeof(halvo_complex) == 2 * sizeof(double), "complex pairs are two doubles");

const char kEmptyText[] = "";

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

// Elements of plain type in a block of the calling connection's
// ArrayMemory: a large output array costs no fresh memory when the same
// connection asked for one as large before.
template <typename T>
class PooledStore : public ArrayStore {
 public:
  explicit PooledStore(size_t count) : memory_(halvo::wire::ArrayMemory::Current()) {
    Resize(count);
  }
  void* Resize(size_t count) override {
    if (count > count_ && count > block_.capacity() / sizeof(T)) {
      if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
      // Grows like a vector, so that repeated growth stays linear.
      const size_t want = std::max(count, count_ + count_ / 2);
      halvo::wire::ArrayMemory::Block bigger =
          halvo::wire::ArrayMemory::Take(memory_, want * sizeof(T));
      zero_from_ = bigger.zeroed() ? count_ : bigger.capacity() / sizeof(T);
      if (count_ != 0) std::memcpy(bigger.data(), block_.data(), count_ * sizeof(T));
      block_ = std::move(bigger);
    }
    // New elements are zeroed; those at and past zero_from_ already are.
    if (count > count_ && count_ < zero_from_) {
      std::memset(Elements() + count_, 0, (std::min(count, zero_from_) - count_) * sizeof(T));
    }
    count_ = count;
    zero_from_ = std::max(zero_from_, count);
    return Data();
  }
  void* Data() override { return count_ == 0 ? nullptr : Elements(); }
  size_t Size() const override { return count_; }

 private:
  T* Elements() { return reinterpret_cast<T*>(block_.data()); }

  std::shared_ptr<halvo::wire::ArrayMemory> memory_;
  halvo::wire::ArrayMemory::Block block_;
  size_t count_ = 0;
  // Elements from here to the block's end are known to be zero (the block
  // came zeroed and nobody was given them yet).
  size_t zero_from_ = 0;
};

// Elements of plain type in the call's OutputArena (an isolated library's
// lane region): the array lies where its reply is read from, so nothing
// copies it there. When the arena has no room (left), the elements move to
// a PooledStore and stay there.
template <typename T>
class ArenaStore : public ArrayStore {
 public:
  ArenaStore(OutputArena* arena, size_t count) : arena_(arena) { Resize(count); }
  void* Resize(size_t count) override {
    if (heap_ != nullptr) return heap_->Resize(count);
    if (count > capacity_) {
      if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
      if (!Grow(count)) {
        heap_ = std::make_unique<PooledStore<T>>(count);
        if (count_ != 0) std::memcpy(heap_->Data(), data_, count_ * sizeof(T));
        return heap_->Data();
      }
    }
    // Elements below dirty_ may have been written and dropped by shrinking;
    // the rest of the capacity is as the arena gave it: zero.
    if (count > count_ && count_ < dirty_) {
      std::memset(data_ + count_, 0, (std::min(count, dirty_) - count_) * sizeof(T));
    }
    count_ = count;
    dirty_ = std::max(dirty_, count);
    return Data();
  }
  void* Data() override {
    if (heap_ != nullptr) return heap_->Data();
    return count_ == 0 ? nullptr : data_;
  }
  size_t Size() const override { return heap_ != nullptr ? heap_->Size() : count_; }

 private:
  // Room for `count` elements: after the block where it lies, or a new
  // block growing like a vector (repeated growth stays linear). False when
  // the arena has no room.
  bool Grow(size_t count) {
    if (data_ != nullptr &&
        arena_->Extend(data_, capacity_ * sizeof(T), count * sizeof(T)) != nullptr) {
      capacity_ = count;
      return true;
    }
    size_t want = std::max(count, count_ + count_ / 2);
    if (want > SIZE_MAX / sizeof(T)) want = count;
    void* block = arena_->Take(want * sizeof(T));
    if (block == nullptr && want > count) block = arena_->Take((want = count) * sizeof(T));
    if (block == nullptr) return false;
    if (count_ != 0) std::memcpy(block, data_, count_ * sizeof(T));
    data_ = static_cast<T*>(block);
    capacity_ = want;
    dirty_ = count_;
    return true;
  }

  OutputArena* arena_;
  T* data_ = nullptr;
  size_t capacity_ = 0;  // elements the block holds
  size_t count_ = 0;
  size_t dirty_ = 0;                      // elements at and past it are zero
  std::unique_ptr<PooledStore<T>> heap_;  // set once the arena had no room
};

// Storage for a numeric array of element type T: in the call's arena when
// the array is an output and there is one, else pooled.
template <typename T>
std::shared_ptr<ArrayStore> NumericStore(size_t count, bool output) {
  OutputArena* arena = output ? OutputArena::Current() : nullptr;
  if (arena != nullptr) return std::make_shared<ArenaStore<T>>(arena, count);
  return std::make_shared<PooledStore<T>>(count);
}

// `output`: the array is delivered as a result (output or in-out).
std::shared_ptr<ArrayStore> MakeStore(int type, size_t count, bool output) {
  switch (type) {
    case HALVO_DOUBLE:
      return NumericStore<double>(count, output);
    case HALVO_INT32:
      return NumericStore<int32_t>(count, output);
    case HALVO_COMPLEX:
      return NumericStore<halvo_complex>(count, output);
    case HALVO_BYTE:
      return NumericStore<unsigned char>(count, output);
    case HALVO_BOOL:  // delivered as texts: never in the arena
      return std::make_shared<PooledStore<unsigned char>>(count);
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
  std::string failure;           // detail lines (halvo/wire/detail_lines.h)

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
  // Lets go of everything the call held; the vectors keep their memory.
  void Empty() {
    method = nullptr;
    values.clear();
    stores.clear();
    texts.clear();
    failure.clear();
  }
};

// The CallState of one call: the calling thread's spare when no other call
// on this thread has it (its vectors' memory serves call after call, so a
// scalar call allocates nothing for them), else one of its own. Emptied on
// the way out, failed or not.
class HeldState {
 public:
  HeldState() {
    Spare& spare = ThreadSpare();
    if (spare.in_use) {
      own_ = std::make_unique<CallState>();
      state_ = own_.get();
    } else {
      spare.in_use = true;
      spare_ = &spare;
      state_ = &spare.state;
    }
  }
  ~HeldState() {
    if (spare_ == nullptr) return;
    state_->Empty();
    spare_->in_use = false;
  }
  HeldState(const HeldState&) = delete;
  HeldState& operator=(const HeldState&) = delete;
  CallState& operator*() { return *state_; }

 private:
  struct Spare {
    CallState state;
    bool in_use = false;
  };
  static Spare& ThreadSpare() {
    thread_local Spare spare;
    return spare;
  }

  Spare* spare_ = nullptr;  // set: state_ is the thread's spare
  std::unique_ptr<CallState> own_;
  CallState* state_ = nullptr;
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
    if (!store) store = MakeStore(info->type, 0, true);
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
      joined += halvo::wire::kDetailMarker;
    } else if (c != '\r') {
      joined += c;
    }
  }
  halvo::wire::AppendDetail(s->failure, joined);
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
        v.d = ToDouble(x);
        break;
      case HALVO_INT32:
        v.i = ToInt32(x);
        break;
      case HALVO_COMPLEX:
        v.c = ToComplex(x);
        break;
      case HALVO_BOOL:
        v.flag = ToBool(x) ? 1 : 0;
        break;
      case HALVO_BYTE:
        v.byte = ToByte(x);
        break;
      case HALVO_STRING:
        s.texts.push_back(ToCText(x));
        v.text = s.texts.back().c_str();
        v.text_len = s.texts.back().size();
        break;
    }
    return;
  }
  if (in.size() > kMaxArrayElements) throw std::string("has too many elements");
  auto store = MakeStore(info.type, in.size(), info.IsOutput());
  void* data = store->Data();
  size_t j = 0;
  try {
    switch (info.type) {
      case HALVO_DOUBLE: {
        auto* p = static_cast<double*>(data);
        for (; j < in.size(); ++j) p[j] = ToDouble(in[j]);
        break;
      }
      case HALVO_INT32: {
        auto* p = static_cast<int32_t*>(data);
        for (; j < in.size(); ++j) p[j] = ToInt32(in[j]);
        break;
      }
      case HALVO_COMPLEX: {
        auto* p = static_cast<halvo_complex*>(data);
        for (; j < in.size(); ++j) p[j] = ToComplex(in[j]);
        break;
      }
      case HALVO_BOOL: {
        auto* p = static_cast<unsigned char*>(data);
        for (; j < in.size(); ++j) p[j] = ToBool(in[j]) ? 1 : 0;
        break;
      }
      case HALVO_BYTE: {
        auto* p = static_cast<unsigned char*>(data);
        for (; j < in.size(); ++j) p[j] = ToByte(in[j]);
        break;
      }
      case HALVO_STRING: {
        auto* p = static_cast<const char**>(data);
        for (; j < in.size(); ++j) {
          s.texts.push_back(ToCText(in[j]));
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

// The native element type a parameter of `type` takes as it lies; kNone for
// bools and texts, whose host form differs from the wire's.
halvo::NativeType SameLayout(int type) {
  switch (type) {
    case HALVO_DOUBLE:
      return halvo::NativeType::kDouble;
    case HALVO_INT32:
      return halvo::NativeType::kInt32;
    case HALVO_COMPLEX:
      return halvo::NativeType::kComplex;
    case HALVO_BYTE:
      return halvo::NativeType::kByte;
    default:
      return halvo::NativeType::kNone;
  }
}

// Fills one input array from native elements. False, with nothing done,
// when the elements are not of the parameter's own layout.
bool FillNativeInput(const ParamInfo& info, const halvo::NativeRange& in, CallState& s, size_t k) {
  if (!info.is_array || in.type != SameLayout(info.type)) return false;
  const size_t count = in.size();
  if (count > kMaxArrayElements) throw std::string("has too many elements");
  halvo_value& v = s.values[k];
  v.count = count;
  if (!info.IsOutput()) {
    // In place: the received frame outlives the call.
    v.data = count == 0 ? nullptr : const_cast<void*>(in.begin);
    return true;
  }
  auto store = MakeStore(info.type, count, true);
  if (count != 0) std::memcpy(store->Data(), in.begin, count * ElementSize(info.type));
  v.data = store->Data();
  s.stores[k] = std::move(store);
  return true;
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
    store = MakeStore(info.type, 0, true);
  } else if (v.data == nullptr) {
    throw std::string("has " + std::to_string(count) + " elements but no data");
  } else if (count > kMaxArrayElements) {
    throw std::string("has too many elements");
  } else {
    store = MakeStore(info.type, count, true);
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
  if (!state.failure.empty()) return halvo::wire::JoinDetail(head, state.failure);
  return halvo::wire::JoinDetail(head, "it answered error code " + std::to_string(code));
}

}  // namespace

void* Construct(const TypeInfo& info) {
  CallState state;
  halvo_call call;
  InitCall(&call, &state);
  int code = 0;
  if (!RunGuarded(info.create, &call, state, &code)) {
    if (code == 0 && info.destroy != nullptr) info.destroy(call.instance);
    throw FailureText("Cannot create an instance of type " + info.name, state, code);
  }
  return call.instance;
}

void Call(const MethodInfo& m, void* instance,
          const std::vector<const std::vector<halvo::Value>*>& args,
          std::vector<halvo::ResultValue>& results, const std::function<std::string()>& head,
          const std::vector<halvo::NativeRange>& natives) {
  if (args.size() != m.arg_param.size()) {
    throw head() + " takes " + std::to_string(m.arg_param.size()) + " arguments, got " +
        std::to_string(args.size());
  }
  const size_t n = m.params.size() + (m.has_ret ? 1 : 0);
  HeldState held;
  CallState& state = *held;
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
      if (a < natives.size() && natives[a].type != halvo::NativeType::kNone) {
        if (FillNativeInput(m.params[k], natives[a], state, k)) continue;
        std::vector<halvo::Value> values;
        halvo::wire::NativeToValues(natives[a], &values);
        FillInput(m.params[k], values, state, k);
        continue;
      }
      FillInput(m.params[k], args[a] != nullptr ? *args[a] : kNone, state, k);
    } catch (const std::string& why) {
      throw head() + ": argument " + m.params[k].name + " " + why;
    }
  }

  halvo_call call;
  InitCall(&call, &state);
  call.instance = instance;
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

}  // namespace native
}  // namespace halvod

// HostedLibrary over a ".xol" binding: the C library it names, opened once,
// and one prepared libffi call per method.
//
// A call keeps its per-parameter scratch (the values, the pointers to them,
// the argument vector libffi reads) on the stack, so a function of scalars
// costs no allocation here. Arrays get one buffer each; an output array's
// buffer becomes its result's `keep` when its C element type is the result's
// native type, so it is written once by the C function and never copied here
// (and, in an isolated library's host, lies in the lane's region from where
// the reply is read: server/output_arena.h).
#include <cstring>
#include <forward_list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "halvo/wire/detail_lines.h"
#include "halvo/wire/messages.h"
#include "server/instance_table.h"
#include "server/native/dynlib.h"
#include "server/native/native_coerce.h"
#include "server/output_arena.h"
#include "server/xol/xol_convert.h"
#include "server/xol/xol_library.h"
#include "server/xol/xol_reader.h"

namespace halvod {

namespace {

using xol::CBase;
using xol::Param;
using xol::ParamRole;
using xol::VBase;

// One C scalar or pointer as libffi reads it; every member starts at the
// union's address, so a narrow value is found where libffi looks for it.
union CSlot {
  double d;
  float f;
  int64_t i64;
  uint64_t u64;
  void* p;
  const void* cp;
  unsigned char bytes[8];
};

// A return value: libffi widens integers narrower than ffi_arg to ffi_arg.
union CReturn {
  ffi_arg a;
  ffi_sarg s;
  double d;
  float f;
  int64_t i64;
  uint64_t u64;
  void* p;
  const char* text;
};

// The return value `r` of C type `c` moved to the front of a CSlot, as a
// parameter of that type would hold it.
CSlot Narrow(const CReturn& r, CBase c) {
  CSlot s;
  std::memset(&s, 0, sizeof(s));
  const size_t size = xol::CSize(c);
  if (xol::IsFloating(c) || size >= sizeof(ffi_arg)) {
    std::memcpy(&s, &r, size);
    return s;
  }
  switch (c) {
    case CBase::kInt8: {
      const auto v = static_cast<int8_t>(r.s);
      std::memcpy(&s, &v, 1);
      break;
    }
    case CBase::kInt16: {
      const auto v = static_cast<int16_t>(r.s);
      std::memcpy(&s, &v, 2);
      break;
    }
    case CBase::kInt32: {
      const auto v = static_cast<int32_t>(r.s);
      std::memcpy(&s, &v, 4);
      break;
    }
    case CBase::kUInt8:
    case CBase::kBool: {
      const auto v = static_cast<uint8_t>(r.a);
      std::memcpy(&s, &v, 1);
      break;
    }
    case CBase::kUInt16: {
      const auto v = static_cast<uint16_t>(r.a);
      std::memcpy(&s, &v, 2);
      break;
    }
    case CBase::kUInt32: {
      const auto v = static_cast<uint32_t>(r.a);
      std::memcpy(&s, &v, 4);
      break;
    }
    default:
      std::memcpy(&s, &r, size);
      break;
  }
  return s;
}

// Zeroed (or, for buffers about to be overwritten, uninitialised) storage
// aligned for any C scalar.
std::shared_ptr<uint64_t> MakeBuffer(size_t bytes, bool zeroed) {
  const size_t words = bytes / 8 + 1;  // never empty: a valid pointer even for no elements
  uint64_t* p = zeroed ? new uint64_t[words]() : new uint64_t[words];
  return std::shared_ptr<uint64_t>(p, std::default_delete<uint64_t[]>());
}

// An output array's buffer: in the call's OutputArena when there is one
// with room, else as MakeBuffer makes it. The arena owns what it gives.
std::shared_ptr<uint64_t> OutputBuffer(size_t bytes, bool zeroed) {
  OutputArena* arena = OutputArena::Current();
  void* p = arena != nullptr && bytes != 0 ? arena->Take(bytes) : nullptr;
  if (p == nullptr) return MakeBuffer(bytes, zeroed);
  return std::shared_ptr<uint64_t>(static_cast<uint64_t*>(p), [](uint64_t*) {});
}

// The native element type of an array result of `v`, when its C element type
// `c` already is it.
halvo::NativeType NativeTypeOf(VBase v) {
  switch (v) {
    case VBase::kDouble:
      return halvo::NativeType::kDouble;
    case VBase::kInt32:
      return halvo::NativeType::kInt32;
    case VBase::kByte:
      return halvo::NativeType::kByte;
    default:
      return halvo::NativeType::kNone;
  }
}

bool SameLayout(CBase c, VBase v) {
  return (c == CBase::kDouble && v == VBase::kDouble) ||
         (c == CBase::kInt32 && v == VBase::kInt32) || (c == CBase::kUInt8 && v == VBase::kByte);
}

size_t NativeSize(VBase v) {
  switch (v) {
    case VBase::kDouble:
      return sizeof(double);
    case VBase::kInt32:
      return sizeof(int32_t);
    default:
      return 1;
  }
}

struct PreparedMethod {
  const xol::Method* m = nullptr;
  void* fn = nullptr;
  ffi_cif cif;
  std::vector<ffi_type*> arg_types;  // read by `cif`; never resized after preparing
  ffi_type* ret_type = nullptr;
  halvo::MethodSpec entry;
};

struct PreparedType {
  const xol::Type* t = nullptr;
  void* ctor = nullptr;
  ffi_cif ctor_cif;
  std::vector<ffi_type*> ctor_types;
  void* dtor = nullptr;
  ffi_cif dtor_cif;
  ffi_type* dtor_types[1] = {&ffi_type_pointer};
  std::vector<PreparedMethod> methods;
};

struct Instance {
  const PreparedType* type = nullptr;
  void* ptr = nullptr;  // the C object; null for stateless types

  ~Instance() {
    if (ptr == nullptr || type->dtor == nullptr) return;
    void* arg = ptr;
    void* args[1] = {&arg};
    ffi_arg unused;
    ffi_call(const_cast<ffi_cif*>(&type->dtor_cif), FFI_FN(type->dtor), &unused, args);
  }
};

halvo::ArgSpec SpecOf(const xol::Slot& s) {
  halvo::ArgSpec a;
  a.name = s.name;
  a.type_name = xol::VTypeName(s.type);
  a.is_array = s.type.is_array;
  a.kind = 2;
  a.variant = 0;
  a.input_only = false;
  a.unit = s.unit;
  return a;
}

const std::vector<halvo::Value> kNoValues;

// The arguments of one call: argument a's values, or, for an array of
// doubles that arrived packed, its elements where they lie (Packed), which a
// C array of doubles reads in place instead of one value per element.
class CallArgs {
 public:
  CallArgs() = default;
  CallArgs(const std::vector<const std::vector<halvo::Value>*>* args,
           const std::vector<halvo::NativeRange>* packed)
      : args_(args), packed_(packed) {}

  const std::vector<halvo::Value>& operator()(size_t a) const {
    return args_ != nullptr && a < args_->size() && (*args_)[a] != nullptr ? *(*args_)[a]
                                                                           : kNoValues;
  }
  // Argument a's packed doubles, or null when it came as values.
  const double* Packed(size_t a) const {
    if (packed_ == nullptr || a >= packed_->size()) return nullptr;
    const halvo::NativeRange& r = (*packed_)[a];
    return r.type == halvo::NativeType::kDouble ? static_cast<const double*>(r.begin) : nullptr;
  }
  // How many elements argument a has, packed or as values.
  size_t Size(size_t a) const {
    if (Packed(a) != nullptr) return (*packed_)[a].size();
    return (*this)(a).size();
  }

 private:
  const std::vector<const std::vector<halvo::Value>*>* args_ = nullptr;
  const std::vector<halvo::NativeRange>* packed_ = nullptr;  // kDouble entries only count
};

class XolLibrary : public HostedLibrary {
 public:
  XolLibrary(std::unique_ptr<DynamicLibrary> lib, xol::Binding binding,
             std::shared_ptr<const XolSettings> settings)
      : lib_(std::move(lib)), binding_(std::move(binding)), settings_(std::move(settings)) {}

  ~XolLibrary() override {
    // Instances go before the code that destroys them is unloaded.
    instances_.Clear();
  }

  // Looks up every symbol and prepares every call. Throws "file:line: reason".
  void Prepare() {
    types_.resize(binding_.types.size());
    for (size_t t = 0; t < binding_.types.size(); ++t) {
      const xol::Type& type = binding_.types[t];
      PreparedType& pt = types_[t];
      pt.t = &type;
      type_index_[type.name] = t;
      if (type.IsObject()) {
        pt.ctor = Lookup(type.constructor, type.constructor_line);
        pt.dtor = Lookup(type.destructor, type.destructor_line);
        for (const Param& p : type.constructor_params) pt.ctor_types.push_back(xol::FfiType(p.c));
        Prep(&pt.ctor_cif, pt.ctor_types, &ffi_type_pointer, type.constructor_line);
        if (ffi_prep_cif(&pt.dtor_cif, FFI_DEFAULT_ABI, 1, &ffi_type_void, pt.dtor_types) !=
            FFI_OK) {
          Fail(type.destructor_line, "libffi cannot prepare a call of " + type.destructor);
        }
      }
      pt.methods.resize(type.methods.size());
      for (size_t k = 0; k < type.methods.size(); ++k) {
        const xol::Method& m = type.methods[k];
        PreparedMethod& pm = pt.methods[k];
        pm.m = &m;
        pm.fn = Lookup(m.symbol, m.symbol_line);
        for (const Param& p : m.params) pm.arg_types.push_back(xol::FfiType(p.c));
        pm.ret_type = xol::FfiType(m.ret.c);
        Prep(&pm.cif, pm.arg_types, pm.ret_type, m.line);
        pm.entry.name = m.name;
        for (const xol::Slot& s : m.arguments) pm.entry.arguments.push_back(SpecOf(s));
        for (const xol::Slot& s : m.results) pm.entry.results.push_back(SpecOf(s));
      }
    }
  }

  std::vector<std::string> TypeNames() const override {
    std::vector<std::string> names;
    for (const xol::Type& t : binding_.types) names.push_back(t.name);
    return names;
  }

  std::vector<halvo::MethodSpec> Methods(const std::string& type) const override {
    std::vector<halvo::MethodSpec> entries;
    auto it = type_index_.find(type);
    if (it == type_index_.end()) return entries;
    for (const PreparedMethod& m : types_[it->second].methods) entries.push_back(m.entry);
    return entries;
  }

  std::string CreateInstance(const std::string& type) override {
    const PreparedType& pt = FindType(type);
    auto inst = std::make_shared<Instance>();
    inst->type = &pt;
    if (pt.ctor != nullptr) {
      const auto& params = pt.t->constructor_params;
      CSlot slots[xol::kMaxParams];
      void* av[xol::kMaxParams];
      for (size_t k = 0; k < params.size(); ++k) {
        try {
          Computed(params[k], slots[k], CallArgs(), [](size_t) -> size_t { return 0; });
        } catch (const std::string& why) {
          throw halvo::wire::JoinDetail("Cannot create an instance of type " + type, why);
        }
        av[k] = &slots[k];
      }
      CReturn ret;
      ret.p = nullptr;
      ffi_call(const_cast<ffi_cif*>(&pt.ctor_cif), FFI_FN(pt.ctor), &ret, av);
      if (ret.p == nullptr) {
        throw halvo::wire::JoinDetail("Cannot create an instance of type " + type,
                                      pt.t->constructor + " answered no object");
      }
      inst->ptr = ret.p;
    }
    return instances_.Add(type, std::move(inst));
  }

  void ReleaseInstance(const std::string& type, const std::string& handle) override {
    // A call still running on it keeps it alive; the last owner destroys it.
    instances_.Take(handle, [&type](const Instance& i) { return i.type->t->name == type; });
  }

  void Invoke(const std::string& type, uint32_t method_index, const std::string& handle,
              const std::vector<const std::vector<halvo::Value>*>& args,
              std::vector<halvo::ResultValue>& results) override {
    Run(type, method_index, handle, args, CallArgs(&args, nullptr), results);
  }

  // Packed arrays of doubles stay packed (see CallArgs); packed arrays of
  // any other type become values, as the base class makes them.
  void InvokeNative(const std::string& type, uint32_t method_index, const std::string& handle,
                    const std::vector<const std::vector<halvo::Value>*>& args,
                    const std::vector<halvo::NativeRange>& natives,
                    std::vector<halvo::ResultValue>& results) override {
    std::vector<std::vector<halvo::Value>> expanded;
    std::vector<const std::vector<halvo::Value>*> all(args);
    for (size_t k = 0; k < args.size() && k < natives.size(); ++k) {
      const halvo::NativeType t = natives[k].type;
      if (t == halvo::NativeType::kNone || t == halvo::NativeType::kDouble) continue;
      if (expanded.empty()) expanded.resize(args.size());
      halvo::wire::NativeToValues(natives[k], &expanded[k]);
      all[k] = &expanded[k];
    }
    Run(type, method_index, handle, all, CallArgs(&all, &natives), results);
  }

 private:
  void Run(const std::string& type, uint32_t method_index, const std::string& handle,
           const std::vector<const std::vector<halvo::Value>*>& args, const CallArgs& values,
           std::vector<halvo::ResultValue>& results) {
    const PreparedType& pt = FindType(type);
    if (method_index >= pt.methods.size()) {
      throw std::string("Type " + type + " has no method number " + std::to_string(method_index));
    }
    const PreparedMethod& pm = pt.methods[method_index];
    const xol::Method& m = *pm.m;
    // Built only when something fails: calls are the hot path.
    auto head = [&] { return "Method " + m.name + " of type " + type; };

    InstanceTable<Instance>::Lease inst;  // held for the call: calls on one instance never overlap
    if (pt.ctor != nullptr) {
      if (handle.empty()) {
        throw halvo::wire::JoinDetail(head() + " needs an instance",
                                      "construct one before calling it");
      }
      inst = instances_.Lock(handle, [&pt](const Instance& i) { return i.type == &pt; });
      if (!inst) {
        throw halvo::wire::JoinDetail(head() + ": no instance " + handle,
                                      "it was released or never created");
      }
    }
    if (args.size() != m.arguments.size()) {
      throw head() + " takes " + std::to_string(m.arguments.size()) + " arguments, got " +
          std::to_string(args.size());
    }
    const size_t n = m.params.size();
    CSlot slots[xol::kMaxParams];  // what libffi passes
    CSlot cells[xol::kMaxParams];  // what a scalar pointer points at
    void* av[xol::kMaxParams];
    size_t counts[xol::kMaxParams];
    uint8_t buffer_of[xol::kMaxParams];  // index into `buffers`, for parameters with one
    // Grows only for arrays and text buffers, which allocate anyway.
    std::vector<std::shared_ptr<uint64_t>> buffers;
    std::forward_list<std::string> texts;  // values turned into text for a const char*

    // Buffers first, then the values computed from them (capacity: NAME,
    // len(NAME)), so that a size passed is always the size made.
    size_t buffer_size[xol::kMaxParams] = {};  // per result filled through a buffer
    for (int pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < n; ++k) {
        const Param& p = m.params[k];
        if ((p.role == ParamRole::kComputed) != (pass == 1)) continue;
        av[k] = &slots[k];
        try {
          if (pass == 1) {
            Computed(p, slots[k], values, [&](size_t r) { return buffer_size[r]; });
            continue;
          }
          Marshal(m, p, values, slots[k], cells[k], counts[k], buffer_of[k], buffers, texts,
                  inst ? inst->ptr : nullptr);
          const bool buffer = p.role == ParamRole::kTextOut || p.role == ParamRole::kArrayOut;
          if (buffer) buffer_size[p.result] = counts[k];
        } catch (const std::string& why) {
          throw head() + ": " + Subject(m, p, k) + ": " + why;
        }
      }
    }

    CReturn ret;
    std::memset(&ret, 0, sizeof(ret));
    ffi_call(const_cast<ffi_cif*>(&pm.cif), FFI_FN(pm.fn), &ret, av);

    const CSlot rv = Narrow(ret, m.ret.c.base);
    if (m.ret.has_success) {
      if (!xol::CEquals(&rv, m.ret.c.base, m.ret.success)) {
        throw halvo::wire::JoinDetail(head() + " failed",
                                      m.symbol + " answered " + xol::CText(&rv, m.ret.c.base) +
                                          " (success is " + std::to_string(m.ret.success) + ")");
      }
    }

    results.resize(m.results.size());
    for (halvo::ResultValue& r : results) Clear(r);
    try {
      if (m.ret.result >= 0) {
        const xol::Slot& slot = m.results[static_cast<size_t>(m.ret.result)];
        halvo::ResultValue& r = results[static_cast<size_t>(m.ret.result)];
        r.present = true;
        try {
          r.scalar = m.ret.c.base == CBase::kChar ? halvo::Value::Text(BoundedText(ret.text))
                                                  : xol::FromC(&rv, m.ret.c.base, slot.type.base);
        } catch (const std::string& why) {
          throw "result " + slot.name + ": " + why;
        }
      }
      for (size_t k = 0; k < n; ++k) {
        const Param& p = m.params[k];
        if (p.result < 0) continue;
        try {
          static const std::shared_ptr<uint64_t> kNoBuffer;
          const bool buffered = p.role == ParamRole::kArrayOut ||
                                p.role == ParamRole::kArrayInOut || p.role == ParamRole::kTextOut;
          const size_t count = p.used_result >= 0 ? UsedCount(m, p, cells, counts[k]) : counts[k];
          Deliver(p, m.results[static_cast<size_t>(p.result)].type.base, cells[k], count,
                  buffered ? buffers[buffer_of[k]] : kNoBuffer,
                  results[static_cast<size_t>(p.result)]);
        } catch (const std::string& why) {
          throw "result " + m.results[static_cast<size_t>(p.result)].name + ": " + why;
        }
      }
    } catch (const std::string& why) {
      results.clear();
      throw head() + ": " + why;
    }
  }

  [[noreturn]] void Fail(int line, const std::string& why) const {
    throw binding_.file + ":" + std::to_string(line) + ": " + why;
  }

  // A symbol is bound only where the named library defines it itself, or
  // where the library that does is on the allow list: the platform's lookup
  // also searches the named library's dependencies, which would otherwise
  // hand a binding every function of the C runtime.
  // Each symbol is checked once, however many methods bind it: asking the
  // dynamic linker where an address lies costs a walk of the library's
  // symbols.
  void* Lookup(const std::string& symbol, int line) {
    auto known = bound_.find(symbol);
    if (known != bound_.end()) return known->second;
    void* fn = Bind(symbol, line);
    bound_.emplace(symbol, fn);
    return fn;
  }

  void* Bind(const std::string& symbol, int line) const {
    void* fn = lib_->Symbol(symbol.c_str());
    if (fn == nullptr) {
      Fail(line, "symbol " + symbol + " not found in " + binding_.library);
    }
    const SymbolOrigin origin = lib_->OriginOf(fn);
    if (origin.in_this_library) return fn;
    if (origin.known) {
      for (const std::string& soname : settings_->allowed_sonames) {
        if (DynamicLibrary::LoadedObject(soname) == origin.object) return fn;
      }
    }
    const std::string definer =
        origin.known ? std::filesystem::path(origin.file).filename().string() : "no known library";
    Fail(line, "symbol " + symbol + " is defined by " + definer + ", not by " +
                   std::filesystem::path(binding_.library).filename().string() +
                   " (only symbols of the named library, or of a library on the server's list "
                   "of allowed system libraries, are bound)");
  }

  void Prep(ffi_cif* cif, std::vector<ffi_type*>& types, ffi_type* ret, int line) const {
    if (ffi_prep_cif(cif, FFI_DEFAULT_ABI, static_cast<unsigned>(types.size()), ret,
                     types.empty() ? nullptr : types.data()) != FFI_OK) {
      Fail(line, "libffi cannot prepare this call");
    }
  }

  const PreparedType& FindType(const std::string& type) const {
    auto it = type_index_.find(type);
    if (it == type_index_.end()) {
      throw std::string("Type " + type + " not found in library " + binding_.file);
    }
    return types_[it->second];
  }

  // What an error of parameter k is about: its argument, else its result.
  static std::string Subject(const xol::Method& m, const Param& p, size_t k) {
    if (p.argument >= 0) return "argument " + m.arguments[static_cast<size_t>(p.argument)].name;
    if (p.result >= 0) return "result " + m.results[static_cast<size_t>(p.result)].name;
    return "C parameter " + std::to_string(k + 1);
  }

  template <typename Values>
  static const halvo::Value& Single(const Values& values, size_t a) {
    const std::vector<halvo::Value>& in = values(a);
    if (in.size() != 1) {
      throw std::string(in.empty() ? "has no value"
                                   : "expects one value, got " + std::to_string(in.size()));
    }
    return in.front();
  }

  static int64_t Eval(const xol::Expr& e, const CallArgs& values) {
    return xol::Evaluate(
        e, [&](size_t a) { return xol::ToWhole(Single(values, a)); },
        [&](size_t a) { return values.Size(a); });
  }

  // How much of buffer parameter `p` (of `size` elements or bytes) the
  // function filled, as its out(NAME) result says after the call.
  static size_t UsedCount(const xol::Method& m, const Param& p, const CSlot* cells, size_t size) {
    for (size_t q = 0; q < m.params.size(); ++q) {
      const Param& by = m.params[q];
      if (by.result != p.used_result || by.role != ParamRole::kScalarInOut) continue;
      const xol::Slot& slot = m.results[static_cast<size_t>(p.used_result)];
      const int64_t used = xol::ToWhole(xol::FromC(&cells[q], by.c.base, slot.type.base));
      if (used < 0 || static_cast<uint64_t>(used) > size) {
        throw "the function says it filled " + std::to_string(used) + " of a buffer of " +
            std::to_string(size) + " (" + slot.name + " after the call)";
      }
      return static_cast<size_t>(used);
    }
    return size;
  }

  // Checks an array length before anything is made for it.
  size_t CheckedLength(int64_t length, uint64_t max, const char* what) const {
    if (length < 0 || static_cast<uint64_t>(length) > max) {
      throw std::string(what) + " of " + std::to_string(length) + " is outside the limit 0.." +
          std::to_string(max);
    }
    return static_cast<size_t>(length);
  }

  // REQUIRES: `buffer(r)` answers the size of every buffer `p` reads.
  template <typename Buffer>
  static void Computed(const Param& p, CSlot& slot, const CallArgs& values, const Buffer& buffer) {
    if (p.floating) {
      if (p.c.base == CBase::kFloat) {
        slot.f = static_cast<float>(p.number);
      } else {
        slot.d = p.number;
      }
      return;
    }
    const int64_t x = xol::Evaluate(
        p.value, [&](size_t a) { return xol::ToWhole(Single(values, a)); },
        [&](size_t a) { return values.Size(a); }, buffer);
    xol::ToC(halvo::Value::Int(x), VBase::kInt32, p.c.base, &slot);
  }

  void Marshal(const xol::Method& m, const Param& p, const CallArgs& values, CSlot& slot,
               CSlot& cell, size_t& count, uint8_t& buffer_index,
               std::vector<std::shared_ptr<uint64_t>>& buffers,
               std::forward_list<std::string>& texts, void* instance) const {
    // `output`: the buffer is delivered as an array result.
    auto make = [&](size_t bytes, bool zeroed, bool output) {
      buffer_index = static_cast<uint8_t>(buffers.size());
      buffers.push_back(output ? OutputBuffer(bytes, zeroed) : MakeBuffer(bytes, zeroed));
      return buffers.back().get();
    };
    const size_t a = static_cast<size_t>(p.argument);
    // The declared type of the argument that feeds `p`, when one does.
    auto arg_type = [&] { return m.arguments[a].type.base; };
    switch (p.role) {
      case ParamRole::kScalarIn:
        xol::ToC(Single(values, a), arg_type(), p.c.base, &slot);
        return;
      case ParamRole::kScalarRef:
      case ParamRole::kScalarInOut:
        xol::ToC(Single(values, a), arg_type(), p.c.base, &cell);
        slot.p = &cell;
        return;
      case ParamRole::kScalarOut:
        std::memset(&cell, 0, sizeof(cell));
        slot.p = &cell;
        return;
      case ParamRole::kArrayIn:
      case ParamRole::kArrayInOut: {
        count = CheckedLength(static_cast<int64_t>(values.Size(a)), settings_->max_array_length,
                              "an array length");
        if (p.has_length) {
          const int64_t want = Eval(p.length, values);
          if (want != static_cast<int64_t>(count)) {
            throw "has " + std::to_string(count) + " elements; the function reads " +
                std::to_string(want);
          }
        }
        const double* packed = values.Packed(a);
        if (packed != nullptr && arg_type() == VBase::kDouble && p.c.base == CBase::kDouble &&
            p.role == ParamRole::kArrayIn) {
          // Read where it lies, valid for the call: nothing to convert.
          slot.p = const_cast<double*>(packed);
          return;
        }
        slot.p = make(count * xol::CSize(p.c.base), false, p.role == ParamRole::kArrayInOut);
        if (packed != nullptr && arg_type() == VBase::kDouble && p.c.base == CBase::kDouble) {
          if (count != 0) std::memcpy(slot.p, packed, count * sizeof(double));
        } else if (packed != nullptr) {
          std::vector<halvo::Value> in(count);
          for (size_t j = 0; j < count; ++j) in[j] = halvo::Value::Double(packed[j]);
          xol::ArrayToC(in, arg_type(), p.c.base, slot.p);
        } else {
          xol::ArrayToC(values(a), arg_type(), p.c.base, slot.p);
        }
        return;
      }
      case ParamRole::kArrayOut:
        count = CheckedLength(Eval(p.length, values), settings_->max_array_length, "a length");
        slot.p = make(count * xol::CSize(p.c.base), true, true);
        return;
      case ParamRole::kTextIn: {
        const halvo::Value& v = Single(values, a);
        const std::string* text = &v.text;
        if (v.tag != halvo::ValueTag::kText) {
          texts.push_front(native::ToText(v));
          text = &texts.front();
        }
        if (std::memchr(text->data(), '\0', text->size()) != nullptr) {
          throw std::string("a text with a zero byte inside cannot pass to a C function");
        }
        slot.cp = text->c_str();
        return;
      }
      case ParamRole::kTextOut:
        count = CheckedLength(Eval(p.length, values), settings_->max_text_bytes,
                              "a text buffer length");
        if (count == 0) throw std::string("a text buffer of 0 bytes has no room for its end");
        slot.p = make(count, true, false);
        return;
      case ParamRole::kComputed:
        return;  // Invoke computes these once every buffer is made
      case ParamRole::kHandle:
        slot.p = instance;
        return;
    }
  }

  void Deliver(const Param& p, VBase vt, const CSlot& cell, size_t count,
               const std::shared_ptr<uint64_t>& buffer, halvo::ResultValue& r) const {
    r.present = true;
    switch (p.role) {
      case ParamRole::kScalarOut:
      case ParamRole::kScalarInOut:
        r.scalar = xol::FromC(&cell, p.c.base, vt);
        return;
      case ParamRole::kTextOut: {
        const char* s = reinterpret_cast<const char*>(buffer.get());
        r.scalar = halvo::Value::Text(std::string(s, strnlen(s, count)));
        return;
      }
      case ParamRole::kArrayOut:
      case ParamRole::kArrayInOut: {
        r.is_array = true;
        r.native_type = NativeTypeOf(vt);
        r.native_count = count;
        if (SameLayout(p.c.base, vt)) {
          r.native_begin = buffer.get();
          r.keep = buffer;
          return;
        }
        std::shared_ptr<uint64_t> out = MakeBuffer(count * NativeSize(vt), false);
        xol::ArrayFromC(buffer.get(), p.c.base, vt, count, out.get());
        r.native_begin = out.get();
        r.keep = std::move(out);
        return;
      }
      default:
        return;
    }
  }

  // Empties a result the caller may hand in again; cheap when it is empty.
  static void Clear(halvo::ResultValue& r) {
    r.present = false;
    r.is_array = false;
    if (r.scalar.tag != halvo::ValueTag::kText || !r.scalar.text.empty()) r.scalar = halvo::Value();
    r.texts.clear();
    r.native_type = halvo::NativeType::kNone;
    r.native_begin = nullptr;
    r.native_count = 0;
    r.keep.reset();
    r.native_texts.clear();
  }

  std::string BoundedText(const char* text) const {
    if (text == nullptr) return std::string();
    const size_t max = static_cast<size_t>(settings_->max_text_bytes);
    const size_t len = strnlen(text, max + 1);
    if (len > max)
      throw "the C function answered a text longer than " + std::to_string(max) + " bytes";
    return std::string(text, len);
  }

  // Declared first: unloaded last, after every instance is gone.
  std::unique_ptr<DynamicLibrary> lib_;
  const xol::Binding binding_;
  const std::shared_ptr<const XolSettings> settings_;
  std::vector<PreparedType> types_;  // filled by Prepare, then never changed
  std::unordered_map<std::string, size_t> type_index_;
  std::unordered_map<std::string, void*> bound_;  // symbols bound so far; filled by Prepare

  InstanceTable<Instance> instances_;
};

}  // namespace

std::unique_ptr<HostedLibrary> LoadXolLibrary(const std::string& resolved_path,
                                              std::shared_ptr<const XolSettings> settings) {
  xol::Binding binding = xol::ReadXolFile(resolved_path, *settings);
  std::unique_ptr<DynamicLibrary> lib;
  try {
    lib = DynamicLibrary::Open(binding.library);
  } catch (const std::string& why) {
    // The platform's reason without the loader's own head, which speaks of
    // native libraries: this is the C library the binding names.
    const size_t stars = why.find(halvo::wire::kDetailMarker);
    const std::string reason = stars == std::string::npos
                                   ? why
                                   : why.substr(stars + sizeof(halvo::wire::kDetailMarker) - 1);
    throw binding.file + ":" + std::to_string(binding.library_line) + ": cannot open the C " +
        "library " + binding.library + " that this file names: " + reason +
        " (a file must be a shared library built for this platform, with the libraries it needs "
        "found by the system)";
  }
  auto hosted =
      std::make_unique<XolLibrary>(std::move(lib), std::move(binding), std::move(settings));
  hosted->Prepare();
  return hosted;
}

}  // namespace halvod

// The data behind the client object model's classes, and the builder that
// makes them. Internal to halvo: users see only the classes of contracts/halvo.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ArgResultInterface.h"
#include "ElementInterface.h"
#include "MethodInterface.h"
#include "halvo/observer.h"
#include "halvo/transport.h"

namespace halvo {

// Calls the hook, if any, before an operation.
inline void Notify(Observer* observer, const void* object, Op op, const Value* value = nullptr) {
  if (observer != nullptr) observer->Before(object, op, value);
}

struct ElementData {
  std::string name;
  Observer* observer = nullptr;
  // Null entries are made by `make_child` when first asked for.
  std::vector<std::unique_ptr<ElementInterface>> children;
  // Fills `children` on first need; cleared once it has succeeded, kept (to
  // be retried) when it throws.
  std::function<void(ElementData&)> loader;
  // A type's methods as fetched, in order: what its unmade children are made
  // from, and what a lookup walks without making them (FindMethodQuietly).
  std::vector<MethodSpec> method_specs;
  // The index that references to method_specs[i] carry (empty: i). Another
  // one after the server restarted with the type's methods at other places
  // than the ones handed out before (halvo/transport.h, FetchWholeType).
  std::vector<uint32_t> method_indices;
  std::function<std::unique_ptr<ElementInterface>(size_t index)> make_child;

  // A type's method object for `method`, whose references carry `index`.
  std::function<std::unique_ptr<ElementInterface>(const MethodSpec& method, size_t index)>
      make_method;
  // Until the whole type is fetched, a lookup may fetch the methods of the
  // name it looks for alone (null: it cannot). What it learnt is kept by
  // name; the methods it selected are kept by the index their references
  // carry, and the whole fetch takes them over as its children, so that a
  // method keeps its object.
  std::function<NamedMethods(const std::string& name)> fetch_named;
  struct Named {
    std::vector<uint32_t> places;  // the index each method's references carry
    std::vector<MethodSpec> methods;
  };
  std::map<std::string, Named> named;
  std::map<size_t, std::unique_ptr<ElementInterface>> early;
  // Early methods the whole fetch found another method at the index of
  // (the library changed between the two): kept alive for whoever holds them.
  std::vector<std::unique_ptr<ElementInterface>> superseded;
};

struct MethodData {
  Transport* transport = nullptr;  // owned by the session
  MethodRef ref;
  Observer* observer = nullptr;
  std::vector<std::unique_ptr<ArgResultInterface>> arguments;
  std::vector<std::unique_ptr<ArgResultInterface>> results;
};

struct ArgData {
  ArgSpec entry;
  Observer* observer = nullptr;
  bool is_result = false;
  std::vector<Value> values;  // an argument's input: one per element (scalar: at most one)
  // An array argument's input as native elements instead (SetNativeValues):
  // `native_type` kNone when `values` holds it. The bytes keep their
  // capacity from call to call.
  NativeType native_type = NativeType::kNone;
  std::vector<unsigned char> native_bytes;
  ResultValue result;  // a result: what the last Invoke delivered
  // Element texts made on demand from `values` or from a native buffer.
  mutable std::vector<std::string> texts;
  mutable bool texts_ready = false;

  void Invalidate() {
    texts.clear();
    texts_ready = false;
  }
  // The native input as a range (type kNone when there is none).
  NativeRange NativeInput() const {
    NativeRange r;
    if (native_type == NativeType::kNone) return r;
    r.type = native_type;
    r.begin = native_bytes.data();
    r.end = native_bytes.data() + native_bytes.size();
    return r;
  }
  // Turns a native input into `values`, so that elements can be added one
  // by one after it.
  void MaterializeNative();
};

class ModelBuilder {
 public:
  static std::unique_ptr<ConfigParser> MakeConfig(std::string name, Observer* observer);
  static std::unique_ptr<LibraryInterface> MakeLibrary(std::string name, Observer* observer);
  static std::unique_ptr<TypeInterface> MakeType(std::string name, Observer* observer,
                                                 std::function<void(ElementData&)> loader);
  static std::unique_ptr<MethodInterface> MakeMethod(const MethodSpec& entry, MethodRef ref,
                                                     Transport* transport, Observer* observer);
  static std::unique_ptr<ArgResultInterface> MakeArg(const ArgSpec& entry, bool is_result,
                                                     Observer* observer);
  // Makes the whole type's methods its children (made by `type.make_method`
  // when first asked for), taking over the methods its lookups by name made.
  // REQUIRES: type.make_method set; `whole` not narrowed.
  static void InstallMethods(ElementData& type, NamedMethods whole);

  static ElementData& Data(const ElementInterface& e) { return *e.d_; }
  static ArgData& Data(const ArgResultInterface& a) { return *a.d_; }
  static MethodData& Data(const MethodInterface& m) { return *m.m_; }
};

}  // namespace halvo

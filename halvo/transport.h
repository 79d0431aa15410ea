// Transport: the seam between the client object model and one method server.
// Two implementations: TCP to a real halvod (tcp_transport.cpp) and the
// scripted in-process server of the test support. A transport is used by one
// thread at a time. Failures: a server-side failure is a thrown std::string
// (detail lines joined with "****"); an unreachable server a thrown character
// text containing "Connection refused".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HalvoObserver.h"
#include "HalvoValue.h"
#include "halvo_export.h"

namespace halvo {

enum class ImportKind : uint8_t { kNative, kXol, kDriver };

// Catalog entries, as a server describes them.
struct ArgSpec {
  std::string name;
  std::string type_name;  // e.g. "Double[]"
  bool is_array = false;
  int kind = 0;  // 2: argument of a native library
  int variant = 0;
  bool input_only = false;  // results only: an in-only parameter listed among the results
};

struct MethodSpec {
  std::string name;
  std::vector<ArgSpec> arguments;
  std::vector<ArgSpec> results;
};

struct LibrarySpec {
  std::string name;
  std::vector<std::string> types;  // type names; methods are fetched per type
};

struct ConfigSpec {
  std::string name;  // e.g. "localhost:4790"
  std::vector<LibrarySpec> libraries;
};

// Enough for the server to find a method again: its place in the catalog.
struct MethodRef {
  std::string config;
  std::string library;
  std::string type;
  uint32_t type_occurrence = 0;  // among the library's types of that name (normally 0)
  uint32_t index = 0;            // position among the type's methods
  std::string name;
};

// What the server delivered for one result.
struct ResultValue {
  bool present = false;  // false: the server sent nothing for this result
  bool is_array = false;
  Value scalar;                    // scalar results
  std::vector<std::string> texts;  // array results without a native form
  // Array results with a native form: `native_count` elements of
  // `native_type` at `native_begin`, kept alive by `keep` (e.g. the received
  // frame, read in place). kText natives live in `native_texts` instead, with
  // native_count == native_texts.size().
  NativeType native_type = NativeType::kNone;
  const void* native_begin = nullptr;
  size_t native_count = 0;
  std::shared_ptr<const void> keep;
  std::vector<std::string> native_texts;

  // Element count of an array result.
  size_t Count() const { return native_type != NativeType::kNone ? native_count : texts.size(); }
};

class HALVO_EXPORT Transport {
 public:
  virtual ~Transport();
  // The hook for this server's objects (null: none).
  virtual Observer* observer() const { return nullptr; }

  // Imports a library; answers the server's name for it.
  virtual std::string Import(ImportKind kind, const std::string& path) = 0;
  // Configurations with their libraries and type names.
  virtual std::vector<ConfigSpec> FetchCatalog() = 0;
  // Methods of one type, in the server's order.
  virtual std::vector<MethodSpec> FetchMethods(const std::string& config,
                                               const std::string& library,
                                               const std::string& type) = 0;
  // The same for the `occurrence`-th type of that name in the library, for
  // servers that list a name twice; by default the name alone decides.
  virtual std::vector<MethodSpec> FetchMethodsOf(const std::string& config,
                                                 const std::string& library,
                                                 const std::string& type, uint32_t occurrence) {
    (void)occurrence;
    return FetchMethods(config, library, type);
  }
  virtual std::string CreateInstance(const MethodRef& method) = 0;
  // `args[i]` holds the values of argument i (one element per value; an
  // unset scalar argument is empty). `results` has one entry per result of
  // the method, to be filled.
  virtual void Invoke(const MethodRef& method, const std::string& instance,
                      const std::vector<const std::vector<Value>*>& args,
                      std::vector<ResultValue>& results) = 0;
  virtual void ReleaseInstance(const MethodRef& method, const std::string& instance) = 0;
};

// Registered in-process transports take precedence over TCP for their
// host:port. Thread-safe.
HALVO_EXPORT void RegisterTransport(const std::string& host, uint16_t port,
                                    std::shared_ptr<Transport> transport);
HALVO_EXPORT void UnregisterTransport(const std::string& host, uint16_t port);
// The registered transport for host:port, else a new TCP transport.
std::shared_ptr<Transport> TransportFor(const std::string& host, uint16_t port);
// The registered transport's hook for host:port (null when none).
Observer* ObserverFor(const std::string& host, uint16_t port);

// A new TCP transport to host:port; it connects on first use.
std::shared_ptr<Transport> MakeTcpTransport(const std::string& host, uint16_t port);

}  // namespace halvo

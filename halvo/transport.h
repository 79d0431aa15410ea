// Transport: the seam between the client object model and one method server,
// in the catalog vocabulary of the wire (halvo/wire/catalog.h, result_value.h).
// Two implementations: TCP to a real halvod (tcp_transport.cpp) and the
// scripted in-process server of the test support. A transport is used by one
// thread at a time. Failures: the TCP transport throws wire::Failure (its
// kind says what happened), which the contract classes turn into the texts
// the contracts throw (halvo/contract_edge.h); a transport may also throw
// those texts itself (a std::string for a server-side failure, a character
// text containing "Connection refused" for an unreachable server), which
// pass the edge unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "HalvoValue.h"
#include "halvo/observer.h"
#include "halvo/wire/catalog.h"
#include "halvo/wire/result_value.h"
#include "halvo_export.h"

namespace halvo {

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
  // The whole type as FetchMethodsOf answers it, with the index that
  // references to each method carry (NamedMethods::places). By default
  // FetchMethodsOf, each method referenced by its position.
  virtual NamedMethods FetchWholeType(const std::string& config, const std::string& library,
                                      const std::string& type, uint32_t occurrence);
  // The methods called `name` of that type, in order, with the indices
  // their references carry; a transport may answer the whole type instead
  // (NamedMethods::narrowed false), and by default does (FetchWholeType).
  virtual NamedMethods FetchMethodsNamed(const std::string& config, const std::string& library,
                                         const std::string& type, uint32_t occurrence,
                                         const std::string& name);
  // The importable files under the server's library roots. By default a
  // server lists none: throws a kFailed wire::Failure saying so.
  virtual RootsListing ListRoots();
  // The instrument resources the server can reach (its aliases, serial
  // ports, VXI-11 instruments on `hosts`). By default a server lists none:
  // throws a kFailed wire::Failure saying so.
  virtual std::vector<ResourceEntry> ListResources(const std::vector<std::string>& hosts);
  virtual std::string CreateInstance(const MethodRef& method) = 0;
  // `args[i]` holds the values of argument i (one element per value; an
  // unset scalar argument is empty). `results` has one entry per result of
  // the method, to be filled.
  virtual void Invoke(const MethodRef& method, const std::string& instance,
                      const std::vector<const std::vector<Value>*>& args,
                      std::vector<ResultValue>& results) = 0;
  // The same with native array arguments: `natives[i]` of a type other
  // than kNone is argument i's elements (valid for the call), and args[i]
  // is then empty. REQUIRES: natives.size() == args.size(). By default the
  // elements become values and Invoke runs.
  virtual void InvokeNative(const MethodRef& method, const std::string& instance,
                            const std::vector<const std::vector<Value>*>& args,
                            const std::vector<NativeRange>& natives,
                            std::vector<ResultValue>& results);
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

// The call deadline of TCP transports: how long one operation may wait for
// its reply once connected (0: no limit). Set here it applies to every
// later operation; until it is set, the environment setting
// HALVO_CALL_TIMEOUT_MS (milliseconds) is read when a connection opens;
// a negative deadline hands the decision back to it. Thread-safe.
// A setting that is not a whole number of milliseconds fails the operation
// with a std::string naming it. An operation past its deadline fails with a
// character text naming the operation and the deadline (thrown as an
// unreachable server's text is); its connection is dropped and the next
// operation connects again.
HALVO_EXPORT void SetCallDeadline(std::chrono::milliseconds deadline);

}  // namespace halvo

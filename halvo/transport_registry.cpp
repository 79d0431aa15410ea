/*
 * Keeps a process-wide table of transports by host and port, and gives Transport's optional
 * operations their default bodies. TransportFor and ObserverFor both look in the table first; on a
 * miss the former makes a TCP transport, which is not added to the table, and the latter answers
 * null. The defaults lead down to simpler calls: FetchMethodsNamed to FetchWholeType to
 * FetchMethodsOf, and InvokeNative to Invoke, so a transport that overrides a lower one is reached
 * through the upper ones too.
 */
#include <map>
#include <mutex>

#include "halvo/transport.h"
#include "halvo/wire/failure.h"
#include "halvo/wire/messages.h"

namespace halvo {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, uint16_t>, std::shared_ptr<Transport>> transports;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;  // never destroyed: used until the very end
  return *registry;
}

// The shared_ptr is copied under the lock, so the caller's transport stays alive even if another
// thread unregisters it right after.
std::shared_ptr<Transport> Registered(const std::string& host, uint16_t port) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.transports.find({host, port});
  return it == r.transports.end() ? nullptr : it->second;
}

}  // namespace

Transport::~Transport() = default;

NamedMethods Transport::FetchWholeType(const std::string& config, const std::string& library,
                                       const std::string& type, uint32_t occurrence) {
  NamedMethods whole;
  whole.methods = FetchMethodsOf(config, library, type, occurrence);
  return whole;
}

NamedMethods Transport::FetchMethodsNamed(const std::string& config, const std::string& library,
                                          const std::string& type, uint32_t occurrence,
                                          const std::string&) {
  return FetchWholeType(config, library, type, occurrence);
}

RootsListing Transport::ListRoots() {
  throw wire::Failure(wire::Failure::Kind::kFailed, "this server does not list its library roots");
}

std::vector<ResourceEntry> Transport::ListResources(const std::vector<std::string>&) {
  throw wire::Failure(wire::Failure::Kind::kFailed,
                      "this server does not list instrument resources");
}

void Transport::InvokeNative(const MethodRef& method, const std::string& instance,
                             const std::vector<const std::vector<Value>*>& args,
                             const std::vector<NativeRange>& natives,
                             std::vector<ResultValue>& results) {
  // Sized once and never grown, so the pointers to its elements stored in all stay valid until
  // Invoke returns.
  std::vector<std::vector<Value>> expanded(args.size());
  std::vector<const std::vector<Value>*> all(args);
  for (size_t k = 0; k < args.size() && k < natives.size(); ++k) {
    // Such an argument keeps the caller's own vector, already copied into all as a pointer.
    if (natives[k].type == NativeType::kNone) continue;
    wire::NativeToValues(natives[k], &expanded[k]);
    all[k] = &expanded[k];
  }
  Invoke(method, instance, all, results);
}

void RegisterTransport(const std::string& host, uint16_t port,
                       std::shared_ptr<Transport> transport) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  // A second registration for the same host and port replaces the first.
  r.transports[{host, port}] = std::move(transport);
}

void UnregisterTransport(const std::string& host, uint16_t port) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.transports.erase({host, port});
}

std::shared_ptr<Transport> TransportFor(const std::string& host, uint16_t port) {
  if (std::shared_ptr<Transport> t = Registered(host, port)) return t;
  return MakeTcpTransport(host, port);
}

Observer* ObserverFor(const std::string& host, uint16_t port) {
  std::shared_ptr<Transport> t = Registered(host, port);
  return t ? t->observer() : nullptr;
}

}  // namespace halvo

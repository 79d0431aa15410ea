// Dispatcher: answers the requests of halvod's connections. Each connection
// holds a ConnectionState (greeted or not, the instances it created); the
// dispatcher turns one verified request frame of a connection into one reply
// frame, reading and building messages only through halvo/wire/messages.h and
// running them against the library registry, and ends a connection's
// instances when it closes.
//
// Thread-safety: Handle and End may run concurrently for different
// connections; one ConnectionState is used by one thread at a time.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "halvo/wire/array_memory.h"
#include "halvo/wire/catalog.h"
#include "halvo/wire/frame.h"
#include "halvo/wire/messages.h"
#include "halvo/wire/wire_limits.h"
#include "server/greeting_guard.h"
#include "server/library_registry.h"

namespace halvod {

struct DispatcherSettings {
  halvo::wire::Limits limits;
  std::string config_name;  // the one configuration this server lists
  std::string server_name;  // sent in the greeting's reply
  std::string token;        // empty: no token asked for
  // Wrong tokens per peer address and window before its greetings are no
  // longer checked for the rest of it (greeting_guard.h; 0: no limit).
  unsigned max_greeting_failures = 10;
  // Sent in the greeting's reply so that clients can tell a restarted
  // server from the one they knew; empty: the dispatcher makes a random one.
  std::string instance;
  // The instrument resources the server reaches, asking the VXI-11 hosts
  // given (ResourcesRequest); null: the server lists none. Called on a call
  // thread; may wait (bounded) on the network.
  std::function<std::vector<halvo::ResourceEntry>(const std::vector<std::string>& hosts)> resources;
};

class Dispatcher {
 public:
  struct Instance {
    std::shared_ptr<const LibraryEntry> library;  // the version it was created in, kept alive
    std::string type;
  };
  // What one connection has done so far.
  struct ConnectionState {
    std::string peer;     // "127.0.0.1:53210", for logs
    std::string address;  // "127.0.0.1": what the greeting guard counts by
    bool greeted = false;
    std::string client_name;  // as the greeting said
    // Instances created on this connection: (library name, handle) -> instance.
    std::map<std::pair<std::string, std::string>, Instance> instances;
    // The version of each library this connection imported: it keeps using
    // it when the registry loads a newer one, until it imports again.
    std::map<std::string, std::shared_ptr<const LibraryEntry>> imported;
    size_t max_instances = 0;  // at most this many at once; 0: no limit
    // Memory for this connection's replies (not owned; null: the heap).
    flatbuffers::Allocator* allocator = nullptr;
    // Invoke's argument vectors, kept from call to call (small ones only).
    std::vector<std::vector<halvo::Value>> argument_values;
    std::vector<const std::vector<halvo::Value>*> argument_pointers;
    std::vector<halvo::NativeRange> argument_natives;
    // Invoke's request, results and reply frame, kept from call to call
    // for their memory, so that a scalar call allocates nothing: the
    // request's texts, the results vector (empty between calls) and the
    // last reply (spare once written and given back, see GiveBack).
    halvo::wire::InvokeRequest call;
    std::vector<halvo::ResultValue> results;
    std::unique_ptr<halvo::wire::OutFrame> spare_reply;
    // Blocks of large arrays the libraries fill for this connection's calls,
    // kept between calls (the connection trims them when idle).
    std::shared_ptr<halvo::wire::ArrayMemory> arrays = std::make_shared<halvo::wire::ArrayMemory>();
    // The method the last call's handle named: a handle never changes what
    // it names, so a client calling one method again finds it here without
    // the handle table's lock, which every call thread would share.
    uint32_t last_handle = 0;
    halvo::MethodRef last_method;
    // The library the last call named, when the connection did not import
    // it, as the registry answered at its `last_library_changes`-th change:
    // found again without the registry's shared lock while the registry
    // stays as it was. Held until the next call that names another library
    // or finds the registry changed, or until the connection closes.
    std::string last_library_name;
    uint64_t last_library_changes = 0;
    std::shared_ptr<const LibraryEntry> last_library;
  };

  Dispatcher(LibraryRegistry& registry, DispatcherSettings settings);
  Dispatcher(const Dispatcher&) = delete;
  // Takes a new limit of wrong tokens (reload); windows open stay.
  void SetMaxGreetingFailures(unsigned n) { guard_.set_max_failures(n); }
  Dispatcher& operator=(const Dispatcher&) = delete;

  struct Reply {
    std::unique_ptr<halvo::wire::OutFrame> frame;
    bool close = false;  // close the connection once the frame is sent
  };

  // The reply to `request`. Failed requests answer an Error; a refused
  // greeting or a request out of order also closes the connection.
  Reply Handle(ConnectionState& state, const halvo::fb::Frame& request);
  // The same for a request whose verified body (`size` bytes at `body`)
  // may carry payload: native array arguments are read from it in place.
  // The body must stay as it is until the reply has been built.
  Reply Handle(ConnectionState& state, const halvo::fb::Frame& request, const uint8_t* body,
               size_t size);

  // Takes back a reply frame of `state`'s connection once it has been
  // written: a small one is emptied (what its payload kept is let go) and
  // kept for building a later reply in; anything else is freed.
  static void GiveBack(ConnectionState& state, std::unique_ptr<halvo::wire::OutFrame> frame);

  // Releases every instance the connection still holds; logs how many, and
  // how many instances all connections together still hold.
  void End(ConnectionState& state);
  // Instances created and not yet released, over all connections.
  size_t live_instances() const { return live_instances_.load(); }

  const DispatcherSettings& settings() const { return settings_; }
  // Names the configuration once the bound address is known.
  // REQUIRES: no request has been handled yet.
  void set_config_name(std::string name) { settings_.config_name = std::move(name); }

 private:
  using Frame = std::unique_ptr<halvo::wire::OutFrame>;
  // Each throws std::string when the request fails.
  Frame Greet(ConnectionState& state, const halvo::fb::Frame& request);
  Frame Import(ConnectionState& state, const halvo::fb::Frame& request);
  Frame Catalog();
  Frame Roots();
  Frame Resources(const halvo::fb::Frame& request);
  Frame Methods(ConnectionState& state, const halvo::fb::Frame& request);
  Frame Create(ConnectionState& state, const halvo::fb::Frame& request);
  Frame Invoke(ConnectionState& state, const halvo::fb::Frame& request,
               const halvo::wire::Payload& payload);
  Frame Release(ConnectionState& state, const halvo::fb::Frame& request);

  // The handle of method `index` of library.type, made on first need.
  uint32_t HandleOf(const std::string& library, const std::string& type, uint32_t index,
                    const std::string& name);
  // What the methods request needs of `type` (whose methods are `methods`)
  // in one imported version of a library: the largest name and list in it
  // and a bound on the size of its whole reply, made at once; its handles
  // (made by HandleOf) and its whole reply as sent, made on the first
  // request that wants them. Made once per version and type, then shared,
  // so that a large type is neither looked up method by method nor built
  // again on every fetch, and a lookup by name builds nothing of the rest.
  struct PreparedType {
    size_t method_count = 0;
    uint64_t longest_name = 0;  // bytes of the longest method, argument, type name or unit
    uint64_t longest_list = 0;  // entries of the longest list: methods, arguments or results
    uint64_t whole_bound = 0;   // the whole reply takes at most this many bytes
    // The hash of each method's name, in order: a lookup by name compares
    // names only where the hashes agree, in one pass over contiguous memory.
    std::vector<size_t> name_hashes;
    std::once_flag whole_once;
    std::vector<uint32_t> handles;
    std::shared_ptr<const std::vector<uint8_t>> whole_reply;  // the body of the frame
  };
  std::shared_ptr<PreparedType> Prepare(const std::shared_ptr<const LibraryEntry>& library,
                                        const std::string& type,
                                        const std::vector<halvo::MethodSpec>& methods);
  // Makes the handles and the whole reply of `prepared` once.
  const PreparedType& Whole(PreparedType& prepared, const std::string& library,
                            const std::string& type, const std::vector<halvo::MethodSpec>& methods);
  // The method `handle` stands for; throws std::string for one never given
  // or one sent for another place than `index`.
  halvo::MethodRef MethodOfHandle(uint32_t handle, uint32_t index) const;

  LibraryRegistry& registry_;
  DispatcherSettings settings_;
  GreetingGuard guard_;
  // Method handles of this server run: handle k + 1 is refs_[k]. A handle
  // names a place (library, type, index) and the name found there; Invoke
  // checks it as it checks names, so a library that changed is refused.
  mutable std::shared_mutex handles_mu_;
  std::vector<halvo::MethodRef> handle_refs_;
  std::map<std::pair<std::pair<std::string, std::string>, uint32_t>, uint32_t> handle_of_;
  // Prepare's memory, by library version (held weakly: a version no one
  // holds any more is dropped) and type name.
  struct PreparedEntry {
    std::weak_ptr<const LibraryEntry> library;
    std::shared_ptr<PreparedType> prepared;
  };
  std::map<std::pair<const LibraryEntry*, std::string>, PreparedEntry> prepared_;
  std::atomic<size_t> live_instances_{0};
};

}  // namespace halvod

// The TCP transport: each operation is one request frame and one reply frame
// on a connection to halvod, opened on first use and re-opened by the first
// operation after it broke. Reply arrays are handed out in place, kept alive
// by the received frame.
//
// A re-opened connection may greet a new run of the server (a restart): the
// libraries this process had imported are imported again (server_record.h),
// method references handed out before are mapped onto the new run's
// catalog by name (and occurrence among those of that name), and instance
// handles of the old run are refused with a text saying they were lost.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "halvo/net_connection.h"
#include "halvo/server_record.h"
#include "halvo/transport.h"
#include "halvo/wire/detail_lines.h"
#include "halvo/wire/failure.h"
#include "halvo/wire/messages.h"

namespace halvo {

namespace {

std::string Where(const std::string& host, uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

wire::Failure Unreachable(const std::string& host, uint16_t port) {
  return wire::Failure(
      wire::Failure::Kind::kUnreachable,
      "connect: Connection refused (no method server answers at " + Where(host, port) + ")");
}

wire::Failure Broken(const std::string& host, uint16_t port) {
  return wire::Failure(wire::Failure::Kind::kUnreachable,
                       "Connection refused: the method server at " + Where(host, port) +
                           " closed the connection during the request");
}

// The environment setting that holds the shared token sent in the greeting.
const char* const kTokenSetting = "HALVO_TOKEN";
const char* const kDeadlineSetting = "HALVO_CALL_TIMEOUT_MS";
const char* const kClientName = "halvo";

// Milliseconds set through SetCallDeadline; -1: not set, the environment decides.
std::atomic<int64_t> g_call_deadline{-1};

std::chrono::milliseconds DeadlineFromEnvironment() {
  const char* text = std::getenv(kDeadlineSetting);
  if (text == nullptr || *text == '\0') return std::chrono::milliseconds(0);
  uint64_t ms = 0;
  if (!wire::ParseSize(text, 0, uint64_t{1} << 40, &ms) ||
      std::string(text).find_first_not_of("0123456789") != std::string::npos) {
    throw wire::Failed(std::string(kDeadlineSetting) + "=" + text +
                       ": expected a whole number of milliseconds (0: no deadline)");
  }
  return std::chrono::milliseconds(ms);
}

// The text of a missed deadline. Thrown as a character text, like an
// unreachable server's, so it must outlive the throw: it stays until the
// next missed deadline on the same thread.
wire::Failure Deadline(const std::string& operation, std::chrono::milliseconds deadline) {
  return wire::Failure(wire::Failure::Kind::kTimedOut,
                       "timed out: the method server did not answer " + operation +
                           " within the call deadline of " + std::to_string(deadline.count()) +
                           " ms; the connection was dropped and the next operation connects again");
}

std::string Name(const MethodRef& m) { return m.library + "." + m.type + "." + m.name; }

class TcpTransport : public Transport {
 public:
  TcpTransport(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

  std::string Import(ImportKind kind, const std::string& path) override {
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    std::string name = ImportNow(kind, path);
    RecordImport(host_, port_, {kind, path}, server_instance_);
    return name;
  }

  std::vector<ConfigSpec> FetchCatalog() override {
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    wire::OutFrame request;
    wire::BuildCatalogRequest(request);
    Exchange answer = RoundTrip(request, fb::Message::CatalogReply, "CatalogRequest");
    return wire::ReadCatalogReply(*answer.frame, answer.limits);
  }

  std::vector<ResourceEntry> ListResources(const std::vector<std::string>& hosts) override {
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    wire::OutFrame request;
    wire::BuildResourcesRequest(request, hosts);
    Exchange answer = RoundTrip(request, fb::Message::ResourcesReply, "ResourcesRequest");
    return wire::ReadResourcesReply(*answer.frame, answer.limits);
  }

  RootsListing ListRoots() override {
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    wire::OutFrame request;
    wire::BuildRootsRequest(request);
    Exchange answer = RoundTrip(request, fb::Message::RootsReply, "RootsRequest");
    return wire::ReadRootsReply(*answer.frame, answer.limits);
  }

  std::vector<MethodSpec> FetchMethods(const std::string& config, const std::string& library,
                                       const std::string& type) override {
    return FetchWholeType(config, library, type, 0).methods;
  }

  NamedMethods FetchWholeType(const std::string& config, const std::string& library,
                              const std::string& type, uint32_t) override {
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    return WholeNow(config, library, type);
  }

  NamedMethods FetchMethodsNamed(const std::string& config, const std::string& library,
                                 const std::string& type, uint32_t,
                                 const std::string& name) override {
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    auto it = types_.find({library, type});
    // On a run the table is not mapped for, the whole list is fetched to map
    // the known methods onto it anyway: it answers the lookup too.
    if (it != types_.end() && it->second.mapped_for != restarts_) {
      return WholeNow(config, library, type);
    }
    const wire::MethodsByName by_name{name, limits_};
    wire::OutFrame request;
    wire::BuildMethodsRequest(request, {config, library, type}, &by_name);
    Exchange answer =
        RoundTrip(request, fb::Message::MethodsReply, "MethodsRequest for " + library + "." + type);
    NamedMethods found = wire::ReadNamedMethodsReply(*answer.frame, answer.limits, name);
    if (!found.narrowed) {
      found.places = Learn(config, library, type, found.methods.size(), found.methods, nullptr);
      return found;
    }
    // Places of a list other than the one the table maps (the library was
    // imported anew since) cannot be told apart from the indices it handed
    // out: the whole list maps them again.
    if (it != types_.end() && !it->second.by_place && it->second.count != found.method_count) {
      return WholeNow(config, library, type);
    }
    found.places = Learn(config, library, type, found.method_count, found.methods, &found.places);
    return found;
  }

  std::string CreateInstance(const MethodRef& method) override {
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    const MethodRef& ref = Resolve(method);
    wire::OutFrame request;
    wire::BuildCreateRequest(request, ref);
    Exchange answer = RoundTrip(request, fb::Message::CreateInstanceReply,
                                "CreateInstanceRequest for " + Name(method));
    std::string handle = wire::ReadCreateReply(*answer.frame, answer.limits);
    handles_[{method.library, handle}] = restarts_;
    return handle;
  }

  void Invoke(const MethodRef& method, const std::string& instance,
              const std::vector<const std::vector<Value>*>& args,
              std::vector<ResultValue>& results) override {
    InvokeWith(method, instance, args, nullptr, results);
  }

  void InvokeNative(const MethodRef& method, const std::string& instance,
                    const std::vector<const std::vector<Value>*>& args,
                    const std::vector<NativeRange>& natives,
                    std::vector<ResultValue>& results) override {
    InvokeWith(method, instance, args, &natives, results);
  }

  void ReleaseInstance(const MethodRef& method, const std::string& instance) override {
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    auto it = handles_.find({method.library, instance});
    if (it != handles_.end()) {
      const bool lost = it->second != restarts_;
      handles_.erase(it);
      if (lost) return;  // gone with the server run that made it
    }
    const MethodRef& ref = Resolve(method);
    wire::OutFrame request;
    wire::BuildReleaseRequest(request, {ref, instance});
    RoundTrip(request, fb::Message::ReleaseInstanceReply,
              "ReleaseInstanceRequest for " + Name(method));
  }

 private:
  struct Exchange {
    std::shared_ptr<wire::FrameBuffer> buffer;
    const fb::Frame* frame;
    wire::Limits limits;
    std::vector<wire::ReceivedArray> apart;  // arrays received apart from `buffer`
  };
  // The methods of one type by the index their references carry, and
  // where each lies on the server run this transport talks to. References
  // first index the places of the run the type was first fetched on; a
  // lookup by name learns the places of one name at a time, and only what
  // was learnt is held. A later run with the known methods at other places
  // gives each of its methods an index: a known one keeps its own, any
  // other gets one no reference carried before.
  struct Learnt {
    std::string name;
    int64_t now = -1;     // the method is method `now` on the run mapped for (-1: gone)
    uint32_t handle = 0;  // its handle there
  };
  struct TypeTable {
    bool known = false;
    std::string config;
    std::map<uint32_t, Learnt> learnt;  // by index: in the order of occurrence within a name
    uint64_t mapped_for = 0;            // the restart count `now` was made for
    size_t count = 0;                   // the type's methods on that run
    // How that run's places become indices: by_place, each place is its
    // own index; otherwise index_of[place].
    bool by_place = true;
    std::vector<uint32_t> index_of;
    uint64_t next = 0;  // no reference carries an index from here on
  };

  // Names the operation in a missed deadline's text, made only then.
  struct Operation {
    Operation(const char* what) : text(what) {}
    Operation(std::string what) : owned(std::move(what)) {}
    Operation(const MethodRef& m) : method(&m) {}
    std::string Describe() const {
      if (method != nullptr) return "InvokeRequest for " + Name(*method);
      return text != nullptr ? std::string(text) : owned;
    }
    const char* text = nullptr;
    std::string owned;
    const MethodRef* method = nullptr;
  };

  // Opens the connection when there is none or the server closed it.
  // REQUIRES: mu_ held.
  void Ready() {
    if (connection_ != nullptr && connection_->PeerClosed()) connection_.reset();
    if (connection_ == nullptr) Connect();
  }

  // One round trip on the open connection. An Error reply, or a reply that
  // breaks the rules, is a Failure of kind kFailed, an unreachable or
  // vanished server one of kUnreachable, a missed deadline one of kTimedOut.
  // REQUIRES: mu_ held, Ready() done.
  Exchange RoundTrip(const wire::OutFrame& request, fb::Message expected, const Operation& what) {
    if (connection_ == nullptr) Connect();  // an earlier step of this operation dropped it
    if (request.frame_size() > limits_.max_frame_bytes) {
      throw wire::Failed("request of " + std::to_string(request.frame_size()) +
                         " bytes exceeds the frame limit of " +
                         std::to_string(limits_.max_frame_bytes) + " bytes");
    }
    const int64_t set = g_call_deadline.load(std::memory_order_relaxed);
    const std::chrono::milliseconds deadline =
        set >= 0 ? std::chrono::milliseconds(set) : env_deadline_;
    NetReply reply;
    try {
      reply = connection_->Exchange(request, deadline);
    } catch (const NetBroken&) {
      connection_.reset();
      throw Broken(host_, port_);
    } catch (const NetTimedOut&) {
      connection_.reset();
      throw Deadline(what.Describe(), deadline);
    } catch (const wire::Failure&) {
      connection_.reset();
      throw;
    }
    fb::Message type = reply.frame->message_type();
    if (type == fb::Message::Error) {
      wire::ErrorText error = wire::ReadError(*reply.frame);
      if (error.closing) connection_.reset();
      throw wire::Failed(std::move(error.text));
    }
    if (type != expected) {
      connection_.reset();
      throw wire::Failed(std::string("the method server answered a ") +
                         wire::MessageName(request_type(request)) + " with " +
                         wire::MessageName(type));
    }
    return Exchange{std::move(reply.buffer), reply.frame, limits_, std::move(reply.apart)};
  }

  // Native arrays travel in the request's payload, written from where they
  // lie.
  void InvokeWith(const MethodRef& method, const std::string& instance,
                  const std::vector<const std::vector<Value>*>& args,
                  const std::vector<NativeRange>* natives, std::vector<ResultValue>& results) {
    const size_t estimate = wire::EstimateInvokeRequestBytes(method, args, natives);
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    const MethodRef& ref = Resolve(method);
    if (!instance.empty()) CheckInstance(method, instance);
    // Built in the memory of the last request: a call needs no fresh block.
    wire::OutFrame request(estimate, &request_memory_);
    wire::BuildInvokeRequest(request, ref, instance, args, natives);
    Exchange answer = RoundTrip(request, fb::Message::InvokeReply, method);
    wire::ReadInvokeReply(*answer.frame, answer.buffer, answer.limits, method, &results,
                          &answer.apart);
  }

  static fb::Message request_type(const wire::OutFrame& request) {
    return fb::GetFrame(request.body())->message_type();
  }

  std::string ImportNow(ImportKind kind, const std::string& path) {
    wire::OutFrame request;
    wire::BuildImportRequest(request, {kind, path});
    Exchange answer = RoundTrip(request, fb::Message::ImportReply, "ImportRequest for " + path);
    return wire::ReadImportReply(*answer.frame, answer.limits);
  }

  std::vector<MethodSpec> MethodsNow(const std::string& config, const std::string& library,
                                     const std::string& type) {
    wire::OutFrame request;
    wire::BuildMethodsRequest(request, {config, library, type});
    Exchange answer =
        RoundTrip(request, fb::Message::MethodsReply, "MethodsRequest for " + library + "." + type);
    return wire::ReadMethodsReply(*answer.frame, answer.limits);
  }

  void Connect() {
    NetConnection::Options options;
    options.host = host_;
    options.port = port_;
    options.limits = wire::LimitsFromEnvironment();
    if (g_call_deadline.load() < 0) env_deadline_ = DeadlineFromEnvironment();
    const char* token = std::getenv(kTokenSetting);
    if (token != nullptr) options.token = token;
    options.client_name = kClientName;
    try {
      connection_ = NetConnection::Open(options);
    } catch (const NetUnreachable&) {
      throw Unreachable(host_, port_);
    }
    limits_ = options.limits;
    const std::string& instance = connection_->server_instance();
    if (!server_instance_.empty() && instance != server_instance_) ++restarts_;
    server_instance_ = instance;
    // A new run of the server knows none of the libraries: they are imported
    // again before anything else. One it refuses now surfaces as "unknown
    // library" when used.
    std::vector<ImportedLibrary> again = ImportsToRepeat(host_, port_, instance);
    for (const ImportedLibrary& library : again) {
      try {
        ImportNow(library.kind, library.path);
      } catch (const wire::Failure& f) {
        if (f.kind() != wire::Failure::Kind::kFailed) throw;
      } catch (const std::string&) {
      }
    }
    if (!again.empty()) MarkImported(host_, port_, instance);
  }

  // The whole list of library.type on the run this transport talks to,
  // learnt. REQUIRES: mu_ held, Ready() done.
  NamedMethods WholeNow(const std::string& config, const std::string& library,
                        const std::string& type) {
    NamedMethods whole;
    whole.methods = MethodsNow(config, library, type);
    whole.places = Learn(config, library, type, whole.methods.size(), whole.methods, nullptr);
    return whole;
  }

  // Notes what an answer for library.type taught: `methods` are the
  // methods `places` (null: all, in order) of the `count` methods of the
  // run this transport talks to. Answers the index that references to each
  // carry; for a whole list, nothing when each is its place.
  // REQUIRES: with places, the table (if any) mapped for this run and, when
  // it maps by index_of, for a list of `count` methods.
  std::vector<uint32_t> Learn(const std::string& config, const std::string& library,
                              const std::string& type, size_t count,
                              const std::vector<MethodSpec>& methods,
                              const std::vector<uint32_t>* places) {
    TypeTable& table = types_[{library, type}];
    if (!table.known) {
      table.known = true;
      table.config = config;
      table.mapped_for = restarts_;
      table.count = count;
      table.next = count;
    } else if (places == nullptr &&
               (table.mapped_for != restarts_ || (!table.by_place && table.count != count))) {
      MapOnto(table, library, type, methods);
    }
    // A list of another length on a run mapped by place (the library was
    // imported anew): the server tells its places apart by their handles.
    // Its places may be handed out all the same, so new indices start past them.
    const bool same_list = table.count == count;
    if (table.by_place) table.next = std::max<uint64_t>(table.next, count);
    std::vector<uint32_t> indices;
    const bool answer = places != nullptr || !table.by_place;
    if (answer) indices.reserve(methods.size());
    for (size_t k = 0; k < methods.size(); ++k) {
      const size_t at = places != nullptr ? (*places)[k] : k;
      const uint32_t index = table.by_place ? static_cast<uint32_t>(at) : table.index_of[at];
      if (same_list && at < count) {
        table.learnt.emplace(index,
                             Learnt{methods[k].name, static_cast<int64_t>(at), methods[k].handle});
      }
      if (answer) indices.push_back(index);
    }
    return indices;
  }

  // Maps the table's known methods onto the run this transport talks to.
  void Remap(TypeTable& table, const std::string& library, const std::string& type) {
    if (table.mapped_for == restarts_) return;
    MapOnto(table, library, type, MethodsNow(table.config, library, type));
  }

  // Maps the table's known methods onto `methods`, the whole list of the
  // run this transport talks to: each to the method of that name and the
  // same occurrence among those of that name. When each is still at its
  // index, the run's places are its indices; otherwise every method of the
  // run gets an index (and is learnt).
  void MapOnto(TypeTable& table, const std::string& library, const std::string& type,
               const std::vector<MethodSpec>& methods) {
    std::map<std::string, size_t> seen_old, seen_new;
    std::map<std::pair<std::string, size_t>, int64_t> place;  // (name, occurrence) -> index
    for (size_t k = 0; k < methods.size(); ++k) {
      place[{methods[k].name, seen_new[methods[k].name]++}] = static_cast<int64_t>(k);
    }
    // In order of index, which within a name is the order of occurrence:
    // a name's methods are learnt together, and later ones get higher indices.
    bool same = true;
    for (auto& [index, entry] : table.learnt) {
      auto found = place.find({entry.name, seen_old[entry.name]++});
      entry.now = found != place.end() ? found->second : -1;
      entry.handle = found != place.end() ? methods[static_cast<size_t>(found->second)].handle : 0;
      same = same && entry.now == static_cast<int64_t>(index);
    }
    constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();
    // Left unmapped for this run, so that every later use fails the same way.
    if (!same && table.next + methods.size() >= kNone) {
      throw wire::Failed(wire::JoinDetail(
          "the method server restarted with other methods in " + library + "." + type,
          "construct the client again to look its methods up"));
    }
    table.mapped_for = restarts_;
    table.count = methods.size();
    table.by_place = same;
    table.index_of.clear();
    if (same) {
      table.next = std::max<uint64_t>(table.next, methods.size());
      return;
    }
    table.index_of.assign(methods.size(), kNone);
    for (const auto& [index, entry] : table.learnt) {
      if (entry.now >= 0) table.index_of[static_cast<size_t>(entry.now)] = index;
    }
    for (size_t k = 0; k < methods.size(); ++k) {
      if (table.index_of[k] != kNone) continue;
      table.index_of[k] = static_cast<uint32_t>(table.next + k);
      table.learnt.emplace(table.index_of[k],
                           Learnt{methods[k].name, static_cast<int64_t>(k), methods[k].handle});
    }
    table.next += methods.size();
  }

  // The reference to send for `ref`, which carries an index of the type's
  // table: after a restart, the method of that name (and the same
  // occurrence among those of that name) on the new run.
  const MethodRef& Resolve(const MethodRef& ref) {
    if (restarts_ == 0) return ref;
    auto it = types_.find({ref.library, ref.type});
    if (it == types_.end()) {
      resolved_ = ref;
      resolved_.handle = 0;  // of an earlier run
      return resolved_;
    }
    TypeTable& table = it->second;
    Remap(table, ref.library, ref.type);
    auto entry = table.learnt.find(ref.index);
    if (entry == table.learnt.end() || entry->second.now < 0 || entry->second.name != ref.name) {
      throw wire::Failed("the method server restarted and no longer offers " + Name(ref));
    }
    resolved_ = ref;
    resolved_.index = static_cast<uint32_t>(entry->second.now);
    // The old run's handle means nothing to the new one.
    resolved_.handle = entry->second.handle;
    return resolved_;
  }

  // Refuses a handle made by an earlier run of the server.
  void CheckInstance(const MethodRef& method, const std::string& instance) {
    if (restarts_ == 0) return;
    auto it = handles_.find({method.library, instance});
    if (it == handles_.end() || it->second == restarts_) return;
    throw wire::Failed(wire::JoinDetail("instance \"" + instance + "\" of " + method.library + "." +
                                            method.type +
                                            " was lost when the method server restarted",
                                        "create a new instance to go on"));
  }

  const std::string host_;
  const uint16_t port_;
  std::mutex mu_;  // one operation at a time, even if the transport is shared
  std::unique_ptr<NetConnection> connection_;
  wire::Limits limits_;
  std::chrono::milliseconds env_deadline_{0};
  // Memory of Invoke's requests; holds the last one's block for the next.
  wire::ReusingAllocator request_memory_;
  std::string server_instance_;  // of the server run last greeted
  uint64_t restarts_ = 0;        // new server runs met after the first
  std::map<std::pair<std::string, std::string>, TypeTable> types_;  // (library, type)
  // Instances this transport created: (library, handle) -> restarts_ then.
  std::map<std::pair<std::string, std::string>, uint64_t> handles_;
  MethodRef resolved_;  // what Resolve answered last
};

}  // namespace

void SetCallDeadline(std::chrono::milliseconds deadline) {
  g_call_deadline.store(deadline.count() < 0 ? -1 : deadline.count());
}

std::shared_ptr<Transport> MakeTcpTransport(const std::string& host, uint16_t port) {
  return std::make_shared<TcpTransport>(host, port);
}

}  // namespace halvo

// The TCP transport: each operation is one request frame and one reply frame
// on a connection to halvod, opened on first use and re-opened by the first
// operation after it broke. Reply arrays are handed out in place, kept alive
// by the received frame.
//
// A re-opened connection may greet a new run of the server (a restart): the
// libraries this process had imported are imported again (server_record.h),
// method references handed out before are mapped onto the new run's
// catalog by name, and instance handles of the old run are refused with a
// text saying they were lost.
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "halvo/net_connection.h"
#include "halvo/server_record.h"
#include "halvo/transport.h"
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
    throw std::string(kDeadlineSetting) + "=" + text +
        ": expected a whole number of milliseconds (0: no deadline)";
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
    std::lock_guard<std::mutex> lock(mu_);
    Ready();
    std::vector<MethodSpec> methods = MethodsNow(config, library, type);
    // The first answer is what references handed out from now on index.
    TypeTable& table = types_[{library, type}];
    if (!table.known) {
      table.known = true;
      table.config = config;
      for (const MethodSpec& m : methods) table.names.push_back(m.name);
      table.mapped_for = restarts_;
      for (size_t k = 0; k < methods.size(); ++k) {
        table.now.push_back(static_cast<int64_t>(k));
        table.handles.push_back(methods[k].handle);
      }
    }
    return methods;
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
  // The methods of one type as first fetched, and where each now lies on
  // the server run this transport talks to.
  struct TypeTable {
    bool known = false;
    std::string config;
    std::vector<std::string> names;  // as first fetched: what references index
    uint64_t mapped_for = 0;         // the restart count `now` was made for
    std::vector<int64_t> now;        // names[k] is method now[k] (-1: gone)
    std::vector<uint32_t> handles;   // names[k]'s handle on the run `now` was made for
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

  // One round trip on the open connection. An Error reply is a Failure of
  // kind kFailed, an unreachable or vanished server one of kUnreachable, a
  // missed deadline one of kTimedOut; a reply that breaks the rules is still
  // the net layer's std::string. REQUIRES: mu_ held, Ready() done.
  Exchange RoundTrip(const wire::OutFrame& request, fb::Message expected, const Operation& what) {
    if (connection_ == nullptr) Connect();  // an earlier step of this operation dropped it
    if (request.frame_size() > limits_.max_frame_bytes) {
      throw "request of " + std::to_string(request.frame_size()) +
          " bytes exceeds the frame limit of " + std::to_string(limits_.max_frame_bytes) + " bytes";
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
    } catch (const std::string&) {
      connection_.reset();
      throw;
    }
    fb::Message type = reply.frame->message_type();
    if (type == fb::Message::Error) {
      wire::ErrorText error = wire::ReadError(*reply.frame);
      if (error.closing) connection_.reset();
      throw wire::Failure(wire::Failure::Kind::kFailed, error.text);
    }
    if (type != expected) {
      connection_.reset();
      throw std::string("the method server answered a ") +
          wire::MessageName(request_type(request)) + " with " + wire::MessageName(type);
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

  // The reference to send for `ref`, which indexes the type's methods as
  // first fetched: after a restart, the method of that name (and the same
  // place among those of that name) on the new run.
  const MethodRef& Resolve(const MethodRef& ref) {
    if (restarts_ == 0) return ref;
    auto it = types_.find({ref.library, ref.type});
    if (it == types_.end()) {
      resolved_ = ref;
      resolved_.handle = 0;  // of an earlier run
      return resolved_;
    }
    TypeTable& table = it->second;
    if (table.mapped_for != restarts_) {
      std::vector<MethodSpec> methods = MethodsNow(table.config, ref.library, ref.type);
      table.now.assign(table.names.size(), -1);
      table.handles.assign(table.names.size(), 0);
      std::map<std::string, size_t> seen_old, seen_new;
      std::map<std::pair<std::string, size_t>, int64_t> place;  // (name, occurrence) -> index
      for (size_t k = 0; k < methods.size(); ++k) {
        place[{methods[k].name, seen_new[methods[k].name]++}] = static_cast<int64_t>(k);
      }
      for (size_t k = 0; k < table.names.size(); ++k) {
        auto found = place.find({table.names[k], seen_old[table.names[k]]++});
        if (found != place.end()) {
          table.now[k] = found->second;
          table.handles[k] = methods[static_cast<size_t>(found->second)].handle;
        }
      }
      table.mapped_for = restarts_;
    }
    if (ref.index >= table.now.size() || table.now[ref.index] < 0 ||
        table.names[ref.index] != ref.name) {
      throw "the method server restarted and no longer offers " + Name(ref);
    }
    resolved_ = ref;
    resolved_.index = static_cast<uint32_t>(table.now[ref.index]);
    // The old run's handle means nothing to the new one.
    resolved_.handle = ref.index < table.handles.size() ? table.handles[ref.index] : 0;
    return resolved_;
  }

  // Refuses a handle made by an earlier run of the server.
  void CheckInstance(const MethodRef& method, const std::string& instance) {
    if (restarts_ == 0) return;
    auto it = handles_.find({method.library, instance});
    if (it == handles_.end() || it->second == restarts_) return;
    throw "instance \"" + instance + "\" of " + method.library + "." + method.type +
        " was lost when the method server restarted****create a new instance to go on";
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

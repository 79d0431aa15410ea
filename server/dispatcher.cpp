#include "server/dispatcher.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <random>

#include "halvo/wire/array_memory.h"
#include "halvo/wire/detail_lines.h"
#include "halvo/wire/messages.h"
#include "server/log.h"
#include "server/token.h"

namespace halvod {

namespace fb = halvo::fb;
namespace wire = halvo::wire;
using wire::OutFrame;

namespace {

// Values an argument vector of a connection may keep between calls.
constexpr size_t kKeptArgumentValues = 64;
// Results the results vector of a connection may keep between calls.
constexpr size_t kKeptResults = 64;
// Bytes of builder memory a connection's kept reply frame may hold.
constexpr size_t kKeptReplyBytes = size_t{16} << 10;
// A roots listing is for people reading it: a few thousand files at most.
constexpr uint64_t kMaxListedRootFiles = 4096;

// A greeting that is refused: the reason goes to the client and the log.
struct Refusal {
  std::string reason;
  bool wrong_token = false;  // slows the peer's address down
  bool counted = false;      // the greeting guard has counted it already
};

// A reply frame of `bytes` to begin with, built by `build`.
template <typename Build>
std::unique_ptr<OutFrame> ReplyFrame(size_t bytes, Build build) {
  auto frame = std::make_unique<OutFrame>(bytes);
  build(*frame);
  return frame;
}

std::unique_ptr<OutFrame> ErrorFrame(const std::string& text, bool closing) {
  return ReplyFrame(256 + text.size(), [&](OutFrame& f) { wire::BuildError(f, text, closing); });
}

// The library and type a request names.
struct Target {
  std::shared_ptr<const LibraryEntry> library;
  std::string type;
};

// The method a call names, in the version of its library the call runs in.
// Its names are those of the MethodRef it was found by, which the caller
// keeps: a call copies no name.
struct Called {
  std::shared_ptr<const LibraryEntry> library;
  const halvo::MethodSpec* method = nullptr;
};

// The version the connection imported, else the registry's current one.
std::shared_ptr<const LibraryEntry> FindLibrary(const LibraryRegistry& registry,
                                                const Dispatcher::ConnectionState& state,
                                                const std::string& library) {
  auto it = state.imported.find(library);
  if (it != state.imported.end()) return it->second;
  return registry.Find(library);
}

Target Find(const LibraryRegistry& registry, const Dispatcher::ConnectionState& state,
            const std::string& library, const std::string& type) {
  Target t;
  t.library = FindLibrary(registry, state, library);
  if (t.library == nullptr) throw wire::Failed("unknown library: " + library);
  if (t.library->MethodsOf(type) == nullptr) {
    throw wire::Failed("library " + library + " has no type " + type);
  }
  t.type = type;
  return t;
}

// Method `ref.index` of `ref.type` in `library`, checked against its name.
Called MethodIn(std::shared_ptr<const LibraryEntry> library, const halvo::MethodRef& ref) {
  Called t;
  t.library = std::move(library);
  auto where = [&ref] { return ref.library + "." + ref.type; };
  const std::vector<halvo::MethodSpec>* methods = t.library->MethodsOf(ref.type);
  if (methods == nullptr) throw wire::Failed("library " + ref.library + " has no type " + ref.type);
  if (ref.index >= methods->size()) {
    throw wire::Failed("type " + where() + " has " + std::to_string(methods->size()) +
                       " methods; there is no method " + std::to_string(ref.index));
  }
  t.method = &(*methods)[ref.index];
  if (t.method->name != ref.name) {
    throw wire::Failed(wire::JoinDetail("method " + std::to_string(ref.index) + " of " + where() +
                                            " is " + t.method->name + ", not " + ref.name,
                                        "the library changed since the catalog was read"));
  }
  return t;
}

// FindLibrary for a call, which a connection makes many of to one library:
// the registry's answer is kept while the registry stays as it was. The
// answer owns nothing: the connection's state holds the library (imported,
// or kept here) until its next call at least, so the call copies no
// reference count that the calls of every other connection to that library
// would share (an atomic on one cache line for all of them).
std::shared_ptr<const LibraryEntry> FindLibraryOfCall(const LibraryRegistry& registry,
                                                      Dispatcher::ConnectionState& state,
                                                      const std::string& library) {
  auto unowned = [](const std::shared_ptr<const LibraryEntry>& held) {
    return std::shared_ptr<const LibraryEntry>(std::shared_ptr<const LibraryEntry>(), held.get());
  };
  auto it = state.imported.find(library);
  if (it != state.imported.end()) return unowned(it->second);
  // Read before Find: an import meanwhile makes the next call look again.
  const uint64_t changes = registry.changes();
  if (state.last_library == nullptr || changes != state.last_library_changes ||
      library != state.last_library_name) {
    state.last_library = registry.Find(library);
    state.last_library_name = library;
    state.last_library_changes = changes;
  }
  if (state.last_library == nullptr) return nullptr;
  return unowned(state.last_library);
}

Called FindMethod(const LibraryRegistry& registry, Dispatcher::ConnectionState& state,
                  const halvo::MethodRef& ref) {
  std::shared_ptr<const LibraryEntry> library = FindLibraryOfCall(registry, state, ref.library);
  if (library == nullptr) throw wire::Failed("unknown library: " + ref.library);
  return MethodIn(std::move(library), ref);
}

// 64 random bits as hex: differs between two runs of the server.
std::string RandomInstance() {
  std::random_device device;
  uint64_t bits =
      (uint64_t{device()} << 32) ^ device() ^
      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

// One rate-limited line for a failed Invoke: the method and every line of
// the reason.
// `of_handle` names the method a numeric handle stands for.
void LogFailedCall(const Dispatcher::ConnectionState& state, const fb::Frame& request,
                   const wire::Limits& limits, const std::string& why,
                   const std::function<halvo::MethodRef(const halvo::MethodRef&)>& of_handle) {
  if (static_cast<int>(LogLevel::kWarning) > static_cast<int>(CurrentLogLevel())) return;
  std::string method = "?";
  try {
    halvo::MethodRef ref = wire::ReadInvokeRequest(request, limits).method;
    if (ref.handle != 0) ref = of_handle(ref);
    method = ref.library + "." + ref.type + "." + ref.name;
  } catch (...) {  // a request or handle that does not read: the method stays "?"
  }
  // Rate-limited by the first line (which failure), logged with every line
  // (what the function answered, what to change): "a; b; c".
  const std::string first = wire::FirstLine(why);
  std::string all;
  for (const std::string& line : wire::DetailLines(why)) all += (all.empty() ? "" : "; ") + line;
  LogLimited(LogLevel::kWarning, "call " + method + " " + first,
             "call " + method + " failed for " + state.peer + ": " + all);
}

}  // namespace

Dispatcher::Dispatcher(LibraryRegistry& registry, DispatcherSettings settings)
    : registry_(registry), settings_(std::move(settings)), guard_(settings_.max_greeting_failures) {
  if (settings_.instance.empty()) settings_.instance = RandomInstance();
}

Dispatcher::Reply Dispatcher::Handle(ConnectionState& state, const fb::Frame& request) {
  return Handle(state, request, nullptr, 0);
}

Dispatcher::Reply Dispatcher::Handle(ConnectionState& state, const fb::Frame& request,
                                     const uint8_t* body, size_t size) {
  const fb::Message type = request.message_type();
  Reply reply;
  if (!state.greeted) {
    if (type != fb::Message::Hello) {
      std::string why =
          std::string("the first message must be Hello, not ") + wire::MessageName(type);
      guard_.Refused(state.address, state.peer, why, false, GreetingGuard::Clock::now());
      reply.frame = ErrorFrame(why, true);
      reply.close = true;
      return reply;
    }
    try {
      reply.frame = Greet(state, request);
    } catch (const Refusal& refusal) {
      if (!refusal.counted) {
        guard_.Refused(state.address, state.peer, refusal.reason, refusal.wrong_token,
                       GreetingGuard::Clock::now());
      }
      reply.frame = ErrorFrame("handshake refused: " + refusal.reason, true);
      reply.close = true;
    }
    return reply;
  }
  try {
    switch (type) {
      case fb::Message::ImportRequest:
        reply.frame = Import(state, request);
        return reply;
      case fb::Message::CatalogRequest:
        reply.frame = Catalog();
        return reply;
      case fb::Message::MethodsRequest:
        reply.frame = Methods(state, request);
        return reply;
      case fb::Message::RootsRequest:
        reply.frame = Roots();
        return reply;
      case fb::Message::ResourcesRequest:
        reply.frame = Resources(request);
        return reply;
      case fb::Message::CreateInstanceRequest:
        reply.frame = Create(state, request);
        return reply;
      case fb::Message::InvokeRequest:
        reply.frame =
            Invoke(state, request,
                   body != nullptr ? wire::PayloadOf(request, body, size) : wire::Payload());
        return reply;
      case fb::Message::ReleaseInstanceRequest:
        reply.frame = Release(state, request);
        return reply;
      default:
        break;
    }
  } catch (...) {
    // The one place a failed request becomes its Error reply.
    const wire::Failure failure = CaughtFailure();
    if (type == fb::Message::InvokeRequest)
      LogFailedCall(
          state, request, settings_.limits, failure.text(),
          [this](const halvo::MethodRef& r) { return MethodOfHandle(r.handle, r.index); });
    // Clients read paths relative to their library root, never the server's own.
    reply.frame = ErrorFrame(registry_.Relativise(failure.text()), false);
    return reply;
  }
  std::string why = std::string("unexpected message ") + wire::MessageName(type);
  LogLine("closing " + state.peer + ": " + why);
  reply.frame = ErrorFrame(why, true);
  reply.close = true;
  return reply;
}

void Dispatcher::GiveBack(ConnectionState& state, std::unique_ptr<OutFrame> frame) {
  if (frame != nullptr && frame->Reuse(kKeptReplyBytes)) state.spare_reply = std::move(frame);
}

void Dispatcher::End(ConnectionState& state) {
  if (state.instances.empty()) return;
  size_t count = state.instances.size();
  for (auto& [key, instance] : state.instances) {
    try {
      instance.library->library->ReleaseInstance(instance.type, key.second);
    } catch (...) {
      // Release never throws by contract; a host that does must not stop
      // the others from being released.
    }
  }
  state.instances.clear();
  const size_t live = live_instances_.fetch_sub(count) - count;
  LogLine("released " + std::to_string(count) + " instance(s) left by " + state.peer + "; " +
          std::to_string(live) + " live on this server");
}

Dispatcher::Frame Dispatcher::Greet(ConnectionState& state, const fb::Frame& request) {
  wire::Hello hello;
  try {
    hello = wire::ReadHello(request, settings_.limits);
  } catch (const std::string& why) {
    throw Refusal{why};
  }
  state.client_name = std::move(hello.client_name);
  // Never logged, never echoed; the reason does not say what was wrong.
  if (!settings_.token.empty()) {
    const std::string wait = guard_.Admit(state.address, state.peer, GreetingGuard::Clock::now());
    if (!wait.empty()) throw Refusal{wait, false, true};
    if (!SameToken(settings_.token, hello.token)) throw Refusal{"wrong or missing token", true};
  }
  state.greeted = true;
  return ReplyFrame(256, [&](OutFrame& f) {
    wire::BuildHelloReply(f, {settings_.server_name, settings_.instance});
  });
}

Dispatcher::Frame Dispatcher::Import(ConnectionState& state, const fb::Frame& request) {
  wire::ImportRequest import = wire::ReadImportRequest(request, settings_.limits);
  std::shared_ptr<const LibraryEntry> entry = registry_.ImportEntry(import.kind, import.path);
  const std::string& name = entry->name;
  state.imported[name] = entry;
  // Each type's first look is taken now, while its methods lie warm in
  // memory after reading, not by the first lookup (nothing for a version
  // looked at before).
  for (const auto& [type, methods] : entry->methods) Prepare(entry, type, methods);
  return ReplyFrame(256 + name.size(), [&](OutFrame& f) { wire::BuildImportReply(f, name); });
}

Dispatcher::Frame Dispatcher::Roots() {
  // Bounded by the catalog's own list bound, so the reply fits any client.
  const size_t bound = static_cast<size_t>(
      std::min<uint64_t>(settings_.limits.max_array_length, kMaxListedRootFiles));
  const halvo::RootsListing listing = registry_.ListRoots(bound);
  size_t bytes = 1024;
  for (const halvo::RootFile& f : listing.files) bytes += f.path.size() + 32;
  return ReplyFrame(bytes, [&](OutFrame& f) { wire::BuildRootsReply(f, listing); });
}

Dispatcher::Frame Dispatcher::Resources(const fb::Frame& request) {
  const std::vector<std::string> hosts = wire::ReadResourcesRequest(request, settings_.limits);
  if (!settings_.resources) throw wire::Failed("this server lists no instrument resources");
  const std::vector<halvo::ResourceEntry> entries =
      AtHostSeam([&] { return settings_.resources(hosts); });
  size_t bytes = 1024;
  for (const halvo::ResourceEntry& e : entries) {
    bytes += e.resource.size() + e.target.size() + e.source.size() + 48;
  }
  return ReplyFrame(bytes, [&](OutFrame& f) { wire::BuildResourcesReply(f, entries); });
}

Dispatcher::Frame Dispatcher::Catalog() {
  std::vector<halvo::ConfigSpec> configs{{settings_.config_name, registry_.Catalog()}};
  return ReplyFrame(1024, [&](OutFrame& f) { wire::BuildCatalogReply(f, configs); });
}

Dispatcher::Frame Dispatcher::Methods(ConnectionState& state, const fb::Frame& request) {
  std::optional<wire::MethodsByName> by_name;
  wire::MethodsRequest which = wire::ReadMethodsRequest(request, settings_.limits, &by_name);
  Target t = Find(registry_, state, which.library, which.type);
  const std::vector<halvo::MethodSpec>& methods = *t.library->MethodsOf(which.type);
  std::shared_ptr<PreparedType> prepared = Prepare(t.library, t.type, methods);
  // A lookup by name gets the methods of that name alone, unless the whole
  // answer would break one of the asker's limits: then it gets the whole
  // type, and fails reading it as it would have without asking by name.
  auto whole = [&] {
    return OutFrame::Prepared(Whole(*prepared, t.library->name, t.type, methods).whole_reply);
  };
  if (!by_name || prepared->longest_name > by_name->asker.max_name_length ||
      prepared->longest_list > by_name->asker.max_array_length) {
    return whole();
  }
  if (prepared->whole_bound > by_name->asker.max_frame_bytes &&
      Whole(*prepared, t.library->name, t.type, methods).whole_reply->size() >
          by_name->asker.max_frame_bytes) {
    return whole();
  }
  std::vector<const halvo::MethodSpec*> named;
  std::vector<uint32_t> handles, places;
  const size_t hash = std::hash<std::string>()(by_name->name);
  for (size_t k = 0; k < methods.size(); ++k) {
    if (prepared->name_hashes[k] != hash || methods[k].name != by_name->name) continue;
    named.push_back(&methods[k]);
    handles.push_back(HandleOf(t.library->name, t.type, static_cast<uint32_t>(k), methods[k].name));
    places.push_back(static_cast<uint32_t>(k));
  }
  return ReplyFrame(256 + 512 * named.size(), [&](OutFrame& f) {
    wire::BuildNamedMethodsReply(f, named, handles, places, static_cast<uint32_t>(methods.size()));
  });
}

namespace {

// Bytes a FlatBuffer may take for a text of `size` bytes, and for one table
// with its vtable (at most 8 fields here), each with its padding.
constexpr uint64_t kTextOverhead = 8;
constexpr uint64_t kTableBytes = 96;

void Longest(const std::string& text, uint64_t* longest, uint64_t* bound) {
  *longest = std::max<uint64_t>(*longest, text.size());
  *bound += text.size() + kTextOverhead;
}

}  // namespace

std::shared_ptr<Dispatcher::PreparedType> Dispatcher::Prepare(
    const std::shared_ptr<const LibraryEntry>& library, const std::string& type,
    const std::vector<halvo::MethodSpec>& methods) {
  const auto key = std::make_pair(library.get(), type);
  {
    std::shared_lock<std::shared_mutex> lock(handles_mu_);
    auto it = prepared_.find(key);
    if (it != prepared_.end() && it->second.library.lock() == library &&
        it->second.prepared->method_count == methods.size()) {
      return it->second.prepared;
    }
  }
  auto prepared = std::make_shared<PreparedType>();
  prepared->method_count = methods.size();
  prepared->longest_list = methods.size();
  // The frame, the reply and its two vectors; then each method's table,
  // vector entries, handle and lists.
  uint64_t bound = 4 * kTableBytes;
  prepared->name_hashes.reserve(methods.size());
  for (const halvo::MethodSpec& m : methods) {
    prepared->name_hashes.push_back(std::hash<std::string>()(m.name));
    bound += kTableBytes + 3 * 8;
    Longest(m.name, &prepared->longest_name, &bound);
    for (const std::vector<halvo::ArgSpec>* list : {&m.arguments, &m.results}) {
      prepared->longest_list = std::max<uint64_t>(prepared->longest_list, list->size());
      bound += 8;
      for (const halvo::ArgSpec& a : *list) {
        bound += kTableBytes + 4;
        Longest(a.name, &prepared->longest_name, &bound);
        Longest(a.type_name, &prepared->longest_name, &bound);
        Longest(a.unit, &prepared->longest_name, &bound);
      }
    }
  }
  prepared->whole_bound = bound;
  std::unique_lock<std::shared_mutex> lock(handles_mu_);
  for (auto it = prepared_.begin(); it != prepared_.end();) {
    it = it->second.library.expired() ? prepared_.erase(it) : std::next(it);
  }
  prepared_[key] = PreparedEntry{library, prepared};
  return prepared;
}

const Dispatcher::PreparedType& Dispatcher::Whole(PreparedType& prepared,
                                                  const std::string& library,
                                                  const std::string& type,
                                                  const std::vector<halvo::MethodSpec>& methods) {
  std::call_once(prepared.whole_once, [&] {
    prepared.handles.resize(methods.size());
    for (size_t k = 0; k < methods.size(); ++k) {
      prepared.handles[k] = HandleOf(library, type, static_cast<uint32_t>(k), methods[k].name);
    }
    OutFrame whole(1024);
    wire::BuildMethodsReply(whole, methods, &prepared.handles);
    prepared.whole_reply = whole.ShareBody();
  });
  return prepared;
}

uint32_t Dispatcher::HandleOf(const std::string& library, const std::string& type, uint32_t index,
                              const std::string& name) {
  std::unique_lock<std::shared_mutex> lock(handles_mu_);
  auto key = std::make_pair(std::make_pair(library, type), index);
  auto it = handle_of_.find(key);
  // A place whose method changed (a library imported anew) gets a new handle.
  if (it != handle_of_.end() && handle_refs_[it->second - 1].name == name) return it->second;
  halvo::MethodRef ref;
  ref.library = library;
  ref.type = type;
  ref.index = index;
  ref.name = name;
  handle_refs_.push_back(std::move(ref));
  const uint32_t handle = static_cast<uint32_t>(handle_refs_.size());
  handle_of_[key] = handle;
  return handle;
}

halvo::MethodRef Dispatcher::MethodOfHandle(uint32_t handle, uint32_t index) const {
  std::shared_lock<std::shared_mutex> lock(handles_mu_);
  if (handle == 0 || handle > handle_refs_.size()) {
    throw wire::Failed(
        wire::JoinDetail("unknown method handle " + std::to_string(handle),
                         "fetch the type's methods again to learn this server's handles"));
  }
  const halvo::MethodRef& ref = handle_refs_[handle - 1];
  // The client sends the place it took the handle for: a client that mixed
  // up its handles would otherwise run another method than it means.
  if (ref.index != index) {
    throw wire::Failed(wire::JoinDetail(
        "method handle " + std::to_string(handle) + " names method " + std::to_string(ref.index) +
            " of " + ref.library + "." + ref.type + ", not method " + std::to_string(index),
        "fetch the type's methods again to learn this server's handles"));
  }
  return ref;
}

Dispatcher::Frame Dispatcher::Create(ConnectionState& state, const fb::Frame& request) {
  halvo::MethodRef ref = wire::ReadCreateRequest(request, settings_.limits);
  if (ref.handle != 0) ref = MethodOfHandle(ref.handle, ref.index);
  Target t = Find(registry_, state, ref.library, ref.type);
  if (state.max_instances != 0 && state.instances.size() >= state.max_instances) {
    throw wire::Failed(
        wire::JoinDetail("this connection holds " + std::to_string(state.instances.size()) +
                             " instances, the most this server allows one connection",
                         "release one before creating another"));
  }
  std::string handle = AtHostSeam([&] { return t.library->library->CreateInstance(t.type); });
  if (state.instances.insert_or_assign({t.library->name, handle}, Instance{t.library, t.type})
          .second) {
    ++live_instances_;
  }
  return ReplyFrame(256 + handle.size(), [&](OutFrame& f) { wire::BuildCreateReply(f, handle); });
}

Dispatcher::Frame Dispatcher::Invoke(ConnectionState& state, const fb::Frame& request,
                                     const wire::Payload& payload) {
  const wire::Limits& limits = settings_.limits;
  // Read into the connection's own request: its names cost no allocation.
  wire::InvokeRequest& call = state.call;
  wire::ReadInvokeRequest(request, limits, &call);
  // The method the call names; by handle, found once for a client that
  // calls the same method again.
  const halvo::MethodRef* ref = &call.method;
  if (call.method.handle != 0) {
    const uint32_t handle = call.method.handle;
    if (handle != state.last_handle || call.method.index != state.last_method.index) {
      state.last_method = MethodOfHandle(handle, call.method.index);
      state.last_handle = handle;
    }
    ref = &state.last_method;
  }
  Called t = FindMethod(registry_, state, *ref);
  const std::string& type = ref->type;
  // Built only for errors: this is the path every call takes.
  auto where = [ref] { return ref->library + "." + ref->type + "." + ref->name; };
  const std::string& handle = call.instance;
  if (!handle.empty()) {
    auto it = state.instances.find({t.library->name, handle});
    if (it == state.instances.end()) {
      throw wire::Failed(
          wire::JoinDetail("unknown instance handle \"" + handle + "\" for " + where(),
                           "instances end when the connection that created them closes"));
    }
    if (it->second.type != type) {
      throw wire::Failed("instance \"" + handle + "\" is of type " + it->second.type + ", not " +
                         type);
    }
    // An instance runs in the version it was created in.
    if (it->second.library != t.library) t = MethodIn(it->second.library, *ref);
  }

  const size_t count = call.argument_count;
  if (count != t.method->arguments.size()) {
    throw wire::Failed(where() + " takes " + std::to_string(t.method->arguments.size()) +
                       " arguments; the request carries " + std::to_string(count));
  }
  // The argument vectors of the connection's last call serve again; what a
  // large argument took is given back afterwards.
  struct Recycle {
    std::vector<std::vector<halvo::Value>>& values;
    ~Recycle() {
      for (std::vector<halvo::Value>& v : values) {
        if (v.capacity() > kKeptArgumentValues) {
          std::vector<halvo::Value>().swap(v);
        } else {
          v.clear();
        }
      }
    }
  } recycle{state.argument_values};
  std::vector<std::vector<halvo::Value>>& values = state.argument_values;
  std::vector<const std::vector<halvo::Value>*>& args = state.argument_pointers;
  std::vector<halvo::NativeRange>& natives = state.argument_natives;
  if (values.size() < count) values.resize(count);
  natives.assign(count, halvo::NativeRange());
  wire::ReadInvokeArguments(
      request, limits, [&](size_t k) { return "argument " + std::to_string(k) + " of " + where(); },
      &values, &natives, payload);
  args.resize(count);
  bool native = false;
  for (size_t k = 0; k < count; ++k) {
    args[k] = &values[k];
    native = native || natives[k].type != halvo::NativeType::kNone;
  }

  // The connection's results vector serves again: the host gets one
  // default result per declared result, as a new vector would hold, in
  // memory kept from the last call. Emptied once the reply is built, so
  // that no array a result holds outlives its reply.
  struct Empty {
    std::vector<halvo::ResultValue>& results;
    ~Empty() {
      if (results.capacity() > kKeptResults) {
        std::vector<halvo::ResultValue>().swap(results);
      } else {
        results.clear();
      }
    }
  } empty{state.results};
  std::vector<halvo::ResultValue>& results = state.results;
  results.clear();
  results.resize(t.method->results.size());
  wire::ArrayMemory::Scope arrays(state.arrays);
  AtHostSeam([&] {
    if (native) {
      t.library->library->InvokeNative(type, ref->index, handle, args, natives, results);
    } else {
      t.library->library->Invoke(type, ref->index, handle, args, results);
    }
  });
  results.resize(t.method->results.size());  // the client expects exactly these

  // The connection's last reply frame serves again, with its builder's
  // memory, unless this reply needs more than a kept frame holds.
  const size_t estimate = wire::EstimateInvokeReplyBytes(results);
  Frame frame;
  if (estimate <= kKeptReplyBytes) frame = std::move(state.spare_reply);
  if (frame == nullptr) frame = std::make_unique<OutFrame>(estimate, state.allocator);
  // Large native arrays go into the payload, written from the host's buffers.
  wire::BuildInvokeReply(*frame, results);
  if (frame->frame_size() > limits.max_frame_bytes) {
    throw wire::Failed(
        "the results of " + where() + " take " + std::to_string(frame->frame_size()) +
        " bytes, more than the frame limit of " + std::to_string(limits.max_frame_bytes));
  }
  return frame;
}

Dispatcher::Frame Dispatcher::Release(ConnectionState& state, const fb::Frame& request) {
  wire::ReleaseRequest release = wire::ReadReleaseRequest(request, settings_.limits);
  if (release.method.handle != 0) {
    release.method = MethodOfHandle(release.method.handle, release.method.index);
  }
  const std::string& handle = release.instance;
  std::shared_ptr<const LibraryEntry> library =
      FindLibrary(registry_, state, release.method.library);
  if (library == nullptr) throw wire::Failed("unknown library: " + release.method.library);
  // Releasing what this connection does not hold (already released, or gone
  // with an earlier connection) succeeds without effect.
  auto it = state.instances.find({library->name, handle});
  if (it != state.instances.end()) {
    AtHostSeam([&] { it->second.library->library->ReleaseInstance(it->second.type, handle); });
    state.instances.erase(it);
    --live_instances_;
  }
  return ReplyFrame(64, [](OutFrame& f) { wire::BuildReleaseReply(f); });
}

}  // namespace halvod

#include "dispatcher.h"

#include <exception>

#include "codec.h"
#include "log.h"
#include "token.h"

namespace halvod {

namespace fb = halvo::fb;
namespace wire = halvo::wire;
using wire::OutFrame;

namespace {

// Values an argument vector of a session may keep between calls.
constexpr size_t kKeptArgumentValues = 64;

// A greeting that is refused: the reason goes to the client and the log.
struct Refusal {
  std::string reason;
};

std::unique_ptr<OutFrame> ErrorFrame(const std::string& text, bool closing) {
  auto frame = std::make_unique<OutFrame>(256 + text.size());
  wire::BuildError(*frame, text, closing);
  return frame;
}

// The library and type a request names, and for Invoke its method.
struct Target {
  const LibraryEntry* library = nullptr;
  std::string type;
  const halvo::MethodSpec* method = nullptr;
  halvo::MethodRef ref;
};

Target Find(const LibraryRegistry& registry, const std::string& library, const std::string& type) {
  Target t;
  t.library = registry.Find(library);
  if (t.library == nullptr) throw "unknown library: " + library;
  if (t.library->MethodsOf(type) == nullptr) {
    throw "library " + library + " has no type " + type;
  }
  t.type = type;
  return t;
}

Target FindMethod(const LibraryRegistry& registry, const fb::MethodRef* wire_ref,
                  const wire::Limits& limits) {
  halvo::MethodRef ref = wire::ReadMethodRef(wire_ref, limits);
  Target t = Find(registry, ref.library, ref.type);
  const std::vector<halvo::MethodSpec>& methods = *t.library->MethodsOf(ref.type);
  auto where = [&ref] { return ref.library + "." + ref.type; };
  if (ref.index >= methods.size()) {
    throw "type " + where() + " has " + std::to_string(methods.size()) +
        " methods; there is no method " + std::to_string(ref.index);
  }
  t.method = &methods[ref.index];
  if (t.method->name != ref.name) {
    throw "method " + std::to_string(ref.index) + " of " + where() + " is " + t.method->name +
        ", not " + ref.name + "****the library changed since the catalog was read";
  }
  t.ref = std::move(ref);
  return t;
}

}  // namespace

Dispatcher::Dispatcher(LibraryRegistry& registry, DispatcherSettings settings)
    : registry_(registry), settings_(std::move(settings)) {}

Dispatcher::Reply Dispatcher::Handle(Session& session, const fb::Frame& request) {
  const fb::Message type = request.message_type();
  Reply reply;
  if (!session.greeted) {
    if (type != fb::Message::Hello) {
      std::string why =
          std::string("the first message must be Hello, not ") + wire::MessageName(type);
      LogLine("closing " + session.peer + ": " + why);
      reply.frame = ErrorFrame(why, true);
      reply.close = true;
      return reply;
    }
    try {
      reply.frame = Greet(session, *request.message_as_Hello());
    } catch (const Refusal& refusal) {
      LogLine("refused " + session.peer + ": " + refusal.reason);
      reply.frame = ErrorFrame("handshake refused: " + refusal.reason, true);
      reply.close = true;
    }
    return reply;
  }
  try {
    switch (type) {
      case fb::Message::ImportRequest:
        reply.frame = Import(*request.message_as_ImportRequest());
        return reply;
      case fb::Message::CatalogRequest:
        reply.frame = Catalog();
        return reply;
      case fb::Message::MethodsRequest:
        reply.frame = Methods(*request.message_as_MethodsRequest());
        return reply;
      case fb::Message::CreateInstanceRequest:
        reply.frame = Create(session, *request.message_as_CreateInstanceRequest());
        return reply;
      case fb::Message::InvokeRequest:
        reply.frame = Invoke(session, *request.message_as_InvokeRequest());
        return reply;
      case fb::Message::ReleaseInstanceRequest:
        reply.frame = Release(session, *request.message_as_ReleaseInstanceRequest());
        return reply;
      default:
        break;
    }
  } catch (const std::string& failure) {
    reply.frame = ErrorFrame(failure, false);
    return reply;
  } catch (const std::exception& e) {
    reply.frame = ErrorFrame(std::string("the library failed: ") + e.what(), false);
    return reply;
  } catch (...) {
    reply.frame = ErrorFrame("the library failed with an exception of unknown type", false);
    return reply;
  }
  std::string why = std::string("unexpected message ") + wire::MessageName(type);
  LogLine("closing " + session.peer + ": " + why);
  reply.frame = ErrorFrame(why, true);
  reply.close = true;
  return reply;
}

void Dispatcher::End(Session& session) {
  if (session.instances.empty()) return;
  size_t count = session.instances.size();
  for (auto& [key, instance] : session.instances) {
    try {
      instance.library->library->ReleaseInstance(instance.type, key.second);
    } catch (...) {
      // Release never throws by contract; a host that does must not stop
      // the others from being released.
    }
  }
  session.instances.clear();
  LogLine("released " + std::to_string(count) + " instance(s) left by " + session.peer);
}

Dispatcher::Frame Dispatcher::Greet(Session& session, const fb::Hello& hello) {
  if (hello.version() != wire::kProtocolVersion) {
    throw Refusal{"protocol version " + std::to_string(hello.version()) +
                  " is not supported by this server, which speaks " +
                  std::to_string(wire::kProtocolVersion)};
  }
  try {
    session.client_name = wire::ReadName(hello.client_name(), "client name", settings_.limits);
  } catch (const std::string& why) {
    throw Refusal{why};
  }
  if (!settings_.token.empty()) {
    const flatbuffers::String* offered = hello.token();
    // Never logged, never echoed; the reason does not say what was wrong.
    if (offered == nullptr || offered->size() > settings_.limits.max_name_length ||
        !SameToken(settings_.token, offered->str())) {
      throw Refusal{"wrong or missing token"};
    }
  }
  session.greeted = true;
  auto frame = std::make_unique<OutFrame>(256);
  flatbuffers::FlatBufferBuilder& b = frame->builder();
  auto name = b.CreateString(settings_.server_name);
  frame->Finish(fb::Message::HelloReply,
                fb::CreateHelloReply(b, wire::kProtocolVersion, name).Union());
  return frame;
}

Dispatcher::Frame Dispatcher::Import(const fb::ImportRequest& request) {
  halvo::ImportKind kind;
  switch (request.kind()) {
    case fb::ImportKind::Native:
      kind = halvo::ImportKind::kNative;
      break;
    case fb::ImportKind::Xol:
      kind = halvo::ImportKind::kXol;
      break;
    case fb::ImportKind::Driver:
      kind = halvo::ImportKind::kDriver;
      break;
    default:
      throw "unknown import kind " + std::to_string(static_cast<int>(request.kind()));
  }
  std::string path = wire::ReadName(request.path(), "library path", settings_.limits);
  std::string name = registry_.Import(kind, path);
  auto frame = std::make_unique<OutFrame>(256 + name.size());
  flatbuffers::FlatBufferBuilder& b = frame->builder();
  auto library = b.CreateString(name);
  frame->Finish(fb::Message::ImportReply, fb::CreateImportReply(b, library).Union());
  return frame;
}

Dispatcher::Frame Dispatcher::Catalog() {
  std::vector<halvo::LibrarySpec> libraries = registry_.Catalog();
  auto frame = std::make_unique<OutFrame>();
  flatbuffers::FlatBufferBuilder& b = frame->builder();
  std::vector<flatbuffers::Offset<fb::Library>> entries;
  for (const halvo::LibrarySpec& l : libraries) {
    auto name = b.CreateString(l.name);
    auto types = b.CreateVectorOfStrings(l.types);
    entries.push_back(fb::CreateLibrary(b, name, types));
  }
  auto config_name = b.CreateString(settings_.config_name);
  auto config = fb::CreateConfig(b, config_name, b.CreateVector(entries));
  std::vector<flatbuffers::Offset<fb::Config>> configs{config};
  frame->Finish(fb::Message::CatalogReply,
                fb::CreateCatalogReply(b, b.CreateVector(configs)).Union());
  return frame;
}

Dispatcher::Frame Dispatcher::Methods(const fb::MethodsRequest& request) {
  std::string library = wire::ReadName(request.library(), "library name", settings_.limits);
  std::string type = wire::ReadName(request.type(), "type name", settings_.limits);
  Target t = Find(registry_, library, type);
  auto frame = std::make_unique<OutFrame>();
  flatbuffers::FlatBufferBuilder& b = frame->builder();
  std::vector<flatbuffers::Offset<fb::MethodSpec>> methods;
  for (const halvo::MethodSpec& m : *t.library->MethodsOf(type)) {
    methods.push_back(wire::BuildMethodSpec(b, m));
  }
  frame->Finish(fb::Message::MethodsReply,
                fb::CreateMethodsReply(b, b.CreateVector(methods)).Union());
  return frame;
}

Dispatcher::Frame Dispatcher::Create(Session& session, const fb::CreateInstanceRequest& request) {
  halvo::MethodRef ref = wire::ReadMethodRef(request.method(), settings_.limits);
  Target t = Find(registry_, ref.library, ref.type);
  std::string handle = t.library->library->CreateInstance(t.type);
  session.instances[{t.library->name, handle}] = Instance{t.library, t.type};
  auto frame = std::make_unique<OutFrame>(256 + handle.size());
  flatbuffers::FlatBufferBuilder& b = frame->builder();
  auto h = b.CreateString(handle);
  frame->Finish(fb::Message::CreateInstanceReply, fb::CreateCreateInstanceReply(b, h).Union());
  return frame;
}

Dispatcher::Frame Dispatcher::Invoke(Session& session, const fb::InvokeRequest& request) {
  const wire::Limits& limits = settings_.limits;
  Target t = FindMethod(registry_, request.method(), limits);
  // Built only for errors: this is the path every call takes.
  auto where = [&t] { return t.ref.library + "." + t.ref.type + "." + t.ref.name; };
  std::string handle = wire::ReadName(request.instance(), "instance handle", limits);
  if (!handle.empty()) {
    auto it = session.instances.find({t.library->name, handle});
    if (it == session.instances.end()) {
      throw "unknown instance handle \"" + handle + "\" for " + where() +
          "****instances end when the connection that created them closes";
    }
    if (it->second.type != t.type) {
      throw "instance \"" + handle + "\" is of type " + it->second.type + ", not " + t.type;
    }
  }

  const auto* wire_args = request.arguments();
  const size_t count = wire_args == nullptr ? 0 : wire_args->size();
  if (count != t.method->arguments.size()) {
    throw where() + " takes " + std::to_string(t.method->arguments.size()) +
        " arguments; the request carries " + std::to_string(count);
  }
  // The argument vectors of the session's last call serve again; what a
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
  } recycle{session.argument_values};
  std::vector<std::vector<halvo::Value>>& values = session.argument_values;
  std::vector<const std::vector<halvo::Value>*>& args = session.argument_pointers;
  if (values.size() < count) values.resize(count);
  args.resize(count);
  for (size_t k = 0; k < count; ++k) {
    wire::ReadArgument(
        wire_args->Get(static_cast<flatbuffers::uoffset_t>(k)), limits,
        [&] { return "argument " + std::to_string(k) + " of " + where(); }, &values[k]);
    args[k] = &values[k];
  }

  std::vector<halvo::ResultValue> results(t.method->results.size());
  t.library->library->Invoke(t.type, t.ref.index, handle, args, results);
  results.resize(t.method->results.size());  // the client expects exactly these

  size_t estimate = 256;
  for (const halvo::ResultValue& r : results) estimate += wire::EstimateResultBytes(r);
  auto frame = std::make_unique<OutFrame>(estimate, session.allocator);
  flatbuffers::FlatBufferBuilder& b = frame->builder();
  // Offsets of the built results: on the stack for the usual few.
  flatbuffers::Offset<fb::Result> few[16];
  std::vector<flatbuffers::Offset<fb::Result>> many;
  flatbuffers::Offset<fb::Result>* built = few;
  if (results.size() > 16) {
    many.resize(results.size());
    built = many.data();
  }
  // Large native arrays go into the payload, written from the host's buffers.
  for (size_t k = 0; k < results.size(); ++k) built[k] = wire::BuildResult(*frame, results[k]);
  frame->Finish(fb::Message::InvokeReply,
                fb::CreateInvokeReply(b, b.CreateVector(built, results.size())).Union());
  if (frame->frame_size() > limits.max_frame_bytes) {
    throw "the results of " + where() + " take " + std::to_string(frame->frame_size()) +
        " bytes, more than the frame limit of " + std::to_string(limits.max_frame_bytes);
  }
  return frame;
}

Dispatcher::Frame Dispatcher::Release(Session& session, const fb::ReleaseInstanceRequest& request) {
  halvo::MethodRef ref = wire::ReadMethodRef(request.method(), settings_.limits);
  std::string handle = wire::ReadName(request.instance(), "instance handle", settings_.limits);
  const LibraryEntry* library = registry_.Find(ref.library);
  if (library == nullptr) throw "unknown library: " + ref.library;
  // Releasing what this connection does not hold (already released, or gone
  // with an earlier connection) succeeds without effect.
  auto it = session.instances.find({library->name, handle});
  if (it != session.instances.end()) {
    library->library->ReleaseInstance(it->second.type, handle);
    session.instances.erase(it);
  }
  auto frame = std::make_unique<OutFrame>(64);
  frame->Finish(fb::Message::ReleaseInstanceReply,
                fb::CreateReleaseInstanceReply(frame->builder()).Union());
  return frame;
}

}  // namespace halvod

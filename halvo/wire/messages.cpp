/*
 * Translates between the program's message structures and FlatBuffers frames, one pair of build
 * and read functions for each kind of message. A builder creates strings and nested tables first,
 * then passes the root message to OutFrame::Finish with its type. A reader expects a frame that
 * VerifyFrame has accepted, gets its message through MessageOf, and copies fields out under the
 * given Limits, reporting refusals by throwing a std::string. Invocations differ: native arrays go
 * into the frame's payload, and the table holds only a span pointing at them. A server reads an
 * invocation in two steps, ReadInvokeRequest for the method and argument count, then
 * ReadInvokeArguments into containers the caller has sized.
 */
#include "halvo/wire/messages.h"

#include <cstring>

#include "halvo/wire/catalog_codec.h"
#include "halvo/wire/native_kinds.h"
#include "halvo/wire/result_codec.h"
#include "halvo/wire/text_codec.h"
#include "halvo/wire/value_codec.h"

namespace halvo {
namespace wire {

namespace {

// The frame's message as a `T`. VerifyFrame has proven it present; a frame
// of another type is the caller's mistake, refused rather than misread.
template <typename T>
const T& MessageOf(const fb::Frame& frame) {
  // The type tag is compared before the cast because message() is an untyped pointer; casting the
  // wrong table would read its fields under another layout.
  const T* message = frame.message_type() == fb::MessageTraits<T>::enum_value
                         ? static_cast<const T*>(frame.message())
                         : nullptr;
  if (message == nullptr) {
    throw std::string("expected ") + MessageName(fb::MessageTraits<T>::enum_value) + ", not " +
        MessageName(frame.message_type());
  }
  return *message;
}

}  // namespace

// ---- Hello ----

void BuildHello(OutFrame& frame, const Hello& hello) {
  FlatBufferBuilder& b = frame.builder();
  // FlatBuffers does not allow a string or table to be created while another table is open.
  // Children are therefore built first and only their offsets go into the message, here and in the
  // other builders.
  auto name = b.CreateString(hello.client_name);
  // Left null when there is no token, which omits the field, so ReadHello finds a null pointer
  // instead of an empty string.
  Offset<flatbuffers::String> token;
  if (!hello.token.empty()) token = b.CreateString(hello.token);
  frame.Finish(fb::Message::Hello, fb::CreateHello(b, kProtocolVersion, name, token).Union());
}

Hello ReadHello(const fb::Frame& frame, const Limits& limits) {
  const fb::Hello& hello = MessageOf<fb::Hello>(frame);
  // The version is checked before any other field, so a peer of another version is told about that
  // rather than about a field it filled differently.
  if (hello.version() < kOldestProtocolVersion || hello.version() > kProtocolVersion) {
    throw "protocol version " + std::to_string(hello.version()) +
        " is not supported by this server, which speaks " + std::to_string(kOldestProtocolVersion) +
        " to " + std::to_string(kProtocolVersion) + "; use a client and server of the same release";
  }
  Hello out;
  out.version = hello.version();
  out.client_name = ReadName(hello.client_name(), "client name", limits);
  const flatbuffers::String* token = hello.token();
  // A token longer than max_name_length is ignored, not refused: the caller then sees the same
  // Hello as for a client that sent none.
  if (token != nullptr && token->size() <= limits.max_name_length) out.token = token->str();
  return out;
}

void BuildHelloReply(OutFrame& frame, const HelloReply& reply) {
  FlatBufferBuilder& b = frame.builder();
  auto name = b.CreateString(reply.server_name);
  auto instance = b.CreateString(reply.instance);
  frame.Finish(fb::Message::HelloReply,
               fb::CreateHelloReply(b, kProtocolVersion, name, instance).Union());
}

HelloReply ReadHelloReply(const fb::Frame& frame, const Limits& limits) {
  const fb::HelloReply& reply = MessageOf<fb::HelloReply>(frame);
  HelloReply out;
  out.server_name = ReadName(reply.server_name(), "server name", limits);
  out.instance = ReadName(reply.instance(), "server instance", limits);
  return out;
}

// ---- Import ----

void BuildImportRequest(OutFrame& frame, const ImportRequest& request) {
  FlatBufferBuilder& b = frame.builder();
  auto path = b.CreateString(request.path);
  frame.Finish(fb::Message::ImportRequest,
               fb::CreateImportRequest(b, ToWire(request.kind), path).Union());
}

ImportRequest ReadImportRequest(const fb::Frame& frame, const Limits& limits) {
  const fb::ImportRequest& request = MessageOf<fb::ImportRequest>(frame);
  ImportRequest out;
  out.kind = ReadImportKind(request.kind());
  out.path = ReadName(request.path(), "library path", limits);
  return out;
}

void BuildImportReply(OutFrame& frame, const std::string& library) {
  FlatBufferBuilder& b = frame.builder();
  auto name = b.CreateString(library);
  frame.Finish(fb::Message::ImportReply, fb::CreateImportReply(b, name).Union());
}

std::string ReadImportReply(const fb::Frame& frame, const Limits& limits) {
  return ReadName(MessageOf<fb::ImportReply>(frame).library(), "library name", limits);
}

// ---- Catalog ----

void BuildCatalogRequest(OutFrame& frame) {
  // The request has no fields; the message type says everything.
  frame.Finish(fb::Message::CatalogRequest, fb::CreateCatalogRequest(frame.builder()).Union());
}

void BuildCatalogReply(OutFrame& frame, const std::vector<ConfigSpec>& configs) {
  FlatBufferBuilder& b = frame.builder();
  // The offset returned is only meaningful within the builder it came from, so the specs must go
  // into this frame's own builder.
  auto built = BuildConfigs(b, configs);
  frame.Finish(fb::Message::CatalogReply, fb::CreateCatalogReply(b, built).Union());
}

std::vector<ConfigSpec> ReadCatalogReply(const fb::Frame& frame, const Limits& limits) {
  return ReadConfigs(MessageOf<fb::CatalogReply>(frame).configs(), limits);
}

// ---- Roots ----

void BuildRootsRequest(OutFrame& frame) {
  frame.Finish(fb::Message::RootsRequest, fb::CreateRootsRequest(frame.builder()).Union());
}

void BuildRootsReply(OutFrame& frame, const RootsListing& listing) {
  FlatBufferBuilder& b = frame.builder();
  std::vector<Offset<fb::RootFile>> files;
  files.reserve(listing.files.size());
  for (const RootFile& f : listing.files) {
    // Each path must be complete before its RootFile table begins, and the tables before the
    // vector that lists them.
    auto path = b.CreateString(f.path);
    files.push_back(fb::CreateRootFile(b, path, ToWire(f.kind)));
  }
  auto built = b.CreateVector(files);
  frame.Finish(fb::Message::RootsReply, fb::CreateRootsReply(b, built, listing.truncated).Union());
}

// ---- Resources ----

void BuildResourcesRequest(OutFrame& frame, const std::vector<std::string>& hosts) {
  FlatBufferBuilder& b = frame.builder();
  std::vector<Offset<flatbuffers::String>> names;
  for (const std::string& h : hosts) names.push_back(b.CreateString(h));
  auto built = b.CreateVector(names);
  frame.Finish(fb::Message::ResourcesRequest, fb::CreateResourcesRequest(b, built).Union());
}

std::vector<std::string> ReadResourcesRequest(const fb::Frame& frame, const Limits& limits) {
  const fb::ResourcesRequest& request = MessageOf<fb::ResourcesRequest>(frame);
  std::vector<std::string> out;
  const auto* hosts = request.hosts();
  // FlatBuffers returns null for a vector that was not sent; that reads as an empty list, not as
  // an error.
  if (hosts == nullptr) return out;
  // The count comes from the peer, so it is checked before the loop copies anything.
  CheckArrayLength(hosts->size(), "hosts", limits);
  for (const flatbuffers::String* h : *hosts) out.push_back(ReadName(h, "host", limits));
  return out;
}

void BuildResourcesReply(OutFrame& frame, const std::vector<ResourceEntry>& entries) {
  FlatBufferBuilder& b = frame.builder();
  std::vector<Offset<fb::ResourceEntry>> built;
  for (const ResourceEntry& e : entries) {
    auto resource = b.CreateString(e.resource);
    auto target = b.CreateString(e.target);
    auto source = b.CreateString(e.source);
    // Only offsets are collected here; the strings and the entry already lie in the builder, so
    // `entries` is no longer needed once this function returns.
    built.push_back(fb::CreateResourceEntry(b, resource, target, source));
  }
  auto list = b.CreateVector(built);
  frame.Finish(fb::Message::ResourcesReply, fb::CreateResourcesReply(b, list).Union());
}

std::vector<ResourceEntry> ReadResourcesReply(const fb::Frame& frame, const Limits& limits) {
  const fb::ResourcesReply& reply = MessageOf<fb::ResourcesReply>(frame);
  std::vector<ResourceEntry> out;
  const auto* entries = reply.entries();
  if (entries == nullptr) return out;
  CheckArrayLength(entries->size(), "resources", limits);
  // Every field goes through ReadName with its own label, so a refusal tells which part of the
  // entry was at fault. The first refusal abandons the whole list.
  for (const fb::ResourceEntry* e : *entries) {
    ResourceEntry r;
    r.resource = ReadName(e->resource(), "resource", limits);
    r.target = ReadName(e->target(), "resource target", limits);
    r.source = ReadName(e->source(), "resource source", limits);
    out.push_back(std::move(r));
  }
  return out;
}

RootsListing ReadRootsReply(const fb::Frame& frame, const Limits& limits) {
  const fb::RootsReply& reply = MessageOf<fb::RootsReply>(frame);
  RootsListing out;
  // Read ahead of the early return, so a listing without files still tells whether it was cut
  // short.
  out.truncated = reply.truncated();
  const auto* files = reply.files();
  if (files == nullptr) return out;
  CheckArrayLength(files->size(), "root files", limits);
  // Reserving comes after the length check, so a count over the limit cannot cause a large
  // allocation.
  out.files.reserve(files->size());
  for (const fb::RootFile* f : *files) {
    RootFile file;
    file.path = ReadName(f->path(), "library path", limits);
    file.kind = ReadImportKind(f->kind());
    out.files.push_back(std::move(file));
  }
  return out;
}

// ---- Methods ----

void BuildMethodsRequest(OutFrame& frame, const MethodsRequest& request,
                         const MethodsByName* by_name) {
  FlatBufferBuilder& b = frame.builder();
  auto config = b.CreateString(request.config);
  auto library = b.CreateString(request.library);
  auto type = b.CreateString(request.type);
  // Without a name the request asks for the whole type. The name and limit fields are left out,
  // which is how ReadMethodsRequest tells the two forms apart. Returning here keeps the frame from
  // being finished twice.
  if (by_name == nullptr) {
    frame.Finish(fb::Message::MethodsRequest,
                 fb::CreateMethodsRequest(b, config, library, type).Union());
    return;
  }
  auto name = b.CreateString(by_name->name);
  // The asker's own limits travel with the name, so that the answering side knows them as well as
  // its own.
  const Limits& asker = by_name->asker;
  frame.Finish(fb::Message::MethodsRequest,
               fb::CreateMethodsRequest(b, config, library, type, name, asker.max_frame_bytes,
                                        asker.max_array_length, asker.max_name_length)
                   .Union());
}

MethodsRequest ReadMethodsRequest(const fb::Frame& frame, const Limits& limits,
                                  std::optional<MethodsByName>* by_name) {
  // `by_name` is written only when a usable name was sent and is otherwise left as it was, so the
  // caller should pass an empty optional. Passing null ignores the name altogether.
  const fb::MethodsRequest& request = MessageOf<fb::MethodsRequest>(frame);
  MethodsRequest out;
  out.library = ReadName(request.library(), "library name", limits);
  out.type = ReadName(request.type(), "type name", limits);
  // A name over the limit is not refused: the whole type is answered, and
  // the asker selects from it as it would have without asking by name.
  if (by_name != nullptr && request.name() != nullptr &&
      request.name()->size() <= limits.max_name_length) {
    MethodsByName asked;
    asked.name = request.name()->str();
    // Zero stands for a limit that was not sent, so the default from Limits stays. For example,
    // 1000 sent gives 1000, while 0 sent gives the default.
    auto given = [](uint64_t sent, uint64_t otherwise) { return sent != 0 ? sent : otherwise; };
    asked.asker.max_frame_bytes =
        given(request.asker_max_frame_bytes(), asked.asker.max_frame_bytes);
    asked.asker.max_array_length =
        given(request.asker_max_array_length(), asked.asker.max_array_length);
    asked.asker.max_name_length =
        given(request.asker_max_name_length(), asked.asker.max_name_length);
    *by_name = std::move(asked);
  }
  return out;
}

namespace {

// Builds the reply from `count` methods given by `method(k)`.
template <typename MethodAt>
void FinishMethodsReply(OutFrame& frame, size_t count, MethodAt method,
                        const std::vector<uint32_t>* handles, const std::vector<uint32_t>* places,
                        uint32_t method_count) {
  FlatBufferBuilder& b = frame.builder();
  std::vector<Offset<fb::MethodSpec>> built;
  built.reserve(count);
  for (size_t k = 0; k < count; ++k) built.push_back(BuildMethodSpec(b, method(k)));
  auto specs = b.CreateVector(built);
  // These stay null unless their list is given, which omits the field. The readers treat an absent
  // list differently from an empty one: absent places mean that the reply covers the whole type.
  Offset<flatbuffers::Vector<uint32_t>> numbers, where;
  if (handles != nullptr) numbers = b.CreateVector(*handles);
  if (places != nullptr) where = b.CreateVector(*places);
  frame.Finish(fb::Message::MethodsReply,
               fb::CreateMethodsReply(b, specs, numbers, where, method_count).Union());
}

// The methods of a reply with their handles (when there is one for each).
std::vector<MethodSpec> ReadMethods(const fb::MethodsReply& reply, const Limits& limits) {
  std::vector<MethodSpec> out;
  const auto* methods = reply.methods();
  if (methods == nullptr) return out;
  // Checked before the reserve below, which trusts the count.
  CheckArrayLength(methods->size(), "methods", limits);
  out.reserve(methods->size());
  for (const fb::MethodSpec* m : *methods) out.push_back(ReadMethodSpec(m, limits));
  // Handles count only when there is one for every method.
  const auto* handles = reply.handles();
  // Handles are matched to methods by position. With 3 methods and 2 handles there is no telling
  // which one is missing, so none is assigned and the methods are still returned.
  if (handles != nullptr && handles->size() == out.size()) {
    for (size_t k = 0; k < out.size(); ++k) {
      out[k].handle = handles->Get(static_cast<flatbuffers::uoffset_t>(k));
    }
  }
  return out;
}

}  // namespace

void BuildMethodsReply(OutFrame& frame, const std::vector<MethodSpec>& methods,
                       const std::vector<uint32_t>* handles) {
  // Null places mark this as a full listing, which makes the method count of 0 irrelevant to
  // ReadNamedMethodsReply. The lambda returns a reference so that no spec is copied while
  // building.
  FinishMethodsReply(
      frame, methods.size(), [&](size_t k) -> const MethodSpec& { return methods[k]; }, handles,
      nullptr, 0);
}

void BuildNamedMethodsReply(OutFrame& frame, const std::vector<const MethodSpec*>& methods,
                            const std::vector<uint32_t>& handles,
                            const std::vector<uint32_t>& places, uint32_t method_count) {
  // `handles` and `places` run parallel to `methods`: entry k of each describes the same method.
  // The pointers in `methods` must be non-null and stay valid until this returns.
  FinishMethodsReply(
      frame, methods.size(), [&](size_t k) -> const MethodSpec& { return *methods[k]; }, &handles,
      &places, method_count);
}

std::vector<MethodSpec> ReadMethodsReply(const fb::Frame& frame, const Limits& limits) {
  return ReadMethods(MessageOf<fb::MethodsReply>(frame), limits);
}

NamedMethods ReadNamedMethodsReply(const fb::Frame& frame, const Limits& limits,
                                   const std::string& name) {
  const fb::MethodsReply& reply = MessageOf<fb::MethodsReply>(frame);
  NamedMethods out;
  out.methods = ReadMethods(reply, limits);
  const auto* places = reply.places();
  // The server answered with the whole type, for instance because it refused to narrow an overlong
  // name. `narrowed` is left unset and the caller must pick out the name itself.
  if (places == nullptr) return out;
  out.narrowed = true;
  out.method_count = reply.method_count();
  // This count is a number stated by the peer, not the length of a list that arrived, so the check
  // in ReadMethods has not covered it.
  CheckArrayLength(out.method_count, "methods", limits);
  if (places->size() != out.methods.size()) {
    throw "the method server answered a lookup of " + name + " with " +
        std::to_string(out.methods.size()) + " methods and " + std::to_string(places->size()) +
        " places";
  }
  out.places.assign(places->begin(), places->end());
  // Places must rise strictly and stay below method_count, and each method must bear the name
  // asked for. With a count of 5, places 1 and 3 pass; 3 then 1, 1 twice, or 1 then 5 are refused.
  // The strict rise also rules out duplicates.
  for (size_t k = 0; k < out.places.size(); ++k) {
    const bool ascending = k == 0 || out.places[k - 1] < out.places[k];
    if (!ascending || out.places[k] >= out.method_count || out.methods[k].name != name) {
      throw "the method server answered a lookup of " + name + " with method " +
          out.methods[k].name + " at place " + std::to_string(out.places[k]) + " of " +
          std::to_string(out.method_count);
    }
  }
  return out;
}

// ---- CreateInstance ----

void BuildCreateRequest(OutFrame& frame, const MethodRef& method) {
  FlatBufferBuilder& b = frame.builder();
  auto ref = BuildMethodRef(b, method);
  frame.Finish(fb::Message::CreateInstanceRequest, fb::CreateCreateInstanceRequest(b, ref).Union());
}

MethodRef ReadCreateRequest(const fb::Frame& frame, const Limits& limits) {
  return ReadMethodRef(MessageOf<fb::CreateInstanceRequest>(frame).method(), limits);
}

void BuildCreateReply(OutFrame& frame, const std::string& handle) {
  FlatBufferBuilder& b = frame.builder();
  auto h = b.CreateString(handle);
  frame.Finish(fb::Message::CreateInstanceReply, fb::CreateCreateInstanceReply(b, h).Union());
}

// The handle comes back as an opaque string held to the name limit; it is the value later sent as
// `instance` in invoke and release requests.
std::string ReadCreateReply(const fb::Frame& frame, const Limits& limits) {
  return ReadName(MessageOf<fb::CreateInstanceReply>(frame).handle(), "instance handle", limits);
}

// ---- Invoke ----

namespace {

// Offsets of built entries: on the stack for the usual few.
template <typename T>
class Offsets {
 public:
  explicit Offsets(size_t count) : count_(count) {
    // The vector allocates only above kFew: 16 offsets stay in few_, 17 go to many_. The test must
    // match the one in data(), or data() would return storage of the wrong size.
    if (count > kFew) many_.resize(count);
  }
  // The pointer may lead into this object itself, so it must not outlive it or be used for a copy.
  Offset<T>* data() { return count_ > kFew ? many_.data() : few_; }
  size_t size() const { return count_; }

 private:
  static constexpr size_t kFew = 16;
  size_t count_;
  Offset<T> few_[kFew];
  std::vector<Offset<T>> many_;
};

// The wire kind of argument k when it travels as a native array; null when
// it travels as values.
const NativeKind* NativeArgumentKind(const NativeArguments* natives, size_t k) {
  // `natives` may be shorter than the argument list; arguments past its end travel as values.
  if (natives == nullptr || k >= natives->size()) return nullptr;
  const NativeKind* kind = NativeKindOf((*natives)[k].type);
  // A kind with an element size of 0 cannot be measured out in bytes for the payload, so it
  // travels as values too.
  return kind != nullptr && kind->element_bytes != 0 ? kind : nullptr;
}

}  // namespace

size_t EstimateInvokeRequestBytes(const MethodRef& method, const Arguments& args,
                                  const NativeArguments* natives) {
  // A starting size for the frame, not a bound. A native argument counts a flat 64 bytes because
  // its elements go to the payload, not the table. With names of 3, 4 and 5 characters and one
  // native argument the estimate is 256 + 12 + 64 = 332.
  size_t estimate = 256 + method.library.size() + method.type.size() + method.name.size();
  for (size_t k = 0; k < args.size(); ++k) {
    estimate += NativeArgumentKind(natives, k) != nullptr ? 64 : EstimateArgumentBytes(args[k]);
  }
  return estimate;
}

void BuildInvokeRequest(OutFrame& frame, const MethodRef& method, const std::string& instance,
                        const Arguments& args, const NativeArguments* natives) {
  FlatBufferBuilder& b = frame.builder();
  Offsets<fb::Argument> arguments(args.size());
  for (size_t k = 0; k < args.size(); ++k) {
    // The same test as in EstimateInvokeRequestBytes, so the estimate and the layout agree on
    // which arguments go to the payload.
    const NativeKind* kind = NativeArgumentKind(natives, k);
    if (kind == nullptr) {
      arguments.data()[k] = BuildArgument(b, args[k]);
      continue;
    }
    const NativeRange& range = (*natives)[k];
    const size_t n = range.size();
    // The payload is added in bytes but the span counts elements: 3 doubles are added as 24 bytes
    // and described as a span of 3. No ownership is taken of the range here, so its lifetime
    // remains the caller's concern.
    const uint64_t offset = frame.AddPayload(range.begin, n * kind->element_bytes, nullptr);
    const fb::Span span(offset, n);
    // Together with native_type this names the element type. ReadInvokeArguments goes by the type
    // tag and the span and does not open this member.
    const flatbuffers::Offset<void> named = kind->build(b, 0);  // before the table starts
    fb::ArgumentBuilder argument(b);
    argument.add_span(&span);
    argument.add_native(named);
    argument.add_native_type(kind->wire);
    arguments.data()[k] = argument.Finish();
  }
  // Built after the loop because it needs every argument's offset, and before the request table
  // because vectors cannot be created inside one.
  auto vec = b.CreateVector(arguments.data(), arguments.size());
  auto ref = BuildMethodRef(b, method);
  auto handle = b.CreateString(instance);
  frame.Finish(fb::Message::InvokeRequest, fb::CreateInvokeRequest(b, ref, handle, vec).Union());
}

InvokeRequest ReadInvokeRequest(const fb::Frame& frame, const Limits& limits) {
  InvokeRequest out;
  ReadInvokeRequest(frame, limits, &out);
  return out;
}

// Fills an object the caller can keep between requests. The arguments are only counted, which lets
// the caller size the containers ReadInvokeArguments needs.
void ReadInvokeRequest(const fb::Frame& frame, const Limits& limits, InvokeRequest* out) {
  const fb::InvokeRequest& request = MessageOf<fb::InvokeRequest>(frame);
  ReadMethodRef(request.method(), limits, &out->method);
  ReadName(request.instance(), "instance handle", limits, &out->instance);
  out->argument_count = SizeOf(request.arguments());
}

void ReadInvokeArguments(const fb::Frame& frame, const Limits& limits,
                         const std::function<std::string(size_t)>& what,
                         std::vector<std::vector<Value>>* values, std::vector<NativeRange>* natives,
                         const Payload& payload) {
  // `values`, and `natives` when given, must already have an entry for every argument: they are
  // indexed here and not resized. A throw part way leaves the earlier entries filled.
  const auto* arguments = MessageOf<fb::InvokeRequest>(frame).arguments();
  const size_t count = SizeOf(arguments);
  for (size_t k = 0; k < count; ++k) {
    const fb::Argument* argument = arguments->Get(static_cast<flatbuffers::uoffset_t>(k));
    const fb::Span* span = argument != nullptr ? argument->span() : nullptr;
    if (span == nullptr) {
      // Cleared because the containers may be reused, and a range left from an earlier request
      // would make this argument look native.
      if (natives != nullptr) (*natives)[k] = NativeRange();
      // The description is passed as a callable, so its text need not be made for arguments that
      // read well.
      ReadArgument(
          argument, limits, [&] { return what(k); }, &(*values)[k]);
      continue;
    }
    const NativeKind* kind = NativeKindOf(argument->native_type());
    // The type tag comes from the peer. Without a known element size the span could not be checked
    // against the payload.
    if (kind == nullptr || kind->element_bytes == 0) {
      throw what(k) + ": payload elements of no native kind";
    }
    const uint64_t n = span->count(), offset = span->offset();
    // The comparison is repeated outside CheckArrayLength because what(k) would otherwise build
    // its string for every argument, including those within the limit.
    if (n > limits.max_array_length) CheckArrayLength(n, what(k), limits);
    const size_t elem = kind->element_bytes;
    // The offset is compared with the size before the subtraction, which could otherwise wrap
    // around. Dividing the rest avoids an overflow in n * elem for a huge n. In a payload of 64
    // bytes, offset 16 leaves 48, so at most 6 elements of 8 bytes fit. Offsets must be multiples
    // of 16.
    if (offset % 16 != 0 || offset > payload.size || n > (payload.size - offset) / elem) {
      throw what(k) + ": " + std::to_string(n) + " elements at payload offset " +
          std::to_string(offset) + " lie outside the frame's payload of " +
          std::to_string(payload.size) + " bytes";
    }
    NativeRange range;
    range.type = kind->type;
    // The range points into the payload without copying, so the payload must outlive any use of
    // `natives`.
    range.begin = payload.data + offset;
    range.end = payload.data + offset + n * elem;
    (*values)[k].clear();
    if (natives != nullptr) {
      (*natives)[k] = range;
    } else {
      // A caller that takes no native ranges gets the elements copied out as values instead, and
      // these do not depend on the payload.
      NativeToValues(range, &(*values)[k]);
    }
  }
}

void NativeToValues(const NativeRange& native, std::vector<Value>* out) {
  const size_t n = native.size();
  out->clear();
  out->reserve(n);
  const auto* bytes = static_cast<const uint8_t*>(native.begin);
  // Copied out: a range need not lie aligned.
  auto at = [bytes](size_t offset, auto* v) { std::memcpy(v, bytes + offset, sizeof(*v)); };
  for (size_t k = 0; k < n; ++k) {
    switch (native.type) {
      case NativeType::kDouble: {
        double d;
        at(k * 8, &d);
        out->push_back(Value::Double(d));
        break;
      }
      case NativeType::kInt32: {
        int32_t i;
        at(k * 4, &i);
        out->push_back(Value::Int(i));
        break;
      }
      // A complex element is two doubles, the real part first, 16 bytes in all: element 2 has its
      // real part at byte 32 and its imaginary part at 40.
      case NativeType::kComplex: {
        double re, im;
        at(k * 16, &re);
        at(k * 16 + 8, &im);
        out->push_back(Value::Complex(re, im));
        break;
      }
      case NativeType::kByte:
        out->push_back(Value::Byte(bytes[k]));
        break;
      // Text is the exception to the byte copying above: the range must hold live std::string
      // objects, which are indexed and copied as such.
      case NativeType::kText:
        out->push_back(Value::Text(static_cast<const std::string*>(native.begin)[k]));
        break;
      // A range without a type adds nothing, so the output stays empty.
      case NativeType::kNone:
        break;
    }
  }
}

size_t EstimateInvokeReplyBytes(const std::vector<ResultValue>& results) {
  // A fixed allowance for the frame and message, plus what EstimateResultBytes expects for each
  // result.
  size_t estimate = 256;
  for (const ResultValue& r : results) estimate += EstimateResultBytes(r);
  return estimate;
}

void BuildInvokeReply(OutFrame& frame, const std::vector<ResultValue>& results) {
  FlatBufferBuilder& b = frame.builder();
  Offsets<fb::Result> built(results.size());
  // Results that deliver nothing (a method's input-only arguments) are
  // alike: one table, referred to by each, serves them all.
  Offset<fb::Result> absent[2];
  for (size_t k = 0; k < results.size(); ++k) {
    const ResultValue& r = results[k];
    if (r.present) {
      built.data()[k] = BuildResult(frame, r);
      continue;
    }
    // There are two shared tables because an absent array and an absent scalar differ in is_array.
    // If results 0 and 2 are absent scalars, the table built for 0 is referred to again by 2.
    // FlatBuffers stores offsets, so several entries may point at one table.
    Offset<fb::Result>& shared = absent[r.is_array ? 1 : 0];
    if (shared.IsNull()) shared = BuildResult(frame, r);
    built.data()[k] = shared;
  }
  // The vector is created while the arguments of CreateInvokeReply are evaluated, hence before
  // that table is opened.
  frame.Finish(fb::Message::InvokeReply,
               fb::CreateInvokeReply(b, b.CreateVector(built.data(), built.size())).Union());
}

void ReadInvokeReply(const fb::Frame& frame, const std::shared_ptr<FrameBuffer>& buffer,
                     const Limits& limits, const MethodRef& method,
                     std::vector<ResultValue>* results, const std::vector<ReceivedArray>* apart) {
  const auto* delivered = MessageOf<fb::InvokeReply>(frame).results();
  const size_t count = SizeOf(delivered);
  // The caller sizes `results` for the method beforehand. A different count is refused before any
  // entry is touched, since results are matched by position alone.
  if (count != results->size()) {
    throw "the method server delivered " + std::to_string(count) + " results for " +
        method.library + "." + method.type + "." + method.name + ", which has " +
        std::to_string(results->size());
  }
  // A copy of the buffer's shared pointer with its type erased. Results read in place can hold it,
  // which keeps the buffer from being freed or reused while they are in use.
  std::shared_ptr<const void> keep = buffer;
  // The payload is located within the same buffer, so `frame` must be the one that was verified in
  // `buffer`.
  const Payload payload = PayloadOf(frame, buffer->data(), buffer->size());
  for (size_t k = 0; k < count; ++k) {
    ReadResult(delivered->Get(static_cast<flatbuffers::uoffset_t>(k)), limits,
               "result " + std::to_string(k), keep, &(*results)[k], payload, apart);
  }
}

// ---- ReleaseInstance ----

void BuildReleaseRequest(OutFrame& frame, const ReleaseRequest& request) {
  FlatBufferBuilder& b = frame.builder();
  // The method reference goes along with the handle, so a release names both the method and the
  // instance it concerns.
  auto ref = BuildMethodRef(b, request.method);
  auto handle = b.CreateString(request.instance);
  frame.Finish(fb::Message::ReleaseInstanceRequest,
               fb::CreateReleaseInstanceRequest(b, ref, handle).Union());
}

ReleaseRequest ReadReleaseRequest(const fb::Frame& frame, const Limits& limits) {
  const fb::ReleaseInstanceRequest& request = MessageOf<fb::ReleaseInstanceRequest>(frame);
  ReleaseRequest out;
  out.method = ReadMethodRef(request.method(), limits);
  out.instance = ReadName(request.instance(), "instance handle", limits);
  return out;
}

void BuildReleaseReply(OutFrame& frame) {
  // The reply carries no fields: its arrival is the confirmation, and a failure would come as an
  // Error message instead.
  frame.Finish(fb::Message::ReleaseInstanceReply,
               fb::CreateReleaseInstanceReply(frame.builder()).Union());
}

// ---- Error ----

void BuildError(OutFrame& frame, const std::string& text, bool closing) {
  FlatBufferBuilder& b = frame.builder();
  // The text is sent as separate lines, which ReadError joins again, so the two must agree on how
  // lines are divided.
  auto lines = BuildTexts(b, SplitLines(text));
  frame.Finish(fb::Message::Error, fb::CreateError(b, lines, closing).Union());
}

ErrorText ReadError(const fb::Frame& frame) {
  const fb::Error& error = MessageOf<fb::Error>(frame);
  // `closing` is passed on as sent; only the text is replaced below when it turns out empty,
  // whether no lines were sent or they join to nothing.
  ErrorText text{JoinLines(error.lines()), error.closing()};
  // A failure must never reach a caller as an empty text.
  if (text.text.empty()) text.text = kErrorWithoutReason;
  return text;
}

}  // namespace wire
}  // namespace halvo

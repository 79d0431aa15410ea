// The messages of the protocol, one build/read pair each: the client's
// transport and the server's dispatcher use these and nothing else to make
// or take a frame's message. docs/protocol.md describes the exchange.
//
// Build* finishes `frame` with the message (building never fails). Read*
// takes a frame VerifyFrame has accepted whose message is of that type
// (anything else throws), checks every name and list against the receiver's
// Limits, and throws std::string naming the field when one is over.
// Stateless; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "HalvoValue.h"
#include "halvo/wire/catalog.h"
#include "halvo/wire/frame.h"
#include "halvo/wire/received_arrays.h"
#include "halvo/wire/result_value.h"
#include "halvo/wire/wire_limits.h"
#include "halvo_wire_generated.h"

namespace halvo {
namespace wire {

// ---- Hello: the client's first frame, and the server's answer ----
struct Hello {
  std::string client_name;
  std::string token;  // empty: none sent
  // Read only: the version the client speaks (kOldestProtocolVersion to
  // kProtocolVersion); BuildHello always sends kProtocolVersion.
  uint32_t version = kProtocolVersion;
};
// Sends kProtocolVersion.
void BuildHello(OutFrame& frame, const Hello& hello);
// Throws the reason a greeting cannot be taken: a protocol version outside
// kOldestProtocolVersion..kProtocolVersion,
// or a client name over the name limit. A token over the name limit reads
// as none.
Hello ReadHello(const fb::Frame& frame, const Limits& limits);
struct HelloReply {
  std::string server_name;
  std::string instance;  // one server process's own; empty: the server sent none
};
void BuildHelloReply(OutFrame& frame, const HelloReply& reply);
HelloReply ReadHelloReply(const fb::Frame& frame, const Limits& limits);

// ---- Import ----
struct ImportRequest {
  ImportKind kind = ImportKind::kNative;
  std::string path;
};
void BuildImportRequest(OutFrame& frame, const ImportRequest& request);
// Throws for an unknown kind before the path is read.
ImportRequest ReadImportRequest(const fb::Frame& frame, const Limits& limits);
void BuildImportReply(OutFrame& frame, const std::string& library);
// The server's name for the imported library.
std::string ReadImportReply(const fb::Frame& frame, const Limits& limits);

// ---- Catalog ----
void BuildCatalogRequest(OutFrame& frame);
void BuildCatalogReply(OutFrame& frame, const std::vector<ConfigSpec>& configs);
std::vector<ConfigSpec> ReadCatalogReply(const fb::Frame& frame, const Limits& limits);

// ---- Roots: the importable files under the server's library roots ----
void BuildRootsRequest(OutFrame& frame);  // carries nothing; its type is the question
void BuildRootsReply(OutFrame& frame, const RootsListing& listing);
RootsListing ReadRootsReply(const fb::Frame& frame, const Limits& limits);
// VXI-11 hosts to ask about (none: aliases and serial ports only).
void BuildResourcesRequest(OutFrame& frame, const std::vector<std::string>& hosts);
std::vector<std::string> ReadResourcesRequest(const fb::Frame& frame, const Limits& limits);
void BuildResourcesReply(OutFrame& frame, const std::vector<ResourceEntry>& entries);
std::vector<ResourceEntry> ReadResourcesReply(const fb::Frame& frame, const Limits& limits);

// ---- Methods of one type ----
struct MethodsRequest {
  std::string config;
  std::string library;
  std::string type;
};
// Asks for the methods called `name` alone; `asker` are the limits the
// asker reads the answer under. A server that does not know this answers
// the whole type.
struct MethodsByName {
  std::string name;
  Limits asker;
};
// `by_name` null: the whole type is asked for.
void BuildMethodsRequest(OutFrame& frame, const MethodsRequest& request,
                         const MethodsByName* by_name = nullptr);
// Reads library and type; `config` stays empty (a server lists one
// configuration and does not look at it). `*by_name`, when given, is set
// when the request asks by name (an asker's limit of 0 reads as the
// default; a name over the name limit reads as none asked for).
MethodsRequest ReadMethodsRequest(const fb::Frame& frame, const Limits& limits,
                                  std::optional<MethodsByName>* by_name = nullptr);
// `handles` (null: none; else one per method) are sent beside the methods.
void BuildMethodsReply(OutFrame& frame, const std::vector<MethodSpec>& methods,
                       const std::vector<uint32_t>* handles = nullptr);
// The narrowed answer to a request by name: `methods` (with their handles,
// one each) are methods `places` of a type of `method_count` methods.
// REQUIRES: methods, handles and places of one size; places ascending and
// below method_count.
void BuildNamedMethodsReply(OutFrame& frame, const std::vector<const MethodSpec*>& methods,
                            const std::vector<uint32_t>& handles,
                            const std::vector<uint32_t>& places, uint32_t method_count);
// Each method's `handle` is the one sent for it (0 when none was).
std::vector<MethodSpec> ReadMethodsReply(const fb::Frame& frame, const Limits& limits);
// The answer to a request for the methods called `name`: narrowed when the
// reply says so (its methods checked to be called `name`, in ascending
// places inside the type), else the whole type as ReadMethodsReply reads it.
NamedMethods ReadNamedMethodsReply(const fb::Frame& frame, const Limits& limits,
                                   const std::string& name);

// ---- CreateInstance ----
void BuildCreateRequest(OutFrame& frame, const MethodRef& method);
MethodRef ReadCreateRequest(const fb::Frame& frame, const Limits& limits);
void BuildCreateReply(OutFrame& frame, const std::string& handle);
std::string ReadCreateReply(const fb::Frame& frame, const Limits& limits);

// ---- Invoke ----
// `args[i]` holds the values of argument i (null or empty: none).
using Arguments = std::vector<const std::vector<Value>*>;
// `(*natives)[i]`, when of a type other than kNone and kText, is argument i
// as a native array instead: its elements travel in the frame's payload,
// written from where they lie (they must stay there until the frame is
// written), and `args[i]` is not looked at. Null: no native arguments.
using NativeArguments = std::vector<NativeRange>;
// Bytes the request takes in its FlatBuffer, roughly (payload not counted);
// used to size its builder up front.
size_t EstimateInvokeRequestBytes(const MethodRef& method, const Arguments& args,
                                  const NativeArguments* natives = nullptr);
void BuildInvokeRequest(OutFrame& frame, const MethodRef& method, const std::string& instance,
                        const Arguments& args, const NativeArguments* natives = nullptr);
// A request is read in two steps, so that the server finds the method (and
// refuses a wrong argument count) before any argument is decoded.
struct InvokeRequest {
  MethodRef method;
  std::string instance;
  size_t argument_count = 0;
};
InvokeRequest ReadInvokeRequest(const fb::Frame& frame, const Limits& limits);
// The same into `*out`, reusing the memory of its texts (a server reading
// one connection's calls into one InvokeRequest allocates nothing for them).
void ReadInvokeRequest(const fb::Frame& frame, const Limits& limits, InvokeRequest* out);
// Fills (*values)[0 .. argument_count). `what(k)` names argument k in errors
// and is called only for one. REQUIRES: values->size() >= argument_count.
// A native array argument (in the payload) is read in place into
// (*natives)[k], checked against the array limit and the payload's bounds,
// and leaves (*values)[k] empty; with `natives` null its elements become
// values instead. Other arguments set (*natives)[k] to kNone.
// REQUIRES: natives null or natives->size() >= argument_count; `payload`
// is PayloadOf the frame.
void ReadInvokeArguments(const fb::Frame& frame, const Limits& limits,
                         const std::function<std::string(size_t)>& what,
                         std::vector<std::vector<Value>>* values,
                         std::vector<NativeRange>* natives = nullptr,
                         const Payload& payload = Payload());
// The values of a native array, one per element, as the text path would
// send them (kInt32 elements as Ints, kByte as Bytes).
void NativeToValues(const NativeRange& native, std::vector<Value>* out);
// Bytes the reply takes in its FlatBuffer, roughly (payload not counted).
size_t EstimateInvokeReplyBytes(const std::vector<ResultValue>& results);
// Large native arrays go into the frame's payload, written from where they
// lie (the frame holds their `keep`).
void BuildInvokeReply(OutFrame& frame, const std::vector<ResultValue>& results);
// Fills `*results`, which has one entry per result of `method`; native
// arrays point into `buffer` (the received frame's) and keep it, or at the
// ones received apart (`apart`, null: none). Throws when the reply carries
// another number of results.
void ReadInvokeReply(const fb::Frame& frame, const std::shared_ptr<FrameBuffer>& buffer,
                     const Limits& limits, const MethodRef& method,
                     std::vector<ResultValue>* results,
                     const std::vector<ReceivedArray>* apart = nullptr);

// ---- ReleaseInstance ----
struct ReleaseRequest {
  MethodRef method;
  std::string instance;
};
void BuildReleaseRequest(OutFrame& frame, const ReleaseRequest& request);
ReleaseRequest ReadReleaseRequest(const fb::Frame& frame, const Limits& limits);
void BuildReleaseReply(OutFrame& frame);  // carries nothing; its type is the answer

// ---- Error: a failed request, or a refusal that closes the connection ----
struct ErrorText {
  std::string text;  // detail lines joined with "****"
  bool closing = false;
};
// `text` split into lines at each "****".
void BuildError(OutFrame& frame, const std::string& text, bool closing);
// An Error without lines (or only empty ones) reads as kErrorWithoutReason.
ErrorText ReadError(const fb::Frame& frame);
inline constexpr const char* kErrorWithoutReason =
    "the method server reported a failure without giving a reason";

}  // namespace wire
}  // namespace halvo

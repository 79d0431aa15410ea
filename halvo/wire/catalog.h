// The catalog vocabulary a halvo client and halvod share: how a library is
// imported, what a server lists (configurations, libraries, type names) and
// how it describes a method and its arguments and results. Plain value
// types; the codec (catalog_codec.h) carries them over the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvo {

enum class ImportKind : uint8_t { kNative, kXol, kDriver };

// The `kind` of the arguments and results of a native library.
constexpr int kNativeArgKind = 2;

// One argument or result of a method.
struct ArgSpec {
  std::string name;
  std::string type_name;  // e.g. "Double[]"
  bool is_array = false;
  int kind = 0;  // kNativeArgKind: argument of a native library
  int variant = 0;
  bool input_only = false;  // results only: an in-only parameter listed among the results
  std::string unit;         // what the value is measured in ("V"); empty: not given
};

struct MethodSpec {
  std::string name;
  std::vector<ArgSpec> arguments;
  std::vector<ArgSpec> results;
  // The number this server run calls the method by (0: none given); learnt
  // from MethodsReply beside the methods.
  uint32_t handle = 0;
};

// A lookup's answer: the methods of one name in a type, in order, or the
// whole type when the server answered that instead.
struct NamedMethods {
  // False: `methods` is the whole type (the server does not narrow, or the
  // whole answer would have broken the asker's limits).
  bool narrowed = false;
  uint32_t method_count = 0;  // narrowed: the type's number of methods
  // As read from a reply: narrowed, methods[k] is method places[k] of the
  // type, ascending; whole, empty. As a transport hands it to the model:
  // the index that references to methods[k] carry (MethodRef::index),
  // empty when that is k. The two differ after the server restarted with
  // the methods of a type the client knew only in part at other places.
  std::vector<uint32_t> places;
  std::vector<MethodSpec> methods;
};

struct LibrarySpec {
  std::string name;
  std::vector<std::string> types;  // type names; methods are fetched per type
};

struct ConfigSpec {
  std::string name;  // e.g. "localhost:4790"
  std::vector<LibrarySpec> libraries;
};

// A file under a server's library roots that an import may name.
struct RootFile {
  std::string path;  // relative to its root, as an import names it ("dsp.dll")
  ImportKind kind = ImportKind::kDriver;
};

// What a server's roots hold, as far as it listed them.
struct RootsListing {
  std::vector<RootFile> files;  // sorted by path
  bool truncated = false;       // the server stopped at its bound
};

// One instrument resource a server can reach (ResourcesRequest).
struct ResourceEntry {
  std::string resource;  // "GPIB0::20::INSTR"
  std::string target;    // where it leads, for people
  std::string source;    // "alias", "serial" or "vxi11"
};

// Enough for the server to find a method again: its place in the catalog.
struct MethodRef {
  std::string config;
  std::string library;
  std::string type;
  uint32_t type_occurrence = 0;  // among the library's types of that name (normally 0)
  uint32_t index = 0;            // position among the type's methods
  std::string name;
  // The server run's number for the method (0: none). Set, the request
  // carries it instead of the names; names and index stay for errors.
  uint32_t handle = 0;
};

}  // namespace halvo

/*
 * Converts catalog values to FlatBuffers tables and back, in pairs: what a Build function writes,
 * its Read counterpart turns into the plain structs again. Building works from the inside out,
 * because a FlatBufferBuilder cannot start a string or vector while a table is open. Reading goes
 * from the outside in and tests each list's length before walking it. No state is kept between
 * calls; a failure leaves as a thrown std::string.
 */
#include "halvo/wire/catalog_codec.h"

namespace halvo {
namespace wire {

fb::ImportKind ToWire(ImportKind kind) {
  switch (kind) {
    case ImportKind::kNative:
      return fb::ImportKind::Native;
    case ImportKind::kXol:
      return fb::ImportKind::Xol;
    case ImportKind::kDriver:
      return fb::ImportKind::Driver;
  }
  // Reached only by a value outside the enumerators, which then travels as Driver; ReadImportKind
  // is strict in the same case and throws.
  return fb::ImportKind::Driver;
}

ImportKind ReadImportKind(fb::ImportKind kind) {
  switch (kind) {
    case fb::ImportKind::Native:
      return ImportKind::kNative;
    case fb::ImportKind::Xol:
      return ImportKind::kXol;
    case fb::ImportKind::Driver:
      return ImportKind::kDriver;
  }
  // The literal is joined to a std::string, so the thrown type is std::string like the other
  // errors here.
  throw "unknown import kind " + std::to_string(static_cast<int>(kind));
}

Offset<flatbuffers::Vector<Offset<fb::Config>>> BuildConfigs(
    FlatBufferBuilder& b, const std::vector<ConfigSpec>& configs) {
  std::vector<Offset<fb::Config>> out;
  out.reserve(configs.size());
  for (const ConfigSpec& config : configs) {
    std::vector<Offset<fb::Library>> libraries;
    libraries.reserve(config.libraries.size());
    for (const LibrarySpec& l : config.libraries) {
      auto name = b.CreateString(l.name);
      auto types = b.CreateVectorOfStrings(l.types);
      libraries.push_back(fb::CreateLibrary(b, name, types));
    }
    auto name = b.CreateString(config.name);
    // The library vector is an argument, so it is finished before CreateConfig opens its table.
    out.push_back(fb::CreateConfig(b, name, b.CreateVector(libraries)));
  }
  return b.CreateVector(out);
}

std::vector<ConfigSpec> ReadConfigs(const flatbuffers::Vector<Offset<fb::Config>>* configs,
                                    const Limits& limits) {
  std::vector<ConfigSpec> out;
  if (configs == nullptr) return out;
  // The limit holds for each list on its own, not for the sum: with a limit of 1000, three
  // configurations of 1000 libraries each still pass.
  CheckArrayLength(configs->size(), "configurations", limits);
  for (const fb::Config* c : *configs) {
    ConfigSpec config;
    config.name = ReadName(c->name(), "configuration name", limits);
    if (const auto* libraries = c->libraries()) {
      CheckArrayLength(libraries->size(), "libraries", limits);
      for (const fb::Library* l : *libraries) {
        LibrarySpec library;
        library.name = ReadName(l->name(), "library name", limits);
        if (const auto* types = l->types()) {
          CheckArrayLength(types->size(), "types", limits);
          for (const flatbuffers::String* t : *types) {
            library.types.push_back(ReadName(t, "type name", limits));
          }
        }
        config.libraries.push_back(std::move(library));
      }
    }
    out.push_back(std::move(config));
  }
  return out;
}

namespace {

Offset<flatbuffers::Vector<Offset<fb::ArgSpec>>> BuildArgSpecs(
    FlatBufferBuilder& b, const std::vector<ArgSpec>& entries) {
  std::vector<Offset<fb::ArgSpec>> out;
  out.reserve(entries.size());
  for (const ArgSpec& s : entries) {
    auto name = b.CreateString(s.name);
    auto type_name = b.CreateString(s.type_name);
    Offset<flatbuffers::String> unit;
    // An empty unit leaves the offset null, so the field is absent from the table; ReadArgSpecs
    // then leaves the unit empty.
    if (!s.unit.empty()) unit = b.CreateString(s.unit);
    out.push_back(
        fb::CreateArgSpec(b, name, type_name, s.is_array, s.kind, s.variant, s.input_only, unit));
  }
  return b.CreateVector(out);
}

std::vector<ArgSpec> ReadArgSpecs(const flatbuffers::Vector<Offset<fb::ArgSpec>>* entries,
                                  const char* what, const Limits& limits) {
  std::vector<ArgSpec> out;
  // Comes before the reserve, so an overlong list is refused before memory is set aside for it.
  CheckArrayLength(SizeOf(entries), what, limits);
  if (entries == nullptr) return out;
  out.reserve(entries->size());
  for (const fb::ArgSpec* s : *entries) {
    ArgSpec entry;
    entry.name = ReadName(s->name(), "argument name", limits);
    entry.type_name = ReadName(s->type_name(), "type name", limits);
    entry.is_array = s->is_array();
    entry.kind = s->kind();
    entry.variant = s->variant();
    entry.input_only = s->input_only();
    if (s->unit() != nullptr) entry.unit = ReadName(s->unit(), "unit", limits);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace

// The handle of the entry is not written here, and ReadMethodSpec leaves it 0; whoever needs it
// has to carry it separately.
Offset<fb::MethodSpec> BuildMethodSpec(FlatBufferBuilder& b, const MethodSpec& entry) {
  auto name = b.CreateString(entry.name);
  auto arguments = BuildArgSpecs(b, entry.arguments);
  auto results = BuildArgSpecs(b, entry.results);
  return fb::CreateMethodSpec(b, name, arguments, results);
}

MethodSpec ReadMethodSpec(const fb::MethodSpec* entry, const Limits& limits) {
  MethodSpec out;
  out.name = ReadName(entry->name(), "method name", limits);
  out.arguments = ReadArgSpecs(entry->arguments(), "arguments", limits);
  out.results = ReadArgSpecs(entry->results(), "results", limits);
  return out;
}

// Neither form writes config or type_occurrence. With a handle the index still goes along, while
// library, type and name are null offsets and so absent.
Offset<fb::MethodRef> BuildMethodRef(FlatBufferBuilder& b, const MethodRef& ref) {
  // A handle names the method alone: the names would only cost bytes.
  if (ref.handle != 0) return fb::CreateMethodRef(b, 0, 0, ref.index, 0, ref.handle);
  auto library = b.CreateString(ref.library);
  auto type = b.CreateString(ref.type);
  auto name = b.CreateString(ref.name);
  return fb::CreateMethodRef(b, library, type, ref.index, name);
}

MethodRef ReadMethodRef(const fb::MethodRef* ref, const Limits& limits) {
  MethodRef out;
  ReadMethodRef(ref, limits, &out);
  return out;
}

// Fields are overwritten one after the other, so a throw on a later name leaves `*out` partly
// filled; do not use it after a failure.
void ReadMethodRef(const fb::MethodRef* ref, const Limits& limits, MethodRef* out) {
  if (ref == nullptr) throw std::string("request names no method");
  out->config.clear();
  out->type_occurrence = 0;
  out->handle = ref->handle();
  ReadName(ref->library(), "library name", limits, &out->library);
  ReadName(ref->type(), "type name", limits, &out->type);
  out->index = ref->index();
  ReadName(ref->name(), "method name", limits, &out->name);
}

}  // namespace wire
}  // namespace halvo

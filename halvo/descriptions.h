// What a server says of its methods and files beyond the calls of the
// contract's classes: an argument's or result's name and unit as the library
// gives them, its kind spelt out, and the importable files under the
// server's library roots. Tools (halvoctl) and components that want to show
// names use these beside the contract's classes; the contract headers stay
// as they are. Thread-compatible, like the objects they describe.
#pragma once

#include <cstdint>
#include <string>

#include "ArgResultInterface.h"
#include "halvo/wire/catalog.h"
#include "halvo_export.h"

namespace halvo {

// The catalog entry behind `entry`: name ("" when the library gives none),
// unit ("" when none), type name, array, kind, variant, input-only. Valid
// while `entry` lives.
HALVO_EXPORT const ArgSpec& SpecOf(const ArgResultInterface& entry);

// A kind in words: "native" for kNativeArgKind (values travel as native
// buffers; every host of halvod answers it), "value" for 0 (one value at a
// time), "kind N" for any other.
HALVO_EXPORT std::string KindWords(int kind);

// The importable files under the library roots of the server at
// host:port. Throws as the other operations do: std::string when the server
// refuses, a character text when it cannot be reached.
HALVO_EXPORT RootsListing ListRoots(const std::string& host, uint16_t port);

// The instrument resources the server at host:port can reach: its aliases,
// the serial ports present there, and the VXI-11 instruments whose
// portmapper answers on `hosts`. Throws as ListRoots.
HALVO_EXPORT std::vector<ResourceEntry> ListResources(const std::string& host, uint16_t port,
                                                      const std::vector<std::string>& hosts);

}  // namespace halvo

// Texts on the wire: names checked against the receiver's limits, lists of
// texts, and the "****" detail-line convention of error texts. Reading throws
// std::string naming the offending field when one is over a limit.
// Stateless; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "flatbuffers/flatbuffers.h"
#include "halvo/wire/wire_limits.h"

namespace halvo {
namespace wire {

using flatbuffers::FlatBufferBuilder;
using flatbuffers::Offset;
using TextVector = flatbuffers::Vector<Offset<flatbuffers::String>>;

// Entries of a vector that may be absent.
template <typename T>
size_t SizeOf(const flatbuffers::Vector<T>* v) {
  return v == nullptr ? 0 : v->size();
}

// A name field: absent reads as empty. Throws when longer than the limit.
std::string ReadName(const flatbuffers::String* name, const char* what, const Limits& limits);
// The same into `*out`, whose memory serves again: a name read on every call
// costs no allocation once `*out` has held one as long.
void ReadName(const flatbuffers::String* name, const char* what, const Limits& limits,
              std::string* out);
// Throws when `count` entries of `what` exceed the array limit.
void CheckArrayLength(size_t count, const std::string& what, const Limits& limits);

Offset<TextVector> BuildTexts(FlatBufferBuilder& b, const std::vector<std::string>& texts);
// Absent reads as empty; an absent entry as an empty text.
std::vector<std::string> ReadTexts(const TextVector* texts, const std::string& what,
                                   const Limits& limits);

// Splits at each "****" ("a****b" -> {"a", "b"}); a text without the marker
// is one line. JoinLines is its inverse.
std::vector<std::string> SplitLines(const std::string& text);
std::string JoinLines(const TextVector* lines);

}  // namespace wire
}  // namespace halvo

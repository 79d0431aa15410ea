/*
 * Copies names and text lists out of received FlatBuffers data into std::string, builds text lists
 * for sending, and turns an error text into lines and back. On the reading side a size is compared
 * with the receiver's Limits before anything is copied, and a breach leaves as a thrown
 * std::string.
 */
#include "halvo/wire/text_codec.h"

#include "halvo/wire/detail_lines.h"

namespace halvo {
namespace wire {

std::string ReadName(const flatbuffers::String* name, const char* what, const Limits& limits) {
  std::string out;
  ReadName(name, what, limits, &out);
  return out;
}

void ReadName(const flatbuffers::String* name, const char* what, const Limits& limits,
              std::string* out) {
  if (name == nullptr) {
    out->clear();
    return;
  }
  if (name->size() > limits.max_name_length) {
    throw std::string(what) + " of " + std::to_string(name->size()) +
        " bytes exceeds the name limit of " + std::to_string(limits.max_name_length) + " bytes";
  }
  // The explicit size keeps zero bytes inside the name; assigning from the pointer alone would
  // stop at the first one.
  out->assign(name->c_str(), name->size());
}

void CheckArrayLength(size_t count, const std::string& what, const Limits& limits) {
  if (count > limits.max_array_length) {
    throw what + ": " + std::to_string(count) + " elements exceed the array limit of " +
        std::to_string(limits.max_array_length);
  }
}

Offset<TextVector> BuildTexts(FlatBufferBuilder& b, const std::vector<std::string>& texts) {
  std::vector<Offset<flatbuffers::String>> offsets;
  offsets.reserve(texts.size());
  // Every string is finished before CreateVector starts, because FlatBuffers cannot build one
  // object inside another.
  for (const std::string& t : texts) offsets.push_back(b.CreateString(t));
  return b.CreateVector(offsets);
}

std::vector<std::string> ReadTexts(const TextVector* texts, const std::string& what,
                                   const Limits& limits) {
  std::vector<std::string> out;
  CheckArrayLength(SizeOf(texts), what, limits);
  if (texts == nullptr) return out;
  out.reserve(texts->size());
  for (const flatbuffers::String* t : *texts) {
    out.emplace_back(t == nullptr ? std::string() : t->str());
  }
  return out;
}

std::vector<std::string> SplitLines(const std::string& text) {
  static const std::string kMarker = kDetailMarker;
  std::vector<std::string> lines;
  size_t from = 0;
  for (;;) {
    size_t at = text.find(kMarker, from);
    if (at == std::string::npos) break;
    lines.push_back(text.substr(from, at - from));
    // Skipping the whole marker makes matches leftmost and non-overlapping: "a*****b" gives "a"
    // and "*b".
    from = at + kMarker.size();
  }
  // Runs even when nothing is left, so "a****" ends with an empty line. Without that line
  // JoinLines could not restore the trailing marker.
  lines.push_back(text.substr(from));
  return lines;
}

std::string JoinLines(const TextVector* lines) {
  std::string text;
  if (lines == nullptr) return text;
  for (flatbuffers::uoffset_t k = 0; k < lines->size(); ++k) {
    if (k != 0) text += kDetailMarker;
    const flatbuffers::String* line = lines->Get(k);
    if (line != nullptr) text += line->str();
  }
  return text;
}

}  // namespace wire
}  // namespace halvo

// Detail lines: how an error text inside halvod and the client library is
// shaped. A head line says what failed; the detail lines after it say why.
// They are joined by kDetailMarker ("****"), which the component's side turns
// into line breaks, so a text thrown as the contracts ask (a std::string) and
// a text sent in an Error frame are the same text. Every join goes through
// JoinDetail or AppendDetail, and every split through FirstLine or
// SplitLines (text_codec.h), so the marker is written here only.
// Stateless; thread-safe.
#pragma once

#include <algorithm>
#include <string>

namespace halvo {
namespace wire {

inline constexpr char kDetailMarker[] = "****";

// `head`, then `detail` as its next line (or lines, when it holds markers).
inline std::string JoinDetail(const std::string& head, const std::string& detail) {
  return head + kDetailMarker + detail;
}

// Appends `line` to `text` as its next line; an empty `text` becomes `line`.
inline void AppendDetail(std::string& text, const std::string& line) {
  if (!text.empty()) text += kDetailMarker;
  text += line;
}

// The head line of `text`: up to its first marker or line break.
inline std::string FirstLine(const std::string& text) {
  const size_t end = std::min(text.find('\n'), text.find(kDetailMarker));
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace wire
}  // namespace halvo

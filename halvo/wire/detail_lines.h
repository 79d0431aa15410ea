// Detail lines: how an error text inside halvod and the client library is
// shaped. A head line says what failed; the detail lines after it say why.
// They are joined by kDetailMarker ("****"), which the component's side turns
// into line breaks, so a text thrown as the contracts ask (a std::string) and
// a text sent in an Error frame are the same text. Every join goes through
// JoinDetail or AppendDetail, and every split through FirstLine,
// DetailLines or SplitLines (text_codec.h), so the marker is written here
// only.
// Stateless; thread-safe.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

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

// Every line of `text`, split at each marker and each line break (a text
// that went through the component's side has line breaks instead).
inline std::vector<std::string> DetailLines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0;;) {
    const size_t marker = text.find(kDetailMarker, start);
    const size_t end = std::min(marker, text.find('\n', start));
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return lines;
    start = end + (end == marker ? sizeof(kDetailMarker) - 1 : 1);
  }
}

// The head line of `text`: up to its first marker or line break.
inline std::string FirstLine(const std::string& text) {
  const size_t end = std::min(text.find('\n'), text.find(kDetailMarker));
  return end == std::string::npos ? text : text.substr(0, end);
}

}  // namespace wire
}  // namespace halvo

// Test support for the readers of files that people write: the same text
// routed through the complete YAML reader instead of the quick one, and the
// texts one character away from a text, so that a reader's test can show
// that what it answers never depends on which YAML reader ran.
// Header-only; stateless.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "yamlfile/quick_yaml.h"

namespace yamlfile {
namespace testing {

// Whether the quick reader takes `text`.
inline bool TakenQuickly(const std::string& text) {
  Document doc;
  return QuickRead(text, &doc);
}

// `text` with a comment holding a tab at the end of its first line: the same
// document, with every line where it was, that only the complete reader
// takes. REQUIRES: TakenQuickly(text) (so that the first line holds no
// quote or bracket that the comment would fall into).
inline std::string ThroughTheCompleteReader(const std::string& text) {
  size_t end = text.find('\n');
  if (end != std::string::npos && end > 0 && text[end - 1] == '\r') --end;
  return text.substr(0, end) + " #\t" + (end == std::string::npos ? "" : text.substr(end));
}

// The text with its lines ending in "\r\n", as an editor on Windows saves it.
inline std::string WithCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The texts one character away from `text` at about `places` places: the
// character there removed, or one of a few YAML-minded ones put before it.
inline std::vector<std::string> OneCharacterChanges(const std::string& text, size_t places) {
  static const char kInserted[] = {':', ' ', '#', '"', '\'', '-', '{',
                                   '}', '[', ']', ',', '\n', 'x', '~'};
  std::vector<std::string> out;
  const size_t step = text.size() / places + 1;
  for (size_t at = 0; at < text.size(); at += step) {
    out.push_back(text.substr(0, at) + text.substr(at + 1));
    for (char c : kInserted) out.push_back(text.substr(0, at) + c + text.substr(at));
  }
  return out;
}

// The texts a reader's test compares through both YAML readers for the file
// at `path`: the file itself, with "\r\n" line ends, and one character away
// from it at about 40 places; those the quick reader takes.
inline std::vector<std::string> QuickTextsAround(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::vector<std::string> texts = OneCharacterChanges(text.str(), 40);
  texts.push_back(text.str());
  texts.push_back(WithCrLf(text.str()));
  std::vector<std::string> taken;
  for (std::string& t : texts) {
    if (TakenQuickly(t)) taken.push_back(std::move(t));
  }
  return taken;
}

}  // namespace testing
}  // namespace yamlfile

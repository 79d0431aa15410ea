/*
 * Turns YAML text into a flat list of key, value and line settings. Reading a file gathers its
 * bytes under a size cap and hands them to the text reader, which parses them and then checks the
 * shape of each entry. The first problem ends the reading with a thrown string, so a caller gets
 * the whole list or nothing.
 */
#include "server/config_file.h"

#include <fstream>

#include "yaml-cpp/yaml.h"

namespace halvod {

namespace {

[[noreturn]] void Fail(const std::string& path, int line, const std::string& why) {
  throw path + ":" + std::to_string(line) + ": " + why;
}

// The parser counts lines from 0, so a mark of 2 is reported as 3; a node without a position has a
// negative line and gives 0.
int LineOf(const YAML::Node& node) { return node.Mark().line >= 0 ? node.Mark().line + 1 : 0; }

// One line of text, so that a quoted key cannot break the log line.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text.substr(0, 80)) {
    // The cast keeps bytes of 0x80 and above, as in UTF-8 text, from comparing as negative and
    // turning into question marks.
    out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
  }
  return text.size() > 80 ? out + "..." : out;
}

}  // namespace

std::vector<ConfigSetting> ReadConfigText(const std::string& path, const std::string& text) {
  YAML::Node root;
  try {
    root = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    Fail(path, e.mark.line >= 0 ? e.mark.line + 1 : 0, "not YAML: " + e.msg);
  }
  std::vector<ConfigSetting> out;
  if (root.IsNull()) return out;  // an empty file sets nothing
  if (!root.IsMap()) Fail(path, LineOf(root), "expected a map of option names to values");
  for (const auto& item : root) {
    const YAML::Node& key = item.first;
    const YAML::Node& value = item.second;
    if (!key.IsScalar()) Fail(path, LineOf(key), "a key that is not a name");
    const std::string name = key.Scalar();
    const int key_line = LineOf(key);
    if (value.IsNull()) Fail(path, key_line, Printable(name) + ": needs a value");
    if (value.IsMap()) Fail(path, LineOf(value), Printable(name) + ": expected a value, not a map");
    if (value.IsScalar()) {
      out.push_back(ConfigSetting{name, value.Scalar(), LineOf(value), false});
      continue;
    }
    // Only a list is left here; an empty one adds no setting.
    for (const YAML::Node& element : value) {
      if (!element.IsScalar()) {
        Fail(path, LineOf(element), Printable(name) + ": a list item that is not a value");
      }
      out.push_back(ConfigSetting{name, element.Scalar(), LineOf(element), true});
    }
  }
  return out;
}

std::vector<ConfigSetting> ReadConfigFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail(path, 0, "cannot be read");
  std::string text;
  char buffer[8192];
  // The last, short read fails yet leaves bytes to take: 10000 bytes arrive as 8192, then 1808,
  // and a count of 0 ends the loop.
  while (in.read(buffer, sizeof(buffer)) || in.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > kMaxConfigFileBytes) {
      Fail(path, 0, "larger than " + std::to_string(kMaxConfigFileBytes) + " bytes");
    }
  }
  return ReadConfigText(path, text);
}

}  // namespace halvod

// ConfigFile: halvod's configuration file, a YAML map whose keys are the
// long options' names without the dashes ("port: 4790", "library-root: [a, b]").
// This layer only reads the file into (key, value, line) settings; the option
// parser (server/options.h) knows which keys exist and what their values mean.
//
// A key given as a list yields one setting per item, in order. Scalars are
// taken as their text ("true", "30", "4M"). Nothing here logs.
#pragma once

#include <string>
#include <vector>

namespace halvod {

struct ConfigSetting {
  std::string key;
  std::string value;
  int line = 0;            // 1-based line of the value in the file
  bool from_list = false;  // one item of a list
};

// Files larger than this are refused (a configuration is a page or two).
constexpr size_t kMaxConfigFileBytes = 1 << 20;

// The settings in `path`, in file order. Throws std::string, one line,
// "PATH:LINE: reason" (line 0 when the file as a whole is wrong).
std::vector<ConfigSetting> ReadConfigFile(const std::string& path);
// The same for `text`, read as the file named `path`.
std::vector<ConfigSetting> ReadConfigText(const std::string& path, const std::string& text);

}  // namespace halvod

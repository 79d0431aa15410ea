// A YAML text, cut at the first NUL, read by the quick YAML reader and by
// yaml-cpp. What must hold: a text the quick reader takes, yaml-cpp takes
// too, and both build the same tree (kinds, places, texts, order, lookups);
// and without anchors (whose shared nodes a walk would unfold), the tree
// built from yaml-cpp's events is YAML::Load's.
#include <yaml-cpp/yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_check.h"
#include "yamlfile/quick_yaml.h"
#include "yamlfile/testing/tree_diff.h"
#include "yamlfile/yaml_load.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* bytes = reinterpret_cast<const char*>(data);
  const std::string text(bytes, strnlen(bytes, size));
  yamlfile::Document quick;
  const bool taken = yamlfile::QuickRead(text, &quick);
  YAML::Node theirs;
  try {
    theirs = YAML::Load(text);
  } catch (const YAML::Exception&) {
    FUZZ_CHECK(!taken);
    return 0;
  }
  if (taken) FUZZ_CHECK(yamlfile::testing::TreeDiff(quick.Root(), theirs, "").empty());
  if (text.find('&') == std::string::npos) {
    FUZZ_CHECK(
        yamlfile::testing::TreeDiff(yamlfile::LoadYamlFully(text).Root(), theirs, "").empty());
  }
  return 0;
}

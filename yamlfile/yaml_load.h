// Loading the YAML text of a file that people write into a yamlfile::Document:
// by the quick reader when the text is plain enough for it, else by
// yaml-cpp, whose errors (YAML::Exception, with its mark and message) pass
// through unchanged. Either way the tree is the one YAML::Load builds.
// Stateless; safe from any thread.
#pragma once

#include <string>

#include "yamlfile/yaml_tree.h"

namespace yamlfile {

// The first document of `text` (an empty one for a text without any).
// Throws YAML::Exception as YAML::Load does.
Document LoadYaml(const std::string& text);

// The same through yaml-cpp alone: what LoadYaml answers for any text the
// quick reader leaves.
Document LoadYamlFully(const std::string& text);

// yaml-cpp's readings of a scalar as a number and as a truth value (what
// YAML::Node::as<double>() and as<bool>() answer); false where those throw.
bool AsDouble(const Node& n, double* out);
bool AsBool(const Node& n, bool* out);

}  // namespace yamlfile

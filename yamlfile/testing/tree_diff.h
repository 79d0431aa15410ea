// Test support: the differences between a yamlfile tree and the tree yaml-cpp
// builds, as text naming where each is ("" when there is none): kinds,
// places (line and column), texts, sizes, entries in order, and lookups by
// key and by index. Header-only; needs yaml-cpp.
#pragma once

#include <yaml-cpp/yaml.h>

#include <string>

#include "yamlfile/yaml_tree.h"

namespace yamlfile {
namespace testing {

// Differences between `ours` and yaml-cpp's `theirs`, as text ("" when none).
// What a lookup finds is compared without its entries (`deep` false), which
// the walk in order compares once. Bounded in depth: a document with aliases
// may hold cycles.
inline std::string TreeDiff(const Node& ours, const YAML::Node& theirs, const std::string& at,
                            int depth = 0, bool deep = true) {
  if (depth > 40) return "";
  auto kind = [](bool null, bool scalar, bool seq, bool map) {
    return null ? "null" : scalar ? "scalar" : seq ? "sequence" : map ? "map" : "undefined";
  };
  const std::string k1 = kind(ours.IsNull(), ours.IsScalar(), ours.IsSequence(), ours.IsMap());
  // yaml-cpp answers a missing key with a node that throws on every question
  // but whether it is defined.
  const std::string k2 = !theirs.IsDefined() ? "undefined"
                                             : kind(theirs.IsNull(), theirs.IsScalar(),
                                                    theirs.IsSequence(), theirs.IsMap());
  if (k1 != k2) return at + ": " + k1 + " against " + k2 + "\n";
  if (!ours.IsDefined()) return "";
  std::string out;
  if (ours.Mark().line != theirs.Mark().line || ours.Mark().column != theirs.Mark().column) {
    out += at + ": at " + std::to_string(ours.Mark().line) + ":" +
           std::to_string(ours.Mark().column) + " against " + std::to_string(theirs.Mark().line) +
           ":" + std::to_string(theirs.Mark().column) + "\n";
  }
  if (ours.Scalar() != theirs.Scalar()) {
    out += at + ": [" + ours.Scalar() + "] against [" + theirs.Scalar() + "]\n";
  }
  if (ours.size() != theirs.size()) {
    return out + at + ": " + std::to_string(ours.size()) + " entries against " +
           std::to_string(theirs.size()) + "\n";
  }
  if (!deep) return out;
  auto a = ours.begin();
  auto b = theirs.begin();
  for (size_t k = 0; a != ours.end() && b != theirs.end(); ++a, ++b, ++k) {
    const std::string here = at + "/" + std::to_string(k);
    if (ours.IsMap()) {
      out += TreeDiff(a->first, b->first, here + "(key)", depth + 1);
      out += TreeDiff(a->second, b->second, here, depth + 1);
      if (a->first.IsScalar()) {
        const std::string key = a->first.Scalar();
        out += TreeDiff(ours[key], theirs[key], at + "[" + key + "]", depth + 1, false);
      }
    } else {
      out += TreeDiff(*a, *b, here, depth + 1);
      out += TreeDiff(ours[k], theirs[k], at + "[" + std::to_string(k) + "]", depth + 1, false);
    }
  }
  if (ours.IsSequence() && ours[ours.size()].IsDefined() != theirs[theirs.size()].IsDefined()) {
    out += at + ": past the end\n";
  }
  if (ours.IsMap()) {
    const bool missing_defined = ours["no such key"].IsDefined();
    if (missing_defined != theirs["no such key"].IsDefined()) out += at + ": a missing key\n";
  }
  return out;
}

}  // namespace testing
}  // namespace yamlfile

/*
 * Turns YAML text into a Document, trying the quick reader first and falling back to yaml-cpp's
 * parser when it declines. In the fallback, Builder turns parser events into Document calls and
 * remembers the index of each anchored node for later aliases. The scalar conversions go through
 * yaml-cpp too, so its rules decide what reads as a number or truth value.
 */
#include "yamlfile/yaml_load.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <sstream>
#include <vector>

#include "yamlfile/quick_yaml.h"

namespace yamlfile {

namespace {

Mark From(const YAML::Mark& m) {
  Mark out;
  out.pos = m.pos;
  out.line = m.line;
  out.column = m.column;
  return out;
}

// yaml-cpp's parser events, built into a Document as its own node builder
// builds nodes: an alias shares the node its anchor names.
class Builder : public YAML::EventHandler {
 public:
  explicit Builder(Document* doc) : doc_(*doc) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    Anchor(anchor, doc_.AddNull(From(mark)));
  }
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    doc_.AddAgain(anchors_.at(anchor));
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    Anchor(anchor, doc_.AddScalar(From(mark), value));
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    // Begin returns the index before the first child arrives, so an alias inside the sequence can
    // already name it.
    Anchor(anchor, doc_.Begin(Kind::kSequence, From(mark)));
  }
  void OnSequenceEnd() override { doc_.End(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    Anchor(anchor, doc_.Begin(Kind::kMap, From(mark)));
  }
  void OnMapEnd() override { doc_.End(); }

 private:
  void Anchor(YAML::anchor_t anchor, uint32_t index) {
    if (anchor == YAML::NullAnchor) return;
    // Anchor ids index the vector directly: id 3 on an empty vector grows it to 4 slots.
    if (anchors_.size() <= anchor) anchors_.resize(anchor + 1);
    anchors_[anchor] = index;
  }

  Document& doc_;
  std::vector<uint32_t> anchors_;
};

}  // namespace

Document LoadYamlFully(const std::string& text) {
  Document doc;
  std::stringstream stream(text);
  YAML::Parser parser(stream);
  Builder builder(&doc);
  // Reads one document at most; if there is none, no node is added and the root stays a null
  // without a place.
  parser.HandleNextDocument(builder);
  return doc;
}

Document LoadYaml(const std::string& text) {
  Document doc;
  if (QuickRead(text, &doc)) return doc;
  // Builds a fresh Document, since a refused quick read leaves doc in an unspecified state.
  return LoadYamlFully(text);
}

bool AsDouble(const Node& n, double* out) {
  double d = 0;
  // Decodes into a local first, so *out keeps the caller's value on failure.
  if (!n.IsScalar() || !YAML::convert<double>::decode(YAML::Node(n.Scalar()), d)) return false;
  *out = d;
  return true;
}

bool AsBool(const Node& n, bool* out) {
  bool b = false;
  if (!n.IsScalar() || !YAML::convert<bool>::decode(YAML::Node(n.Scalar()), b)) return false;
  *out = b;
  return true;
}

}  // namespace yamlfile

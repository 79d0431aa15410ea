// The tree of one YAML document, as the readers of files that people write
// walk it: maps, sequences, scalars and nulls, each with the place it starts
// at. A Node answers the questions the readers ask the way yaml-cpp's
// YAML::Node answers them (keys in file order, a repeated key kept twice,
// lookup by key answering the first, a missing key an undefined node, a
// default node a defined null without a place), so that a reader walks
// either the same way and reports the same lines.
//
// Ownership: a Document owns every node; a Node is a handle into it, valid
// while the Document lives and unchanged by copying. An alias shares the
// node it names (a document may hold cycles; walk only what you expect).
// Thread-safety: a finished Document is immutable; read it from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace yamlfile {

// Where a node starts: zero-based line and column, and byte offset. All -1
// where there is no place (a default node, an empty document).
struct Mark {
  int pos = -1;
  int line = -1;
  int column = -1;
  bool is_null() const { return pos == -1 && line == -1 && column == -1; }
};

enum class Kind : uint8_t { kUndefined, kNull, kScalar, kSequence, kMap };

class Document;
struct Item;
class NodeIterator;

class Node {
 public:
  // A defined null with no place, as YAML::Node() is.
  Node() = default;

  bool IsDefined() const { return kind() != Kind::kUndefined; }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsScalar() const { return kind() == Kind::kScalar; }
  bool IsSequence() const { return kind() == Kind::kSequence; }
  bool IsMap() const { return kind() == Kind::kMap; }
  // The text of a scalar; empty for anything else.
  const std::string& Scalar() const;
  yamlfile::Mark Mark() const;
  // Entries of a sequence, pairs of a map; 0 for anything else.
  size_t size() const;

  // The value of the first key whose text is `key`; an undefined node when
  // there is none or this is no map.
  Node operator[](const std::string& key) const { return Find(key.data(), key.size()); }
  Node operator[](const char* key) const;
  // Entry `index` of a sequence; an undefined node past its end or when
  // this is no sequence.
  Node operator[](size_t index) const;

  // Entries of a sequence (each an Item that is the entry), pairs of a map
  // (each an Item with first and second); nothing for anything else.
  NodeIterator begin() const;
  NodeIterator end() const;

 private:
  friend class Document;
  friend class NodeIterator;
  static constexpr uint32_t kNone = 0xffffffffu;
  static constexpr uint32_t kMissing = 0xfffffffeu;  // a key that is not there
  Node(const Document* doc, uint32_t index) : doc_(doc), index_(index) {}
  Kind kind() const;
  Node Find(const char* key, size_t size) const;

  const Document* doc_ = nullptr;
  uint32_t index_ = kNone;
};

// One step of an iteration: the entry itself for a sequence; for a map, the
// pair as first and second.
struct Item : Node {
  Node first;
  Node second;
};

class NodeIterator {
 public:
  Item operator*() const;
  // Keeps the Item for ->first and ->second.
  struct Arrow {
    Item item;
    const Item* operator->() const { return &item; }
  };
  Arrow operator->() const { return Arrow{**this}; }
  NodeIterator& operator++() {
    ++at_;
    return *this;
  }
  bool operator==(const NodeIterator& o) const { return at_ == o.at_ && node_ == o.node_; }
  bool operator!=(const NodeIterator& o) const { return !(*this == o); }

 private:
  friend class Node;
  NodeIterator(const Document* doc, uint32_t node, size_t at) : doc_(doc), node_(node), at_(at) {}
  const Document* doc_;
  uint32_t node_;
  size_t at_;
};

// A document, built in file order by one reader (the quick one or the
// complete one) through the Begin/End/Add calls below.
class Document {
 public:
  Document() = default;
  Document(Document&&) = default;
  Document& operator=(Document&&) = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // The root: a default node (a null without a place) when the document is empty.
  Node Root() const { return root_ == Node::kNone ? Node() : Node(this, root_); }

  // Building. Each Add and each Begin..End pair makes one node, which goes
  // into the collection begun last and not yet ended (a map takes key,
  // value, key, value, ...), or is the root when none is open. Answer the
  // node's index.
  uint32_t AddNull(const yamlfile::Mark& mark);
  uint32_t AddScalar(const yamlfile::Mark& mark, std::string text);
  uint32_t Begin(Kind kind, const yamlfile::Mark& mark);  // kSequence or kMap
  void End();
  // Puts an existing node (an alias) into the open collection again.
  void AddAgain(uint32_t index);
  size_t Open() const { return open_.size(); }
  // Room for `nodes` nodes, so that building does not move them.
  void Reserve(size_t nodes);

 private:
  friend class Node;
  friend class NodeIterator;
  struct Data {
    Kind kind = Kind::kNull;
    yamlfile::Mark mark;
    std::string scalar;
    uint32_t first = 0;  // into links_
    uint32_t count = 0;  // entries, or pairs of a map
  };
  uint32_t Make(Kind kind, const yamlfile::Mark& mark);
  void Place(uint32_t index);

  std::vector<Data> nodes_;
  std::vector<uint32_t> links_;    // children of every closed collection, contiguous per node
  std::vector<uint32_t> pending_;  // children of the open collections
  struct OpenOne {
    uint32_t node;
    size_t from;  // into pending_
  };
  std::vector<OpenOne> open_;
  uint32_t root_ = Node::kNone;
};

inline Kind Node::kind() const {
  if (index_ == kNone) return Kind::kNull;
  if (index_ == kMissing) return Kind::kUndefined;
  return doc_->nodes_[index_].kind;
}

}  // namespace yamlfile

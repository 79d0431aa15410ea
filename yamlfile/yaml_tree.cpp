/*
 * Keeps a YAML tree in flat vectors whose nodes refer to each other by index. While a collection
 * is open, its children's indices wait at the tail of pending_; End copies them to links_ as one
 * contiguous run, found again through first and count. A map's run alternates key and value, so
 * lookup and iteration step by two. A collection shows no entries until it is ended.
 */
#include "yamlfile/yaml_tree.h"

#include <cstring>

namespace yamlfile {

namespace {
const std::string kEmpty;
}  // namespace

const std::string& Node::Scalar() const {
  // kMissing and kNone are the two highest values, so one test catches both before doc_, null in a
  // default node, is followed.
  if (index_ >= kMissing) return kEmpty;
  return doc_->nodes_[index_].scalar;
}

Mark Node::Mark() const {
  if (index_ >= kMissing) return yamlfile::Mark();
  return doc_->nodes_[index_].mark;
}

size_t Node::size() const {
  if (index_ >= kMissing) return 0;
  const Document::Data& d = doc_->nodes_[index_];
  return d.kind == Kind::kMap || d.kind == Kind::kSequence ? d.count : 0;
}

Node Node::operator[](const char* key) const { return Find(key, std::strlen(key)); }

Node Node::Find(const char* key, size_t size) const {
  if (kind() == Kind::kMap) {
    const Document::Data& d = doc_->nodes_[index_];
    // Scans in file order, so the first of several equal keys wins; null and collection keys never
    // match.
    for (uint32_t k = 0; k < d.count; ++k) {
      const uint32_t at = doc_->links_[d.first + 2 * k];
      const Document::Data& name = doc_->nodes_[at];
      if (name.kind == Kind::kScalar && name.scalar.size() == size &&
          std::memcmp(name.scalar.data(), key, size) == 0) {
        return Node(doc_, doc_->links_[d.first + 2 * k + 1]);
      }
    }
  }
  return Node(doc_, kMissing);
}

Node Node::operator[](size_t index) const {
  if (kind() != Kind::kSequence || index >= size()) return Node(doc_, kMissing);
  return Node(doc_, doc_->links_[doc_->nodes_[index_].first + index]);
}

NodeIterator Node::begin() const { return NodeIterator(doc_, index_, 0); }

NodeIterator Node::end() const { return NodeIterator(doc_, index_, size()); }

Item NodeIterator::operator*() const {
  Item item;
  const Document::Data& d = doc_->nodes_[node_];
  if (d.kind == Kind::kMap) {
    item.first = Node(doc_, doc_->links_[d.first + 2 * at_]);
    item.second = Node(doc_, doc_->links_[d.first + 2 * at_ + 1]);
  } else {
    static_cast<Node&>(item) = Node(doc_, doc_->links_[d.first + at_]);
  }
  return item;
}

uint32_t Document::Make(Kind kind, const yamlfile::Mark& mark) {
  const uint32_t index = static_cast<uint32_t>(nodes_.size());
  nodes_.emplace_back();
  nodes_.back().kind = kind;
  nodes_.back().mark = mark;
  return index;
}

void Document::Place(uint32_t index) {
  // Outside any collection only the first node becomes the root; later ones do not replace it.
  if (open_.empty()) {
    if (root_ == Node::kNone) root_ = index;
    return;
  }
  pending_.push_back(index);
}

uint32_t Document::AddNull(const yamlfile::Mark& mark) {
  const uint32_t index = Make(Kind::kNull, mark);
  Place(index);
  return index;
}

uint32_t Document::AddScalar(const yamlfile::Mark& mark, std::string text) {
  const uint32_t index = Make(Kind::kScalar, mark);
  nodes_[index].scalar = std::move(text);
  Place(index);
  return index;
}

uint32_t Document::Begin(Kind kind, const yamlfile::Mark& mark) {
  const uint32_t index = Make(kind, mark);
  // Must come before the push below: the node's own index belongs to its parent, and its children
  // start just after it.
  Place(index);
  open_.push_back(OpenOne{index, pending_.size()});
  return index;
}

// Needs an open collection. For {a: [1, 2]}, pending_ holds 1, 2, 3, 4 when the sequence ends: 3
// and 4 go to links_ with first 0 and count 2. The map then takes 1 and 2, with first 2 and count
// 1.
void Document::End() {
  const OpenOne one = open_.back();
  open_.pop_back();
  Data& d = nodes_[one.node];
  d.first = static_cast<uint32_t>(links_.size());
  const size_t children = pending_.size() - one.from;
  // A map's last key without a value (never from a finished parse) is dropped.
  d.count = static_cast<uint32_t>(d.kind == Kind::kMap ? children / 2 : children);
  links_.insert(links_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(one.from),
                pending_.begin() + static_cast<std::ptrdiff_t>(
                                       one.from + (d.kind == Kind::kMap ? 2 * d.count : d.count)));
  pending_.resize(one.from);
}

void Document::Reserve(size_t nodes) {
  nodes_.reserve(nodes);
  links_.reserve(nodes);
}

void Document::AddAgain(uint32_t index) { Place(index); }

}  // namespace yamlfile

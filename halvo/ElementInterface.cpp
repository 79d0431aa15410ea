/*
 * Walks a tree of named elements whose children are loaded and built only when asked for.
 * NumChildren and ChildAt both run the element's loader first, and ChildAt then makes the child on
 * first request and keeps it in its slot.
 */
#include "ElementInterface.h"

#include "halvo/contract_edge.h"
#include "halvo/model.h"

ElementInterface::ElementInterface(std::unique_ptr<halvo::ElementData> data)
    : d_(std::move(data)) {}
ElementInterface::~ElementInterface() = default;

const std::string& ElementInterface::Name() const {
  halvo::Notify(d_->observer, this, halvo::Op::kName);
  return d_->name;
}

namespace {

void Load(halvo::ElementData& d) {
  if (d.loader) {
    // Throws, and stays to be retried, when the fetch fails.
    halvo::AtContractEdge([&] { d.loader(d); });
    // An empty loader marks the children as loaded, so later calls skip the fetch.
    d.loader = nullptr;
  }
}

}  // namespace

size_t ElementInterface::NumChildren() const {
  halvo::Notify(d_->observer, this, halvo::Op::kNumChildren);
  Load(*d_);
  return d_->children.size();
}

ElementInterface* ElementInterface::ChildAt(size_t index) const {
  halvo::Notify(d_->observer, this, halvo::Op::kChildAt);
  Load(*d_);
  if (index >= d_->children.size()) {
    throw std::string("No child ") + std::to_string(index) + " in " + d_->name;
  }
  std::unique_ptr<ElementInterface>& child = d_->children[index];
  // The slot owns the child: asking for the same index again gives the same pointer, and the
  // caller must not delete it.
  if (child == nullptr) child = d_->make_child(index);
  return child.get();
}

ConfigParser::ConfigParser(std::unique_ptr<halvo::ElementData> data)
    : ElementInterface(std::move(data)) {}
ConfigParser::~ConfigParser() = default;

LibraryInterface::LibraryInterface(std::unique_ptr<halvo::ElementData> data)
    : ElementInterface(std::move(data)) {}
LibraryInterface::~LibraryInterface() = default;

TypeInterface::TypeInterface(std::unique_ptr<halvo::ElementData> data)
    : ElementInterface(std::move(data)) {}
TypeInterface::~TypeInterface() = default;

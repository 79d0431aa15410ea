// ElementIterator<Container, Element>: walks the children of one method-server
// element (a server's libraries, a library's types, a type's methods). The
// container is not owned and must outlive the iterator. The child count is
// asked afresh at each IsDone(), so children the container fetches lazily
// appear (and the fetch's exceptions surface) there.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "Iterator.h"

template <class Container, class Element>
class ElementIterator : public Iterator<Element> {
 public:
  explicit ElementIterator(const Container& container) : m_container(&container), m_index(0) {}

  void First() override { m_index = 0; }
  void Next() override { ++m_index; }
  bool IsDone() override { return m_index >= m_container->NumChildren(); }
  Element* Current() override {
    if (IsDone()) throw std::out_of_range("Asking for more elements than exist");
    return static_cast<Element*>(m_container->ChildAt(static_cast<size_t>(m_index)));
  }

 private:
  const Container* m_container;  // not owned
  uint64_t m_index;
};

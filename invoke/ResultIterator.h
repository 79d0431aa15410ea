// ResultIterator<T>: walks the ordered results of one method. The method is
// not owned; the result count is asked afresh at each IsDone().
#pragma once

#include <cstdint>
#include <stdexcept>

#include "Iterator.h"
#include "MethodInterface.h"

template <class T>
class ResultIterator : public Iterator<T> {
 public:
  explicit ResultIterator(MethodInterface& method) : m_method(&method), m_index(0) {}

  void First() override { m_index = 0; }
  void Next() override { ++m_index; }
  bool IsDone() override { return m_index >= m_method->NumResults(); }
  T* Current() override {
    if (IsDone()) throw std::out_of_range("Asking for more elements than exist");
    return m_method->ResultAt(static_cast<size_t>(m_index));
  }

 private:
  MethodInterface* m_method;  // not owned
  uint64_t m_index;
};

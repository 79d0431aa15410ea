// ArrayValueIterator: walks the element texts of one array result, in element
// order. The result is not owned and must outlive the iterator.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ArgResultInterface.h"

class ArrayValueIterator {
 public:
  explicit ArrayValueIterator(const ArrayArgResult& result) : m_result(&result), m_index(0) {}
  virtual ~ArrayValueIterator() {}

  virtual void First() { m_index = 0; }
  virtual void Next() { ++m_index; }
  virtual bool IsDone() { return m_index >= m_result->NumElementTexts(); }
  virtual const std::string& Current() {
    if (IsDone()) throw std::out_of_range("Asking for more elements than exist");
    return m_result->ElementTextAt(static_cast<size_t>(m_index));
  }

 private:
  const ArrayArgResult* m_result;  // not owned
  uint64_t m_index;
};

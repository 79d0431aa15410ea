// Iterator<T>: the abstract walk over an ordered list of T. First() goes to
// the start, Next() moves on, IsDone() answers whether the walk has passed
// the last element, Current() gives the element at the position and throws
// std::out_of_range("Asking for more elements than exist") once IsDone().
#pragma once

template <class T>
class Iterator {
 public:
  virtual ~Iterator() {}
  virtual void First() = 0;
  virtual void Next() = 0;
  virtual bool IsDone() = 0;
  virtual T* Current() = 0;
};

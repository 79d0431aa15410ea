// Message: a value a port can carry as a whole (matrices are messages).
// Envelope: an empty-or-full holder of one message, shared with the port that
// filled it; the message stays alive while any envelope or port holds it.
// DataType identifiers are compared by identity (pointer), never by text.
#pragma once

#include <memory>

#include "simkernel_export.h"

// An identifier of a message's data type; compare with ==, by identity.
struct DataTypeTag {
  const char* name;
};
using DataType = const DataTypeTag*;

extern SIMKERNEL_EXPORT const DataType FLOAT_MATRIX;
extern SIMKERNEL_EXPORT const DataType INT_MATRIX;
extern SIMKERNEL_EXPORT const DataType COMPLEX_MATRIX;

class SIMKERNEL_EXPORT Message {
 public:
  virtual ~Message();
  virtual DataType DataTypeId() const = 0;

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message& operator=(const Message&) = default;
};

class SIMKERNEL_EXPORT Envelope {
 public:
  Envelope();  // empty
  ~Envelope();
  Envelope(const Envelope&);
  Envelope& operator=(const Envelope&);

  // The message held, or null when empty. Only to be read.
  const Message* myData() const { return data_.get(); }
  bool empty() const { return data_ == nullptr; }

  // Kernel side: fill with a shared message, or empty.
  void setData(std::shared_ptr<const Message> data) { data_ = std::move(data); }

 private:
  std::shared_ptr<const Message> data_;
};

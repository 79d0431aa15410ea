// PortHole: one simulator port. PortValue: the value waiting at a position of
// the port. A port is declared with a data type ("INT", "FLOAT", "COMPLEX" or
// "MESSAGE"); DataTypeName() answers it. Scalar values are converted on the
// way in and out (As*/Put*); a MESSAGE port carries one message, which it owns
// (shared with the envelopes it filled). Thread-compatible.
#pragma once

#include <memory>
#include <string>

#include "Complex.h"
#include "Message.h"
#include "simkernel_export.h"

class SIMKERNEL_EXPORT PortValue {
 public:
  explicit PortValue(const char* dataType);
  PortValue(const PortValue&) = delete;
  PortValue& operator=(const PortValue&) = delete;
  ~PortValue();

  const char* DataTypeName() const;

  // The value converted: a Complex reads as its magnitude, a double as an int
  // truncated toward zero (saturated at the int range, NaN as 0). A message
  // reads as 0.
  int AsInt() const;
  double AsDouble() const;
  Complex AsComplex() const;

  void PutInt(int v);
  void PutDouble(double v);
  void PutComplex(const Complex& v);

  // Fills the envelope with the message carried, or leaves it empty.
  void ReadMessage(Envelope& envelope) const;
  // REQUIRES: message was allocated with new and nothing else owns it; the
  // port owns it from now on (also when the port is not a MESSAGE port, in
  // which case it is kept and the scalar value is untouched).
  void WriteMessage(Message& message);

 private:
  std::string data_type_;
  enum class Held { kInt, kDouble, kComplex, kMessage } held_;
  int int_;
  double double_;
  Complex complex_;
  std::shared_ptr<const Message> message_;
};

class SIMKERNEL_EXPORT PortHole {
 public:
  explicit PortHole(const char* name, const char* dataType);
  PortHole(const PortHole&) = delete;
  PortHole& operator=(const PortHole&) = delete;
  ~PortHole();

  // The value at position `delay` (0: current). REQUIRES: delay == 0.
  PortValue& ValueAt(int delay);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<PortValue> current_;
};

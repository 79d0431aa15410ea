// PortHole: one simulator port. PortValue: the value waiting at a position of
// the port. A port is declared with a data type ("INT", "FLOAT", "COMPLEX" or
// "MESSAGE"); DataTypeName() answers it.
//
// A value has two independent slots. The scalar slot of an INT, FLOAT or
// COMPLEX port always holds that kind: Put* converts into it and As* converts
// out of it. A MESSAGE port's scalar slot holds whatever was last put, as put,
// and reads as 0 until then. The message slot, on any port, holds the message
// last written (owned by the port, shared with the envelopes it filled) or
// none. Thread-compatible.
#pragma once

#include <memory>
#include <string>

#include "Complex.h"
#include "Message.h"
#include "simkernel_export.h"

class SIMKERNEL_EXPORT PortValue {
 public:
  // REQUIRES: dataType is "INT", "FLOAT", "COMPLEX" or "MESSAGE", else throws
  // std::string. The scalar slot starts as 0 of the port's kind.
  explicit PortValue(const char* dataType);
  PortValue(const PortValue&) = delete;
  PortValue& operator=(const PortValue&) = delete;
  ~PortValue();

  const char* DataTypeName() const;

  // The scalar slot converted: a Complex reads as its magnitude, a double as
  // an int truncated toward zero (saturated at the int range, NaN as 0), an
  // int or double as a Complex with imaginary part 0. An empty slot reads as 0.
  int AsInt() const;
  double AsDouble() const;
  Complex AsComplex() const;

  // Sets the scalar slot, converted to the port's kind as As* converts; the
  // message slot is untouched.
  void PutInt(int v);
  void PutDouble(double v);
  void PutComplex(const Complex& v);

  // Makes the envelope share the message carried, or empties it when none.
  void ReadMessage(Envelope& envelope) const;
  // REQUIRES: message was allocated with new and nothing else owns it. The
  // port owns it from now on and drops the message it held before; the scalar
  // slot is untouched. Writing the message the port already holds is a no-op.
  void WriteMessage(Message& message);

 private:
  enum class Held { kNone, kInt, kDouble, kComplex };

  std::string data_type_;
  Held port_kind_;  // kNone for a MESSAGE port: the slot keeps what is put
  Held held_;
  int int_;
  double double_;
  Complex complex_;
  std::shared_ptr<const Message> message_;
};

class SIMKERNEL_EXPORT PortHole {
 public:
  // REQUIRES: dataType is "INT", "FLOAT", "COMPLEX" or "MESSAGE", else throws
  // std::string (as PortValue's constructor does).
  explicit PortHole(const char* name, const char* dataType);
  PortHole(const PortHole&) = delete;
  PortHole& operator=(const PortHole&) = delete;
  ~PortHole();

  // The value at position `delay` (0: current); only the current value is
  // kept, so any other delay throws std::string.
  PortValue& ValueAt(int delay);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::unique_ptr<PortValue> current_;
};

// PortHole and PortValue: a port's current value, with a scalar slot kept in
// the port's kind and a message slot the port owns.
#include "PortHole.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// Truncates toward zero, saturating at the int range; NaN gives 0.
int toInt(double v) {
  // NaN has to be caught first: it fails both comparisons below and would reach the cast.
  if (std::isnan(v)) return 0;
  // Converting a double outside the int range is undefined behaviour, so both ends are clamped
  // before the cast. Any value that gets past them truncates to an int.
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  return static_cast<int>(v);
}

// Returns the name only if it matches a known kind exactly, case included, so "float" is refused.
// Null is tested before strcmp and shown as "(null)" in the message.
std::string checkedType(const char* dataType) {
  static const char* const kKinds[] = {"INT", "FLOAT", "COMPLEX", "MESSAGE"};
  if (dataType != nullptr) {
    for (const char* kind : kKinds) {
      if (std::strcmp(dataType, kind) == 0) return dataType;
    }
  }
  throw std::string("PortValue: unknown data type \"") + (dataType ? dataType : "(null)") +
      "\" (known: INT, FLOAT, COMPLEX, MESSAGE)";
}

}  // namespace

PortValue::PortValue(const char* dataType)
    : data_type_(checkedType(dataType)),
      port_kind_(Held::kNone),
      held_(Held::kNone),
      int_(0),
      double_(0.0) {
  // A MESSAGE port matches none of these and stays kNone, so its scalar reads give zero until the
  // first Put.
  if (data_type_ == "INT") port_kind_ = Held::kInt;
  if (data_type_ == "FLOAT") port_kind_ = Held::kDouble;
  if (data_type_ == "COMPLEX") port_kind_ = Held::kComplex;
  held_ = port_kind_;
}

PortValue::~PortValue() = default;

const char* PortValue::DataTypeName() const { return data_type_.c_str(); }

// Reads the slot that held_ selects. A complex value is read as its magnitude, then truncated:
// 3+4i gives 5.
int PortValue::AsInt() const {
  switch (held_) {
    case Held::kInt:
      return int_;
    case Held::kDouble:
      return toInt(double_);
    case Held::kComplex:
      return toInt(abs(complex_));
    case Held::kNone:
      break;
  }
  return 0;
}

double PortValue::AsDouble() const {
  switch (held_) {
    case Held::kInt:
      return int_;
    case Held::kDouble:
      return double_;
    case Held::kComplex:
      return abs(complex_);
    case Held::kNone:
      break;
  }
  return 0.0;
}

Complex PortValue::AsComplex() const {
  switch (held_) {
    case Held::kInt:
      return Complex(int_, 0.0);
    case Held::kDouble:
      return Complex(double_, 0.0);
    case Held::kComplex:
      return complex_;
    case Held::kNone:
      break;
  }
  return Complex();
}

// Each Put converts into the port's kind; a MESSAGE port keeps the kind put.
void PortValue::PutInt(int v) {
  // port_kind_ stays fixed after construction, so a MESSAGE port changes its held kind with every
  // Put, while a scalar port keeps its own.
  if (port_kind_ == Held::kNone) held_ = Held::kInt;
  int_ = v;
  double_ = v;
  complex_ = Complex(v, 0.0);
}

void PortValue::PutDouble(double v) {
  if (port_kind_ == Held::kNone) held_ = Held::kDouble;
  int_ = toInt(v);
  // An INT port stores the truncated value here too: 2.7 becomes 2, and then 2.0 and (2, 0) in the
  // other slots.
  double_ = (held_ == Held::kInt) ? int_ : v;
  complex_ = Complex(double_, 0.0);
}

// On an INT or FLOAT port the magnitude is what later reads see: after 3+4i, AsComplex() gives (5,
// 0), because held_ still selects the scalar slot.
void PortValue::PutComplex(const Complex& v) {
  if (port_kind_ == Held::kNone) held_ = Held::kComplex;
  double_ = abs(v);
  int_ = toInt(double_);
  complex_ = v;
}

// The envelope gets a share of the message and drops what it held before; when the port has no
// message, it ends up empty.
void PortValue::ReadMessage(Envelope& envelope) const { envelope.setData(message_); }

// Takes ownership: the message must come from new, and the caller must not delete it. The previous
// message is released, but lives on while an envelope still holds it.
void PortValue::WriteMessage(Message& message) {
  if (message_.get() == &message) return;  // already ours: a second owner would double-free
  message_.reset(&message);
}

PortHole::PortHole(const char* name, const char* dataType)
    : name_(name != nullptr ? name : ""), current_(new PortValue(dataType)) {}

PortHole::~PortHole() = default;

// The reference points to the port's own value, so it must not be used after the port is gone.
PortValue& PortHole::ValueAt(int delay) {
  if (delay != 0) {
    throw std::string("PortHole \"" + name_ + "\": no value at delay " + std::to_string(delay) +
                      " (only the current value, delay 0, is kept)");
  }
  return *current_;
}

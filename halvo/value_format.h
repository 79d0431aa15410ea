// Text forms of values, shared by the object model and the transports.
#pragma once

#include <string>

#include "HalvoValue.h"
#include "halvo_export.h"

namespace halvo {

// Shortest text that reads back to the same double ("2.5", "0.1", "1e+300").
HALVO_EXPORT std::string FormatDouble(double d);
// "1+2i", "1-2i", "0+0i".
HALVO_EXPORT std::string FormatComplex(double re, double im);
// A value's text: numbers as above, truth values "True"/"False", text as is.
HALVO_EXPORT std::string FormatValue(const Value& v);
// A value as a double: numbers as themselves, truth values 0/1, complex as
// its real part, text read by strtod (0 when unreadable).
HALVO_EXPORT double ValueAsDouble(const Value& v);

}  // namespace halvo

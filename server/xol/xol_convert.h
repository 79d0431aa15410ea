// Checked conversions between the values a client sends or receives and the
// C scalars of a bound function. A value that does not fit its C type is
// refused, never wrapped or cut: 300 into a uint8, -1 into a uint32, 1.5 into
// an int32, 1e300 into a float. Failures throw a one-line std::string (the
// caller adds which method and argument). Thread-safe; allocates only for
// error texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HalvoValue.h"
#include "server/xol/xol_types.h"

namespace halvod {
namespace xol {

// Writes `v`, an argument of value type `vt`, as one C scalar of `c` at
// `dst` (CSize(c) bytes, suitably aligned). REQUIRES: Compatible(c, vt),
// vt is not kString.
void ToC(const halvo::Value& v, VBase vt, CBase c, void* dst);

// Writes the elements of `in` as C scalars of `c` from `dst` on.
// REQUIRES: as ToC; dst holds in.size() elements.
void ArrayToC(const std::vector<halvo::Value>& in, VBase vt, CBase c, void* dst);

// The C scalar of `c` at `src` as a value of type `vt`.
// REQUIRES: Compatible(c, vt), vt is not kString.
halvo::Value FromC(const void* src, CBase c, VBase vt);

// Converts `count` C scalars of `c` at `src` into elements of the native
// type of `vt` at `dst` (double, int32_t or uint8_t).
void ArrayFromC(const void* src, CBase c, VBase vt, size_t count, void* dst);

// Whether the C integer of `c` at `src` equals `x`, and its text.
bool CEquals(const void* src, CBase c, int64_t x);
std::string CText(const void* src, CBase c);

// `v` as a whole number, for length expressions.
int64_t ToWhole(const halvo::Value& v);

}  // namespace xol
}  // namespace halvod

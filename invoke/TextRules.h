// The imaginary-unit rewrite applied to result texts before the kernel reads
// them: the server writes complex numbers with "i", the kernel with "j".
// Pure function; thread-safe.
#pragma once

#include <string>

namespace ksinst {
namespace detail {

// `text` with its last lower-case "i" replaced by "j"; unchanged when it holds
// none. Only that one character changes, whatever the text is.
inline std::string LastIToJ(std::string text) {
  const size_t at = text.rfind('i');
  if (at != std::string::npos) text[at] = 'j';
  return text;
}

}  // namespace detail
}  // namespace ksinst

// Base64 (RFC 4648, with padding) for binary replies kept in device files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace instsim {

std::string EncodeBase64(std::string_view bytes);
// nullopt when `text` is not base64 (blanks and newlines are skipped).
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace instsim

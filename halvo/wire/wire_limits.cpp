/*
 * Fills a Limits with its defaults and lets three environment variables replace single fields.
 * Each is a decimal number with an optional K, M or G, in powers of 1024; an unset or empty one
 * keeps the default, and a bad one throws.
 */
#include "halvo/wire/wire_limits.h"

#include <cstdlib>

namespace halvo {
namespace wire {

bool ParseSize(const std::string& text, uint64_t min, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  uint64_t value = 0;
  size_t i = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Leaves room for any next digit: up to this bound, value * 10 + 9 still fits in 64 bits.
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (i == 0) return false;
  int shift = 0;
  if (i < text.size()) {
    switch (text[i]) {
      case 'K':
        shift = 10;
        break;
      case 'M':
        shift = 20;
        break;
      case 'G':
        shift = 30;
        break;
      default:
        return false;
    }
    // The suffix must come last: "4K" is accepted, "4KB" is not.
    if (++i != text.size()) return false;
  }
  // Checked before shifting, since lost high bits would make a huge size look small. "4K" becomes
  // 4 << 10 = 4096.
  if (shift != 0 && value > (UINT64_MAX >> shift)) return false;
  value <<= shift;
  if (value < min || value > max) return false;
  *out = value;
  return true;
}

namespace {

void Override(const char* setting, uint64_t min, uint64_t max, uint64_t* field) {
  const char* text = std::getenv(setting);
  if (text == nullptr || *text == '\0') return;
  if (!ParseSize(text, min, max, field)) {
    throw std::string(setting) + ": not a size between " + std::to_string(min) + " and " +
        std::to_string(max) + ": \"" + text + "\"";
  }
}

}  // namespace

Limits LimitsFromEnvironment() {
  Limits limits;
  Override("HALVO_MAX_FRAME_BYTES", 64, kFrameCeiling, &limits.max_frame_bytes);
  Override("HALVO_MAX_ARRAY_LENGTH", 1, kFrameCeiling, &limits.max_array_length);
  Override("HALVO_MAX_NAME_LENGTH", 1, kFrameCeiling, &limits.max_name_length);
  return limits;
}

}  // namespace wire
}  // namespace halvo

#include "common/decimal.h"

#include <cctype>

uint8_t qd_decimal_low8(const char* text) {
  if (!text) return 0;
  const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*s)) ++s;
  bool negative = false;
  if (*s == '+' || *s == '-') {
    negative = *s == '-';
    ++s;
  }
  // Unsigned arithmetic wraps, which keeps the low eight bits of any length.
  uint32_t value = 0;
  while (*s >= '0' && *s <= '9') {
    value = value * 10u + static_cast<uint32_t>(*s - '0');
    ++s;
  }
  if (negative) value = 0u - value;
  return static_cast<uint8_t>(value & 0xFFu);
}

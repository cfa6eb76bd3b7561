#include "common/json_text.h"

#include <cstdint>
#include <cstdio>

// Length of the well-formed UTF-8 sequence at s[i] (overlong forms,
// surrogates and code points past U+10FFFF are not), 0 when there is none.
static size_t utf8_sequence(const std::string& s, size_t i) {
  const uint8_t b0 = static_cast<uint8_t>(s[i]);
  size_t n = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // The lead-byte ranges already exclude C0 and C1; min catches the remaining overlong forms,
    // such as E0 80 80, which decodes below 0x800.
    n = 2, min = 0x80, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, cp = b0 & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as not well-formed.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    const uint8_t b = static_cast<uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const uint8_t c = static_cast<uint8_t>(text[i]);
    if (c >= 0x80) {
      size_t n = utf8_sequence(text, i);
      if (n != 0) {
        out.append(text, i, n);
        i += n;
        continue;
      }
    }
    char escaped[8];
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c >= 0x7F) {
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

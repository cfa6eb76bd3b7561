/*
 * The calling thread's last Windows error as the system's message, trailing breaks and spaces
 * trimmed, plus its number.
 */
#include "common/win32/win32_error.h"

#include <windows.h>

#include <cstdio>

std::string win32_last_error_text() {
  DWORD error = GetLastError();
  // Zeroed: when no system text is found, only " (error N)" remains.
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  char code[32];
  std::snprintf(code, sizeof code, " (error %lu)", static_cast<unsigned long>(error));
  return std::string(text) + code;
}

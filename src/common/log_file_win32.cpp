// The log file and the host name on Windows.
#include <windows.h>

#include <cstdio>

#include "common/run_record.h"

// GetLastError is read first, so this must run right after the failing call, before another system
// call can change it. Trailing CR, LF and spaces are cut from the system text; with no text the
// result is only " (error N)".
static std::string last_error_text() {
  DWORD error = GetLastError();
  char text[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                           sizeof text, nullptr);
  while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = '\0';
  char code[32];
  std::snprintf(code, sizeof code, " (error %lu)", static_cast<unsigned long>(error));
  return std::string(text) + code;
}

bool log_append(const std::string& path, const std::string& text, std::string* reason) {
  // Append access only: every write goes to the end of the file as one piece.
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (reason) *reason = last_error_text();
    return false;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  // The reason is taken before CloseHandle, which could change the last error.
  if (!ok && reason) *reason = last_error_text();
  CloseHandle(h);
  if (!ok) return false;
  // A short write counts as a failure, with both byte counts as its reason.
  if (written != text.size()) {
    if (reason) *reason = "only " + std::to_string(written) + " of " + std::to_string(text.size()) + " bytes written";
    return false;
  }
  return true;
}

std::string log_host_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  // On success, size holds the name's length without the terminator.
  return std::string(name, size);
}

// The log file and the host name on Windows.
#include <windows.h>

#include "app/run_record.h"
#include "common/win32/win32_error.h"

bool log_append(const std::string& path, const std::string& text, std::string* reason) {
  // Append access only: every write goes to the end of the file as one piece.
  HANDLE h = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (reason) *reason = win32_last_error_text();
    return false;
  }
  DWORD written = 0;
  BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  if (!ok && reason) *reason = win32_last_error_text();
  CloseHandle(h);
  if (!ok) return false;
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
  return std::string(name, size);
}

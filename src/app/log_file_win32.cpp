// The log file and the host name on Windows.
#include <windows.h>

#include "app/run_record.h"
#include "common/win32/win32_error.h"

// The file's last byte is not a line end: the text starts on a fresh line.
static bool ends_inside_a_line(HANDLE h) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(h, &size) || size.QuadPart == 0) return false;
  OVERLAPPED at = {};
  ULONGLONG last_at = static_cast<ULONGLONG>(size.QuadPart - 1);
  at.Offset = static_cast<DWORD>(last_at & 0xFFFFFFFFu);
  at.OffsetHigh = static_cast<DWORD>(last_at >> 32);
  char last = '\n';
  DWORD got = 0;
  // Not readable (a log opened for appending only): taken as whole.
  return ReadFile(h, &last, 1, &got, &at) && got == 1 && last != '\n';
}

// A piece of `written` bytes that a cut-short append left at the end is
// taken off again, unless another run has appended behind it since (the
// file then no longer ends where this append's end was found).
static bool take_back(const std::string& path, HANDLE h, DWORD written) {
  LARGE_INTEGER end = {};
  if (!GetFileSizeEx(h, &end) || end.QuadPart < static_cast<LONGLONG>(written)) return false;
  HANDLE w = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (w == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER now = {};
  LARGE_INTEGER cut = {};
  cut.QuadPart = end.QuadPart - static_cast<LONGLONG>(written);
  bool ok = GetFileSizeEx(w, &now) && now.QuadPart == end.QuadPart && SetFilePointerEx(w, cut, nullptr, FILE_BEGIN) &&
            SetEndOfFile(w);
  CloseHandle(w);
  return ok;
}

static HANDLE open_log(const std::string& path, DWORD access) {
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool log_append(const std::string& path, const std::string& text, std::string* reason) {
  // Append access: every write goes to the end of the file as one piece.
  // Read access too where allowed, to see whether the file ends a line.
  HANDLE h = open_log(path, FILE_APPEND_DATA | FILE_READ_DATA);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) h = open_log(path, FILE_APPEND_DATA);
  if (h == INVALID_HANDLE_VALUE) {
    if (reason) *reason = win32_last_error_text();
    return false;
  }
  std::string line = ends_inside_a_line(h) ? "\n" + text : text;
  DWORD written = 0;
  BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  if (!ok && reason) *reason = win32_last_error_text();
  bool taken_back = written > 0 && written < line.size() && take_back(path, h, written);
  CloseHandle(h);
  if (written != line.size()) {
    if (reason) {
      if (ok || written > 0)
        *reason = "only " + std::to_string(written) + " of " + std::to_string(line.size()) + " bytes written";
      if (written > 0)
        *reason += taken_back ? ", taken off the file again"
                              : ", left in the file: the next line starts on a line of its own";
    }
    return false;
  }
  return ok != FALSE;
}

std::string log_host_name() {
  char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = sizeof name;
  if (!GetComputerNameA(name, &size)) return "";
  return std::string(name, size);
}
